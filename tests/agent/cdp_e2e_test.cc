// CDP schedules and marks of qorcd in whole hosts: a host-mirror protection
// made with zelmird and mirctl, qorcd managed by the tests' server, the
// marks seen in the CDP agent library's call log and the schedules in
// qorcd.conf.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "qor_server.h"
#include "simhost.h"

namespace {

using testsupport::eventually;
using testsupport::ExecResult;
using testsupport::QorConf;
using testsupport::QorReply;
using testsupport::QorServer;
using testsupport::SimHost;

const char kLun[] = "6f1d2c3b-aaaa-bbbb-cccc-0123456789ab";
const char kLone[] = "deadbeef-0000-0000-0000-000000000000";  // a disk without relationship
const char kCalls[] = "/var/log/zelcdpagt-calls.log";
const char kMirctl[] = "/usr/local/zelmir/bin/mirctl";
constexpr uint16_t kPort = 7300;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The host's syslog is written apart from the programs that log: a count
// taken as a base first waits for a line sent after all that came before.
std::string settled(SimHost& h) {
  static int marks = 0;
  const std::string mark = "test mark " + std::to_string(++marks);
  EXPECT_EQ(0, h.exec({"logger", mark}).status);
  std::string log;
  EXPECT_TRUE(eventually([&] {
    log = h.read_file("/var/log/messages");
    return log.find(mark) != std::string::npos;
  }));
  return log;
}

std::string doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Tidewell>" + body + "</Tidewell>\n";
}
std::string snap(const std::string& type, const std::string& source) {
  return doc("<Snap SourceType=\"" + type + "\" Source=\"" + source + "\"/>");
}
// CREATE_SNAPSHOT's request, which says whether the host is a cluster's.
std::string snapshot(const std::string& type, const std::string& source) {
  return doc("<Snap SourceType=\"" + type + "\" Source=\"" + source + "\" IsCluster=\"0\"/>");
}
std::string schedule(const std::string& element, const std::string& type,
                     const std::string& source, uint64_t start, uint32_t interval) {
  return doc("<" + element + " SourceType=\"" + type + "\" Source=\"" + source +
             "\"><Schedule StartTime=\"" + std::to_string(start) + "\" IntervalSeconds=\"" +
             std::to_string(interval) + "\"/></" + element + ">");
}

class CdpHost : public ::testing::Test {
 protected:
  CdpHost()
      : h_({"--disk", "sdb:8M", "--lun", std::string("sdc:8M:") + kLun, "--disk", "sdd:8M"}),
        srv_(h_.dir()) {}

  void TearDown() override {
    EXPECT_EQ(std::string::npos, settled(h_).find("restart working process.")) << syslog();
  }

  // zelmird runs and /dev/sdb is protected onto the LUN; the primary's GUID
  // is the signature mirctl gave it.
  void protect() {
    ExecResult r = h_.exec({"/usr/local/zelmir/bin/zelmird"});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(eventually([&] { return h_.exec({"test", "-S", "/var/run/hm_unix"}).status == 0; }));
    r = h_.exec({kMirctl, "disk", "protect", "primary=/dev/sdb", "mirror=/dev/sdc"});
    ASSERT_NE(r.out.find("success"), std::string::npos) << r.out;
    char sector[512] = {};
    int fd = open(h_.image("sdb").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, sector, sizeof(sector), 0), 512);
    close(fd);
    uint32_t sig;
    memcpy(&sig, sector + 440, 4);
    char guid[64];
    snprintf(guid, sizeof(guid), "%08x-0000-0000-0000-000000000000", sig);
    primary_ = guid;
  }
  void sync(const std::string& speed) {
    ExecResult r = h_.exec({kMirctl, "disk", "sync", "/dev/sdb", "speed=" + speed});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  bool sync_status(const std::string& status) {
    return eventually(
        [&] {
          return h_.exec({kMirctl, "disk", "stat", "/dev/sdb"}).out.find("Sync Status:\t" + status) !=
                 std::string::npos;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(300));
  }

  // zelmird has copied /dev/sdb onto its mirror; qorcd runs with groups of
  // that disk, without schedules.
  void synced_and_managed(const std::vector<std::string>& groups) {
    ASSERT_NO_FATAL_FAILURE(protect());
    ASSERT_NO_FATAL_FAILURE(sync("65535"));
    ASSERT_TRUE(sync_status("Sync Finished"));
    QorConf c = conf();
    for (const std::string& g : groups) c.groups.push_back({g, 0, 0, 0, {primary_}});
    ASSERT_NO_FATAL_FAILURE(start(c));
  }

  QorConf conf() const {
    QorConf c;
    c.client_guid = "c0ffee00-1111-4222-8333-444455556666";
    c.client_port = kPort;
    c.server_port = kPort + 1;
    c.has_manager = true;
    c.manager_guid = "ma0000aa-0000-4000-8000-000000000001";
    c.manager_ips = {"127.0.0.1"};
    return c;
  }
  void start(const QorConf& c) {
    srv_.listen(kPort + 1);
    srv_.write_conf(c);
    std::string why;
    ASSERT_TRUE(srv_.start_qorcd(kPort, {"-d"}, &why)) << why << "\n" << syslog();
  }

  // The inventory's relationships are read anew by every client scan (the
  // heartbeat's tick asks for one); two finished scans after a change mean
  // one began after it.
  void await_fresh_inventory() {
    const std::string done = "Finished once client scan thread.";
    size_t base = count(settled_syslog(), done);
    ASSERT_TRUE(eventually([&] { return count(syslog(), done) >= base + 2; },
                           std::chrono::seconds(60)))
        << syslog();
  }

  QorConf saved() {
    QorConf c;
    EXPECT_TRUE(srv_.read_conf(&c));
    return c;
  }
  uint16_t status_of(uint32_t cmd, const std::string& body, std::string* reply = nullptr) {
    QorReply r = srv_.request(kPort, cmd, body, 9);
    EXPECT_TRUE(r.replied) << cmd << " " << body;
    if (reply != nullptr) *reply = r.body;
    return r.head.status;
  }

  std::string syslog() const { return h_.read_file("/var/log/messages"); }
  std::string settled_syslog() { return settled(h_); }
  std::string calls() const { return h_.read_file(kCalls); }
  bool logged(const std::string& text, size_t times = 1) const {
    return eventually([&] { return count(syslog(), text) >= times; });
  }
  void advance(int seconds) {
    ASSERT_EQ(0, h_.simctl({"clock", "advance", std::to_string(seconds)}).status);
  }

  SimHost h_;
  QorServer srv_;
  std::string primary_;
};

TEST_F(CdpHost, ScheduledMarksFireAtTheirIntervalAndNotWhileTheCopyRuns) {
  ASSERT_NO_FATAL_FAILURE(protect());
  ASSERT_NO_FATAL_FAILURE(start(conf()));
  const uint64_t at = static_cast<uint64_t>(time(nullptr)) + 1000;
  ASSERT_EQ(0, status_of(15, schedule("Backup", "0", primary_, at, 1000)));
  QorConf c = saved();
  ASSERT_EQ(1u, c.schedules.size());
  EXPECT_EQ(primary_, c.schedules[0].local_guid);
  EXPECT_EQ(kLun, c.schedules[0].mirror_guid);
  EXPECT_EQ(at, c.schedules[0].con_start_time);
  EXPECT_EQ(at, c.schedules[0].start_time);
  EXPECT_EQ(1000u, c.schedules[0].interval);

  const std::string fired =
      "Background task: CDP task for disk " + primary_ + " - " + kLun + " fired!";
  const std::string marked = std::string("zel_call_disk_markcdp end {") + kLun + "} result=";

  // Slow enough that the copy still runs when the schedule falls due.
  ASSERT_NO_FATAL_FAILURE(sync("200"));
  ASSERT_TRUE(sync_status("Sync On"));
  ASSERT_NO_FATAL_FAILURE(await_fresh_inventory());
  advance(1010);
  ASSERT_TRUE(logged(fired)) << syslog();
  EXPECT_TRUE(logged("Snapshot creation failed, source disk is not synchronized yet, abort."));
  EXPECT_EQ(0u, count(calls(), "zel_call_disk_markcdp"));

  ASSERT_TRUE(sync_status("Sync Finished"));
  ASSERT_NO_FATAL_FAILURE(await_fresh_inventory());
  advance(1000);
  EXPECT_TRUE(eventually([&] { return count(calls(), marked + "0") == 1; })) << calls();
  advance(1000);
  EXPECT_TRUE(eventually([&] { return count(calls(), marked + "0") == 2; })) << calls();
  EXPECT_TRUE(logged("Complete snapshot", 2));
  EXPECT_EQ(3u, count(syslog(), fired));

  // A failed mark: the devices probed once, no second attempt.
  h_.write_file("/etc/zelcdpagt/disk_markcdp.answer", "-5 0\n");
  const std::string probe = "Probing all SCSI Device";
  const size_t probes = count(calls(), probe);
  const size_t completed = count(settled_syslog(), "Complete snapshot");
  advance(1000);
  ASSERT_TRUE(logged("Complete snapshot", completed + 1));
  EXPECT_TRUE(logged(std::string("CDP Schedule: Failed to create snapshot for {") + kLun + "}."));
  EXPECT_EQ(1u, count(calls(), marked + "-5"));
  EXPECT_TRUE(eventually([&] { return count(calls(), probe) == probes + 1; }));
}

// sdd's driver holds its SCSI commands past their time-outs, and scheduled
// marks fail: the probe of the devices after each sends an inquiry to every
// disk, and waits on sdd's.  Each mark still ends at once (a mark that
// waited for the probe held its thread for as long as the disk, one more at
// each due time), and once sdd answers the probe asked for meanwhile runs.
TEST_F(CdpHost, AFailedMarkIsNotHeldByTheProbeOfADiskThatDoesNotAnswer) {
  ASSERT_NO_FATAL_FAILURE(synced_and_managed({}));
  const uint64_t at = static_cast<uint64_t>(time(nullptr)) + 1000;
  ASSERT_EQ(0, status_of(15, schedule("Backup", "0", primary_, at, 1000)));
  ASSERT_NO_FATAL_FAILURE(await_fresh_inventory());
  h_.write_file("/etc/zelcdpagt/disk_markcdp.answer", "-5 0\n");
  ASSERT_EQ(0, h_.simctl({"disk", "scsi-delay", "sdd", "-1", "ok", "ignore"}).status);
  struct LetGo {
    SimHost& h;
    ~LetGo() { h.simctl({"disk", "scsi-delay", "sdd", "off"}); }
  } let_go{h_};

  const std::string probe = "Probing all SCSI Device";
  const std::string failed = std::string("CDP Schedule: Failed to create snapshot for {") + kLun + "}.";
  const std::string asked_sdc = "zel_device_issueinq_t10 /dev/sdc ", asked_sdd = "zel_device_issueinq_t10 /dev/sdd ";
  const size_t probes = count(calls(), probe), sdc = count(calls(), asked_sdc), sdd = count(calls(), asked_sdd);
  const size_t completed = count(settled_syslog(), "Complete snapshot");
  for (size_t i = 1; i <= 2; i++) {
    SCOPED_TRACE(i);
    advance(1000);
    ASSERT_TRUE(logged(failed, i)) << syslog();
    EXPECT_TRUE(logged("Complete snapshot", completed + i)) << "the mark waits for the probe\n" << syslog();
  }
  // The first probe is under way, at sdd's inquiry: the disks before it
  // answered, sdd's has not.
  EXPECT_TRUE(eventually([&] { return count(calls(), asked_sdc) > sdc; })) << calls();
  EXPECT_EQ(sdd, count(calls(), asked_sdd)) << calls();
  EXPECT_EQ(probes + 1, count(calls(), probe)) << calls();

  ASSERT_EQ(0, h_.simctl({"disk", "scsi-delay", "sdd", "off"}).status);
  EXPECT_TRUE(eventually([&] { return count(calls(), probe) == probes + 2; })) << calls();
  EXPECT_TRUE(eventually([&] { return count(calls(), asked_sdd) == sdd + 2; })) << calls();
}

TEST_F(CdpHost, CommandsAnswerTheirStatusesAndKeepTheFile) {
  ASSERT_NO_FATAL_FAILURE(protect());
  ASSERT_NO_FATAL_FAILURE(sync("65535"));
  ASSERT_TRUE(sync_status("Sync Finished"));
  QorConf c = conf();
  c.groups = {{"G1", 0, 0, 0, {primary_}}, {"G2", 0, 0, 0, {primary_, kLone}}};
  ASSERT_NO_FATAL_FAILURE(start(c));
  const uint64_t later = static_cast<uint64_t>(time(nullptr)) + 5000;
  const std::string braced = "zel_{" + primary_ + "}";
  auto schedule_reply = [](uint64_t start, uint32_t interval) {
    return doc("<Schedule StartTime=\"" + std::to_string(start) + "\" IntervalSeconds=\"" +
               std::to_string(interval) + "\"/>");
  };

  struct Step {
    const char* what;
    uint32_t cmd;
    std::string body;
    uint16_t status;
    std::string reply;  // the reply document, when one is expected
  };
  const std::vector<Step> steps = {
      // Marks now.
      {"disk mark", 30000, snap("0", braced), 0, ""},
      {"group mark", 30000, snap("2", "G1"), 0, ""},
      {"member without relationship", 30000, snap("1", "G2"), 1, ""},
      {"unknown group", 30000, snap("1", "nosuch"), 1, ""},
      {"disk without relationship", 30000, snap("0", std::string("zel_{") + kLone + "}"), 1, ""},
      {"no body", 30000, "", 4, ""},
      {"other root", 30000, "<Other><Snap SourceType=\"0\" Source=\"{x}\"/></Other>", 4, ""},
      {"no source", 30000, doc("<Snap SourceType=\"0\"/>"), 4, ""},
      // A disk schedule set, read, changed and deleted.
      {"no schedule applied", 30001, schedule("Snap", "0", primary_, 0, 3600), 1, ""},
      {"new disk schedule", 30001, schedule("Snap", "0", primary_, later, 600), 0, ""},
      {"read it", 30002, snap("0", braced), 0, schedule_reply(later, 600)},
      {"interval 0 keeps it", 30001, schedule("Snap", "0", primary_, later, 0), 0, ""},
      {"read it again", 30002, snap("0", braced), 0, schedule_reply(later, 0)},
      {"delete it", 30003, snap("0", braced), 0, ""},
      {"delete none", 30003, snap("0", braced), 1, ""},
      {"the relationship's times", 30002, snap("0", braced), 0, schedule_reply(0, 0)},
      {"nothing known", 30002, snap("0", std::string("zel_{") + kLone + "}"), 1, ""},
      // A group schedule.
      {"group schedule", 30001, schedule("Snap", "1", "G1", later, 600), 0, ""},
      {"read the group's", 30002, snap("2", "G1"), 0, schedule_reply(later, 600)},
      {"group schedule off", 30001, schedule("Snap", "1", "G1", 0, 0), 0, ""},
      {"read it off", 30002, snap("2", "G1"), 0, schedule_reply(0, 0)},
      {"delete group schedule", 30003, snap("2", "G1"), 0, ""},
      {"unknown group's schedule", 30001, schedule("Snap", "1", "nosuch", later, 600), 1, ""},
      {"delete unknown group's", 30003, snap("2", "nosuch"), 1, ""},
      {"read unknown group's", 30002, snap("2", "nosuch"), 1, ""},
      // Requests that cannot be read.
      {"set without body", 30001, "", 4, ""},
      {"set without Snap", 30001, schedule("Backup", "0", primary_, later, 600), 4, ""},
      {"set without IntervalSeconds", 30001,
       doc("<Snap SourceType=\"0\" Source=\"x\"><Schedule StartTime=\"1\"/></Snap>"), 4, ""},
      {"server's without Backup", 15, schedule("Snap", "0", primary_, later, 600), 1, ""},
      {"server's without body", 15, "", 1, ""},
      {"server's without Schedule", 15, doc("<Backup SourceType=\"0\" Source=\"x\"/>"), 1, ""},
      {"server's unknown disk", 15, schedule("Backup", "0", kLone, later, 600), 1, ""},
      {"server's zero times", 15, schedule("Backup", "0", primary_, 0, 0), 1, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    std::string reply;
    EXPECT_EQ(s.status, status_of(s.cmd, s.body, &reply));
    EXPECT_EQ(s.reply, reply);
  }
  const std::string log = calls();
  EXPECT_EQ(1u, count(log, std::string("zel_call_disk_markcdp begin {") + kLun + "}"));
  // The group as the library walked it: the member's mirror, flag 1, its path.
  EXPECT_EQ(1u, count(log, std::string("zel_call_grp_markcdp begin G1 members=1 {") + kLun +
                               "},1,/dev/sdc"))
      << log;
  EXPECT_EQ(1u, count(log, "zel_call_grp_markcdp begin"));

  // What the file holds now: no disk schedule, both groups without one.
  QorConf now = saved();
  EXPECT_TRUE(now.schedules.empty());
  ASSERT_EQ(2u, now.groups.size());
  EXPECT_EQ(0u, now.groups[0].interval);
  EXPECT_EQ(0u, now.groups[0].con_start_time);
  EXPECT_EQ(std::vector<std::string>{primary_}, now.groups[0].members);

  // The server's schedule with a console start in the past: the next
  // boundary of its grid, written to the file.
  const uint64_t before = static_cast<uint64_t>(time(nullptr));
  ASSERT_EQ(0, status_of(15, schedule("Backup", "0", primary_, 1000, 600)));
  now = saved();
  ASSERT_EQ(1u, now.schedules.size());
  EXPECT_EQ(1000u, now.schedules[0].con_start_time);
  EXPECT_EQ(1000u % 600, now.schedules[0].start_time % 600);
  EXPECT_GT(now.schedules[0].start_time, before);
  EXPECT_LE(now.schedules[0].start_time, before + 600 + 60);
  // Both times 0: gone from the file.
  ASSERT_EQ(0, status_of(15, schedule("Backup", "0", primary_, 0, 0)));
  EXPECT_TRUE(saved().schedules.empty());

  // A group schedule fires through the group's device group.
  const uint64_t soon = static_cast<uint64_t>(time(nullptr)) + 100;
  ASSERT_EQ(0, status_of(30001, schedule("Snap", "1", "G1", soon, 600)));
  advance(110);
  EXPECT_TRUE(logged("CDP Schedule: Snapshot is complete successfully.")) << syslog();
  EXPECT_EQ(2u, count(calls(), std::string("zel_call_grp_markcdp begin G1 members=1 {") + kLun +
                                   "},1,/dev/sdc"));
  // The group with a member without relationship: its job fires, no mark.
  // (The host's wall clock is 110 seconds ahead now.)
  const uint64_t next = static_cast<uint64_t>(time(nullptr)) + 110 + 50;
  ASSERT_EQ(0, status_of(30001, schedule("Snap", "1", "G2", next, 600)));
  advance(70);
  EXPECT_TRUE(logged(std::string("Unable to find backup relationship of disk ") + kLone +
                     ", snapshot creation canceled.", 2));
  EXPECT_EQ(2u, count(calls(), "zel_call_grp_markcdp begin"));
}

TEST_F(CdpHost, CommandsAreAnsweredWhileTheStorageTakesAGroupMark) {
  ASSERT_NO_FATAL_FAILURE(protect());
  ASSERT_NO_FATAL_FAILURE(sync("65535"));
  ASSERT_TRUE(sync_status("Sync Finished"));
  QorConf c = conf();
  c.groups = {{"G1", 0, 0, 0, {primary_}}};
  ASSERT_NO_FATAL_FAILURE(start(c));
  ASSERT_NO_FATAL_FAILURE(await_fresh_inventory());
  // The storage takes 5 seconds over each group mark.
  h_.write_file("/etc/zelcdpagt/grp_markcdp.answer", "0 5000\n");
  const std::string begun = "zel_call_grp_markcdp begin G1";
  const std::string ended = "zel_call_grp_markcdp end";

  // A mark the server asks for, and one of the group's schedule.
  const struct {
    const char* what;
    std::function<void()> start_mark;
  } marks[] = {
      {"asked", [&] { EXPECT_EQ(0, status_of(30000, snap("2", "G1"))); }},
      {"scheduled",
       [&] {
         const uint64_t soon = static_cast<uint64_t>(time(nullptr)) + 100;
         ASSERT_EQ(0, status_of(30001, schedule("Snap", "1", "G1", soon, 3600)));
         advance(110);
       }},
  };
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(marks[i].what);
    std::thread mark(marks[i].start_mark);
    ASSERT_TRUE(eventually([&] { return count(calls(), begun) == i + 1; })) << calls();
    // The group's schedule is read under the configuration lock: answered
    // while the storage still works on the mark.
    std::string reply;
    EXPECT_EQ(0, status_of(30002, snap("2", "G1"), &reply));
    EXPECT_EQ(i, count(calls(), ended)) << calls();
    mark.join();
    ASSERT_TRUE(eventually([&] { return count(calls(), ended) == i + 1; })) << calls();
  }
}

// A mirror that failed after the inventory was taken is not marked: the
// state is read from zelmird right before each mark.
TEST_F(CdpHost, AMirrorThatFailedSinceTheLastScanIsNotMarked) {
  ASSERT_NO_FATAL_FAILURE(synced_and_managed({"G1"}));
  ASSERT_NO_FATAL_FAILURE(await_fresh_inventory());
  ASSERT_EQ(0, h_.simctl({"disk", "fail", "sdc", "write"}).status);
  ExecResult w = h_.exec({"qemu-io", "-f", "raw", "-c", "write -P 0x33 1M 4k", h_.nbd_uri("sdb")});
  ASSERT_EQ(0, w.status) << w.out;
  ASSERT_TRUE(eventually([&] {
    return h_.exec({kMirctl, "disk", "stat", "/dev/sdb"}).out.find("Faulty") != std::string::npos;
  })) << h_.exec({kMirctl, "disk", "stat", "/dev/sdb"}).out;

  EXPECT_EQ(1, status_of(30000, snap("0", "zel_{" + primary_ + "}")));
  EXPECT_EQ(10023, status_of(21, snapshot("0", "zel_{" + primary_ + "}")));
  EXPECT_EQ(1, status_of(30000, snap("1", "G1")));
  EXPECT_EQ(10023, status_of(21, snapshot("1", "G1")));
  EXPECT_TRUE(logged("Snapshot creation failed, source disk is not synchronized yet.", 2));
  EXPECT_TRUE(logged("Disk " + primary_ + " is not synchronized yet, snapshort creation canceled.", 2));
  EXPECT_EQ(0u, count(calls(), "markcdp")) << calls();
}

// A group mark of a group without members, made so or emptied, is refused
// and never reported made, on every road.
TEST_F(CdpHost, AGroupWithoutMembersIsNeverMarked) {
  ASSERT_NO_FATAL_FAILURE(synced_and_managed({"F"}));
  ASSERT_EQ(0, status_of(30004, doc("<Group name=\"E\"/>")));
  const uint64_t soon = static_cast<uint64_t>(time(nullptr)) + 100;
  ASSERT_EQ(0, status_of(30001, schedule("Snap", "1", "F", soon, 600)));
  ASSERT_EQ(0, status_of(30008, doc("<Group name=\"F\"><Disk guid=\"" + primary_ + "\"/></Group>")));
  for (const char* group : {"E", "F"}) {
    SCOPED_TRACE(group);
    EXPECT_EQ(1, status_of(30000, snap("1", group)));
    EXPECT_EQ(1, status_of(21, snapshot("1", group)));
  }
  advance(110);
  EXPECT_TRUE(logged("Background task: CDP task for group F fired!")) << syslog();
  EXPECT_TRUE(logged("Group F has no member, nothing to mark.", 3));
  EXPECT_TRUE(logged("Group E has no member, nothing to mark.", 2));
  EXPECT_EQ(0u, count(settled_syslog(), "Snapshot is complete successfully."));
  EXPECT_EQ(0u, count(settled_syslog(), "Group snapshot creation is completed successfully."));
  EXPECT_EQ(0u, count(calls(), "zel_call_grp_markcdp")) << calls();
}

// A group schedule keeps its grid across a start of qorcd: it is not due at
// the start, and its next mark comes when the grid says.
TEST_F(CdpHost, AGroupScheduleKeepsItsGridAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(synced_and_managed({"G1"}));
  int64_t moved = 0;
  auto host_now = [&] { return static_cast<int64_t>(time(nullptr)) + moved; };
  auto move = [&](int64_t seconds) {
    advance(static_cast<int>(seconds));
    moved += seconds;
  };
  const std::string fired = "Background task: CDP task for group G1 fired!";
  const std::string marked = "zel_call_grp_markcdp begin G1";
  const int64_t t0 = host_now() + 100;
  ASSERT_EQ(0, status_of(30001, schedule("Snap", "1", "G1", static_cast<uint64_t>(t0), 3600)));
  move(110);
  ASSERT_TRUE(eventually([&] { return count(calls(), marked) == 1; })) << calls();

  move(t0 + 1810 - host_now());
  ASSERT_TRUE(srv_.stop_qorcd());
  std::string why;
  ASSERT_TRUE(srv_.start_qorcd(kPort, {"-d"}, &why)) << why;
  const size_t at = settled_syslog().size();
  // A pass of the timer that looked at the group's job after the start.
  ASSERT_TRUE(eventually([&] {
    std::string l = syslog();
    return l.size() > at && l.find("timeout: 3600(", at) != std::string::npos;
  })) << syslog().substr(at);
  EXPECT_EQ(0u, count(settled_syslog().substr(at), fired)) << "not due at the start";
  EXPECT_EQ(1u, count(calls(), marked));

  move(t0 + 3600 + 5 - host_now());
  EXPECT_TRUE(eventually([&] { return count(calls(), marked) == 2; })) << "the mark due at t0 + 3600";
  EXPECT_EQ(1u, count(settled_syslog().substr(at), fired));
}

// Marks of the disk's and of the group's schedule, counted over six
// intervals of the host's clock: one each per interval.
class WallClockHost : public CdpHost {
 protected:
  void set_wall(int64_t seconds) {
    ASSERT_EQ(0, h_.simctl({"clock", "set-wall", std::to_string(seconds)}).status);
  }
  size_t disk_marks() const {
    return count(calls(), std::string("zel_call_disk_markcdp end {") + kLun + "} result=0");
  }
  size_t group_marks() const { return count(calls(), "zel_call_grp_markcdp begin G1"); }
  void expect_a_mark_each_interval() {
    const size_t disk = disk_marks(), group = group_marks();
    for (size_t i = 1; i <= 6; i++) {
      advance(600);
      ASSERT_TRUE(eventually([&] { return disk_marks() >= disk + i && group_marks() >= group + i; }))
          << "interval " << i << "\n" << calls() << syslog();
    }
    // And not more: the grid, not a storm.
    EXPECT_EQ(disk + 6, disk_marks());
    EXPECT_EQ(group + 6, group_marks());
  }
};

// Schedules set while the host's wall clock ran a year ahead are stored a
// year ahead; once the clock is put right, a restarted qorcd marks on their
// grid, not a year later.
TEST_F(WallClockHost, SchedulesStoredWhileTheClockRanAheadFireOnceItIsPutRight) {
  ASSERT_NO_FATAL_FAILURE(synced_and_managed({"G1"}));
  const int64_t today = static_cast<int64_t>(time(nullptr));
  const int64_t year = 365 * 86400;
  ASSERT_NO_FATAL_FAILURE(set_wall(today + year));
  ASSERT_EQ(0, status_of(15, schedule("Backup", "0", primary_, static_cast<uint64_t>(today), 600)));
  ASSERT_EQ(0, status_of(15, schedule("Backup", "1", "G1", static_cast<uint64_t>(today), 600)));
  QorConf c = saved();
  ASSERT_EQ(1u, c.schedules.size());
  ASSERT_EQ(1u, c.groups.size());
  ASSERT_GT(c.schedules[0].start_time, static_cast<uint64_t>(today + year - 60));
  ASSERT_GT(c.groups[0].start_time, static_cast<uint64_t>(today + year - 60));

  ASSERT_NO_FATAL_FAILURE(set_wall(today));
  ASSERT_TRUE(srv_.stop_qorcd());
  std::string why;
  ASSERT_TRUE(srv_.start_qorcd(kPort, {"-d"}, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(await_fresh_inventory());
  ASSERT_NO_FATAL_FAILURE(expect_a_mark_each_interval());
}

// qorcd started while the host's wall clock read 1970: its stored schedules
// and one set then lie 56 years away until the clock is put right, and then
// fire on their grid.
TEST_F(WallClockHost, SchedulesOfAQorcdStartedIn1970FireOnceTheClockIsPutRight) {
  ASSERT_NO_FATAL_FAILURE(protect());
  ASSERT_NO_FATAL_FAILURE(sync("65535"));
  ASSERT_TRUE(sync_status("Sync Finished"));
  const int64_t today = static_cast<int64_t>(time(nullptr));
  const uint64_t begun = static_cast<uint64_t>(today - 1000);
  QorConf c = conf();
  c.groups.push_back({"G1", begun, begun, 600, {primary_}});
  ASSERT_NO_FATAL_FAILURE(set_wall(1));
  ASSERT_NO_FATAL_FAILURE(start(c));
  // The disk's schedule comes while the clock still reads 1970.
  ASSERT_EQ(0, status_of(15, schedule("Backup", "0", primary_, begun, 600)));
  ASSERT_NO_FATAL_FAILURE(await_fresh_inventory());
  advance(700);
  ASSERT_NO_FATAL_FAILURE(await_fresh_inventory());
  EXPECT_EQ(0u, disk_marks());
  EXPECT_EQ(0u, group_marks());

  ASSERT_NO_FATAL_FAILURE(set_wall(today + 700));
  // The timer saw the step before the clock moves on.
  EXPECT_TRUE(logged("Wall clock set forward by")) << syslog();
  EXPECT_TRUE(logged("CDP job of G1 is due in"));
  EXPECT_TRUE(logged("CDP job of " + primary_ + " is due in"));
  ASSERT_NO_FATAL_FAILURE(expect_a_mark_each_interval());
}

// Twenty steps of the wall clock both ways, its ends included: no storm of
// marks, and the schedules on their grid again afterwards.
TEST_F(WallClockHost, StepsOfTheWallClockBothWaysMakeNoStorm) {
  ASSERT_NO_FATAL_FAILURE(synced_and_managed({"G1"}));
  const int64_t today = static_cast<int64_t>(time(nullptr));
  const uint64_t begun = static_cast<uint64_t>(today - 1000);
  ASSERT_EQ(0, status_of(15, schedule("Backup", "0", primary_, begun, 600)));
  ASSERT_EQ(0, status_of(15, schedule("Backup", "1", "G1", begun, 600)));
  const int64_t year = 365 * 86400;
  const int64_t steps[] = {1,          2147483647, 2147483649, 4102444800, 9000000000,
                           today,      today - 20 * year, 1,  today + 10 * year, today,
                           2147483648, 1,          today - year, 9000000000, today - 20 * year,
                           4102444800, 2,          today + year, 1, today};
  for (int64_t at : steps) ASSERT_NO_FATAL_FAILURE(set_wall(at));
  // The passes that saw the steps are over.
  const std::string passes = "Waiting for timeout(";
  const size_t seen = count(settled_syslog(), passes);
  ASSERT_TRUE(eventually([&] { return count(syslog(), passes) > seen; })) << syslog();
  EXPECT_EQ(0u, disk_marks());
  EXPECT_EQ(0u, group_marks());
  ASSERT_NO_FATAL_FAILURE(expect_a_mark_each_interval());
}

// A schedule's marks, slot by slot, with the host's wall clock half a
// second off the monotonic one's seconds: each slot is marked once whatever
// comes in the second of its firing.
class SlotHost : public CdpHost {
 protected:
  static constexpr uint32_t kInterval = 600;
  static constexpr int kSlots = 6;

  void TearDown() override {
    if (!restarts_expected_) CdpHost::TearDown();
  }
  static int64_t real_ns(clockid_t clk) {
    timespec ts;
    clock_gettime(clk, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  // The host's wall clock set so that it is a whole number of seconds and
  // a half ahead of the monotonic one (this machine's, which the host's
  // follows while no test advances it).
  void half_a_second_apart() {
    const int64_t mono = real_ns(CLOCK_MONOTONIC);
    const int64_t wall = (real_ns(CLOCK_REALTIME) / 1000000000 + 1) * 1000000000;
    const int64_t set = wall + ((mono - wall) % 1000000000 + 1500000000) % 1000000000;
    char text[32];
    snprintf(text, sizeof(text), "%lld.%09lld", static_cast<long long>(set / 1000000000),
             static_cast<long long>(set % 1000000000));
    ASSERT_EQ(0, h_.simctl({"clock", "set-wall", text}).status);
    host_off_ = set - real_ns(CLOCK_REALTIME);
  }
  int64_t host_wall() const { return (real_ns(CLOCK_REALTIME) + host_off_) / 1000000000; }
  void move(int64_t seconds) {
    advance(static_cast<int>(seconds));
    host_off_ += seconds * 1000000000;
  }
  size_t marks() const {
    return count(calls(), std::string("zel_call_disk_markcdp end {") + kLun + "} result=0");
  }
  // Marks asked of the library so far: seen first.
  size_t begun() const {
    return count(calls(), std::string("zel_call_disk_markcdp begin {") + kLun + "}");
  }
  int worker() {
    const std::string sup = std::to_string(atoi(h_.read_file("/var/run/qorcd.pid").c_str()));
    ExecResult r = h_.exec({"cat", "/proc/" + sup + "/task/" + sup + "/children"});
    return r.status == 0 ? atoi(r.out.c_str()) : 0;
  }

  // The disk's schedule set with a console start in the past; then, slot
  // by slot, the clock brought to two seconds before the slot, the mark
  // waited for in this machine's time, and `in_the_second` done as soon as
  // the library is asked for it.  (A job that fell due half a second
  // before its slot, as one could when its due time was worked out from
  // the two clocks each cut to whole seconds, was marked twice here.)
  void each_slot(const std::function<void()>& in_the_second) {
    ASSERT_NO_FATAL_FAILURE(synced_and_managed({}));
    ASSERT_NO_FATAL_FAILURE(half_a_second_apart());
    const uint64_t con = static_cast<uint64_t>(host_wall() - 1000);
    ASSERT_EQ(0, status_of(15, schedule("Backup", "0", primary_, con, kInterval)));
    const QorConf c = saved();
    ASSERT_EQ(1u, c.schedules.size());
    const int64_t first = static_cast<int64_t>(c.schedules[0].start_time);
    for (int i = 0; i < kSlots; i++) {
      SCOPED_TRACE("slot " + std::to_string(i));
      const int64_t slot = first + i * kInterval;
      move(slot - 2 - host_wall());
      ASSERT_TRUE(eventually([&] { return begun() >= static_cast<size_t>(i + 1); },
                             std::chrono::seconds(10)))
          << calls() << syslog();
      ASSERT_NO_FATAL_FAILURE(in_the_second());
    }
    // The last slot's second and the next ones over: no second mark came.
    move(3);
    ASSERT_NO_FATAL_FAILURE(await_fresh_inventory());
    EXPECT_EQ(static_cast<size_t>(kSlots), begun()) << calls();
    EXPECT_EQ(static_cast<size_t>(kSlots), marks()) << calls();
  }
  bool restarts_expected_ = false;

 private:
  int64_t host_off_ = 0;
};

TEST_F(SlotHost, TheSameScheduleSentAgainInTheSecondOfAMarkMarksEachSlotOnce) {
  ASSERT_NO_FATAL_FAILURE(each_slot([&] {
    ASSERT_EQ(0, status_of(15, schedule("Backup", "0", primary_, saved().schedules[0].con_start_time,
                                        kInterval)));
  }));
}

TEST_F(SlotHost, AWorkerKilledAtAMarkAndStartedAgainMarksEachSlotOnce) {
  restarts_expected_ = true;
  ASSERT_NO_FATAL_FAILURE(each_slot([&] {
    const int killed = worker();
    ASSERT_GT(killed, 0);
    ASSERT_EQ(0, h_.exec({"kill", "-9", std::to_string(killed)}).status);
    ASSERT_TRUE(eventually([&] {
      const int now = worker();
      return now > 0 && now != killed && srv_.request(kPort, 57, "", 4).replied;
    })) << syslog();
  }));
}

// The configuration directory read-only: a disk's schedule is not set and
// no job runs for it; the protection of a disk removed meanwhile is gone,
// its schedule stays in the file as in memory.  Asked again once the
// directory is writable, each is done.
TEST_F(CdpHost, ScheduleAndRemovalTheFileCannotTakeAreDoneWhenAskedAgain) {
  ASSERT_NO_FATAL_FAILURE(synced_and_managed({}));
  auto read_only = [&](bool on) {
    return h_.exec({"sh", "-c", on ? "mount --bind /etc/zeltidewell /etc/zeltidewell && "
                                     "mount -o remount,ro,bind /etc/zeltidewell"
                                   : "umount /etc/zeltidewell"}).status;
  };
  const std::string sched = schedule("Backup", "0", primary_, 1000, 600);
  const std::string fired = "Background task: CDP task for disk " + primary_;
  ASSERT_EQ(0, read_only(true));
  EXPECT_EQ(1, status_of(15, sched));
  EXPECT_TRUE(saved().schedules.empty());
  advance(700);
  ASSERT_NO_FATAL_FAILURE(await_fresh_inventory());
  EXPECT_EQ(0u, count(settled_syslog(), fired));
  ASSERT_EQ(0, read_only(false));
  EXPECT_EQ(0, status_of(15, sched));
  ASSERT_EQ(1u, saved().schedules.size());
  advance(610);
  EXPECT_TRUE(logged(fired)) << syslog();

  const std::string del = doc("<BackupList><Backup SrcGUID=\"" + primary_ + "\"/></BackupList>");
  ASSERT_EQ(0, read_only(true));
  EXPECT_EQ(1, status_of(14, del));
  EXPECT_EQ(std::string::npos,
            h_.exec({kMirctl, "disk", "statall"}).out.find(kLun)) << "the protection is gone";
  EXPECT_EQ(1u, saved().schedules.size());
  ASSERT_EQ(0, read_only(false));
  std::string reply;
  EXPECT_EQ(1, status_of(14, del, &reply)) << "the disk is no longer protected";
  EXPECT_NE(std::string::npos, reply.find("10016")) << reply;
  EXPECT_TRUE(saved().schedules.empty());
}

// Schedule texts that would wrap are refused with the command's status for a
// request it cannot read, and nothing is stored or started.
TEST_F(CdpHost, ScheduleTextsThatWouldWrapAreRefused) {
  ASSERT_NO_FATAL_FAILURE(protect());
  QorConf c = conf();
  c.groups = {{"G1", 0, 0, 0, {primary_}}};
  ASSERT_NO_FATAL_FAILURE(start(c));
  auto raw = [](const std::string& element, const std::string& type, const std::string& source,
                const std::string& start, const std::string& interval) {
    return doc("<" + element + " SourceType=\"" + type + "\" Source=\"" + source +
               "\"><Schedule StartTime=\"" + start + "\" IntervalSeconds=\"" + interval + "\"/></" +
               element + ">");
  };
  const std::string later = std::to_string(time(nullptr) + 5000);
  const struct {
    const char* what;
    std::string start, interval;
  } texts[] = {
      {"a negative start", "-60", "600"},
      {"a start past the signed range", "18446744073709551615", "600"},
      {"a start beyond 64 bits", "99999999999999999999", "600"},
      {"an interval of 2^32 + 1", later, "4294967297"},
      {"a negative interval", later, "-1"},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.what);
    EXPECT_EQ(4, status_of(30001, raw("Snap", "0", primary_, t.start, t.interval)));
    EXPECT_EQ(4, status_of(30001, raw("Snap", "1", "G1", t.start, t.interval)));
    EXPECT_EQ(1, status_of(15, raw("Backup", "0", primary_, t.start, t.interval)));
  }
  QorConf now = saved();
  EXPECT_TRUE(now.schedules.empty());
  ASSERT_EQ(1u, now.groups.size());
  EXPECT_EQ(0u, now.groups[0].interval);
  EXPECT_EQ(0u, now.groups[0].con_start_time);
}

// A schedule changed to one zero time is no schedule: what is stored and
// shown says so, and its old job stops too.
TEST_F(CdpHost, AScheduleChangedToOneZeroTimeStopsItsJob) {
  ASSERT_NO_FATAL_FAILURE(protect());
  QorConf c = conf();
  c.groups = {{"G1", 0, 0, 0, {primary_}}, {"G2", 0, 0, 0, {primary_}}};
  ASSERT_NO_FATAL_FAILURE(start(c));
  const uint64_t soon = static_cast<uint64_t>(time(nullptr)) + 100;
  ASSERT_EQ(0, status_of(15, schedule("Backup", "0", primary_, soon, 600)));
  ASSERT_EQ(0, status_of(15, schedule("Backup", "0", primary_, soon, 0)));
  ASSERT_EQ(0, status_of(30001, schedule("Snap", "1", "G1", soon, 600)));
  ASSERT_EQ(0, status_of(30001, schedule("Snap", "1", "G1", 0, 600)));
  // G2's job falls due at the same time: its firing shows the pass that
  // would have fired the others.
  ASSERT_EQ(0, status_of(30001, schedule("Snap", "1", "G2", soon, 600)));
  QorConf now = saved();
  ASSERT_EQ(1u, now.schedules.size());
  EXPECT_EQ(0u, now.schedules[0].interval);
  advance(110);
  ASSERT_TRUE(logged("Background task: CDP task for group G2 fired!")) << syslog();
  std::string log = settled_syslog();
  EXPECT_EQ(0u, count(log, "Background task: CDP task for disk " + primary_));
  EXPECT_EQ(0u, count(log, "Background task: CDP task for group G1 fired!"));
}

// REFRESH_SERVER and LOCAL_WITHDRAW: a host with an address of its own (the
// iSCSI channel is set up from it) whose manager first sits at an address
// where nothing answers.
class ManagerHost : public ::testing::Test {
 protected:
  ManagerHost() : h_({"--disk", "sdb:8M", "--nic", "eth0:192.0.2.10/24"}), srv_(h_.dir()) {}

  void TearDown() override {
    EXPECT_EQ(std::string::npos, settled(h_).find("restart working process.")) << syslog();
  }

  std::string syslog() const { return h_.read_file("/var/log/messages"); }
  size_t heartbeats() const {
    size_t n = 0;
    for (const auto& a : srv_.arrivals()) n += a.head.cmd == 32;
    return n;
  }
  // The local tool's exchange on the unix socket: its reply's status.
  std::string local(uint32_t cmd) {
    ExecResult r = h_.exec({testsupport::test_program("qorcd_unix_probe"), "2",
                            std::to_string(cmd), "1"});
    EXPECT_EQ(0, r.status) << r.out;
    return r.out;
  }
  // Heartbeats to an address where nothing listens until the backoff is at
  // its longest: the next one is due 69 seconds after the last.
  void fail_heartbeats() {
    const std::string failed = "Failed to connect to manager";
    ASSERT_TRUE(eventually(
        [&] {
          ExecResult r = h_.simctl({"clock", "advance", "70"});
          return r.status == 0 && count(syslog(), failed) >= 16;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(300)))
        << syslog();
  }

  QorConf conf() const {
    QorConf c;
    c.client_guid = "c0ffee00-1111-4222-8333-444455556666";
    c.client_port = kPort;
    c.server_port = kPort + 1;
    c.has_manager = true;
    c.manager_guid = "ma0000aa-0000-4000-8000-000000000001";
    c.manager_ips = {"127.0.0.9"};
    return c;
  }
  void start(const QorConf& c) {
    srv_.write_conf(c);
    srv_.listen(kPort + 1, "127.0.0.1");
    std::string why;
    ASSERT_TRUE(srv_.start_qorcd(kPort, {"-d"}, &why)) << why;
  }
  uint16_t refresh(const std::string& ips, const std::string& iqn) {
    QorReply r = srv_.request(kPort, 54,
                              doc("<Server ID=\"" + conf().manager_guid + "\" IPs=\"" + ips +
                                  "\" TargetIqn=\"" + iqn + "\"/>"),
                              4);
    EXPECT_TRUE(r.replied);
    return r.head.status;
  }
  bool logged(const std::string& text, size_t times = 1) const {
    return eventually([&] { return count(syslog(), text) >= times; });
  }

  SimHost h_;
  QorServer srv_;
};

TEST_F(ManagerHost, RefreshTakesTheAddressesAndHastensTheHeartbeat) {
  ASSERT_TRUE(h_.start_zelmird());  // the withdrawal asks it for the protections
  // An old target whose name is as long as an iSCSI name may be.
  const std::string old_iqn = "iqn.2026-12.test:" + std::string(223 - 17, 'o');
  ASSERT_EQ(0, h_.simctl({"iscsi", "session", "add", old_iqn}).status);
  QorConf c = conf();
  c.target_iqn = old_iqn;
  ASSERT_NO_FATAL_FAILURE(start(c));
  ASSERT_NO_FATAL_FAILURE(fail_heartbeats());
  ASSERT_EQ(0u, heartbeats());

  // New addresses and a target that none of them has: answered 0, the
  // addresses taken, the old channel and the target that names it kept.
  ASSERT_EQ(0, refresh("127.0.0.1", "iqn.2026-12.test:nowhere"));
  QorConf now;
  ASSERT_TRUE(srv_.read_conf(&now));
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, now.manager_ips);
  EXPECT_EQ(old_iqn, now.target_iqn);
  EXPECT_EQ(std::string::npos, h_.read_file("/var/log/iscsiadm.log").find("\"-u\""));
  EXPECT_TRUE(logged("Failed to connect to 'iqn.2026-12.test:nowhere'"));
  EXPECT_TRUE(logged("Zeldisk rescan all of"));

  // The next heartbeat within 5 seconds, at the new address.
  h_.simctl({"clock", "advance", "5"});
  EXPECT_TRUE(eventually([&] { return heartbeats() >= 1; })) << syslog();

  // While the server answers, the local tool cannot withdraw the host.
  EXPECT_EQ(0u, local(30011).find("replied version=2 status=1 tag=1 cmd=30011"));

  // The same addresses again, the target still not the recorded one: the
  // move is tried again, still a status 0.
  ASSERT_EQ(0, refresh("127.0.0.1", "iqn.2026-12.test:nowhere"));
  EXPECT_TRUE(logged("Zeldisk rescan all of", 2));
  EXPECT_EQ(2u, count(syslog(), "Failed to connect to 'iqn.2026-12.test:nowhere'"));
  ASSERT_TRUE(srv_.read_conf(&now));
  EXPECT_EQ(old_iqn, now.target_iqn);

  // A server gone silent: the local tool withdraws the host.
  srv_.stop_listening();
  const size_t failed = count(settled(h_), "Failed to connect to manager");
  ASSERT_TRUE(eventually([&] {
    h_.simctl({"clock", "advance", "10"});
    return count(syslog(), "Failed to connect to manager") > failed;
  }));
  EXPECT_EQ(0u, local(30011).find("replied version=2 status=0 tag=1 cmd=30011"));
  ASSERT_TRUE(srv_.read_conf(&now));
  EXPECT_FALSE(now.has_manager);
  EXPECT_EQ(c.client_guid, now.client_guid);
  // The list shows what is left: status 0 and a document.
  std::string list = local(30010);
  EXPECT_EQ(0u, list.find("replied version=2 status=0 tag=1 cmd=30010 len=")) << list;
  EXPECT_EQ(std::string::npos, list.find("len=0\n"));
}

TEST_F(ManagerHost, RefreshMovesTheChannelOnceTheNewLoginIsUp) {
  const std::string old_iqn = "iqn.2026-12.test:" + std::string(223 - 17, 'o');
  const std::string new_iqn = "iqn.2026-12.test:new";
  h_.write_file("/etc/simhost/iscsi-targets", "target " + new_iqn + " 127.0.0.2\n");
  ASSERT_EQ(0, h_.simctl({"iscsi", "session", "add", old_iqn}).status);
  QorConf c = conf();
  c.target_iqn = old_iqn;
  ASSERT_NO_FATAL_FAILURE(start(c));

  // The first address has no such target, the second has.
  ASSERT_EQ(0, refresh("127.0.0.1 127.0.0.2", new_iqn));
  QorConf now;
  ASSERT_TRUE(srv_.read_conf(&now));
  EXPECT_EQ(new_iqn, now.target_iqn);
  EXPECT_TRUE(logged("Connect to '" + new_iqn + "'(127.0.0.2:"));
  const std::string iscsi = h_.read_file("/var/log/iscsiadm.log");
  // Logged in before the old target, named whole, was logged out.
  const size_t login = iscsi.find("\"" + new_iqn + "\"");
  const size_t logout = iscsi.find("\"" + old_iqn + "\"");
  EXPECT_NE(std::string::npos, login) << iscsi;
  EXPECT_NE(std::string::npos, logout) << iscsi;
  EXPECT_LT(login, logout) << iscsi;
  if (logout != std::string::npos) {
    const size_t from = iscsi.rfind('\n', logout) + 1;
    const std::string line = iscsi.substr(from, iscsi.find('\n', logout) - from);
    EXPECT_NE(std::string::npos, line.find("\"-u\"")) << line;
  }
  EXPECT_EQ(std::string::npos, iscsi.find("\"" + new_iqn + "\",\"-u\"")) << iscsi;
}

TEST_F(ManagerHost, RefreshToTheSameTargetEndsTheSessionsAtTheOldPortal) {
  const char kIscsiadm[] = "/usr/local/sbin/iscsiadm";
  const std::string iqn = "iqn.2026-12.test:mirror";
  h_.write_file("/etc/simhost/iscsi-targets",
                "target " + iqn + " 127.0.0.9\ntarget " + iqn + " 127.0.0.2\n");
  // The channel as the host has it: a session at the old address.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{kIscsiadm, "-m", "discovery", "-t", "st", "-p", "127.0.0.9"},
        std::vector<std::string>{kIscsiadm, "-m", "node", "-T", iqn, "-p", "127.0.0.9", "-l"}}) {
    ExecResult r = h_.exec(argv);
    ASSERT_EQ(0, r.status) << r.out;
  }
  QorConf c = conf();
  c.target_iqn = iqn;
  ASSERT_NO_FATAL_FAILURE(start(c));

  ASSERT_EQ(0, refresh("127.0.0.2", iqn));
  EXPECT_TRUE(logged("Connect to '" + iqn + "'(127.0.0.2:"));
  // One session is left, at the new portal.
  ExecResult portals = h_.exec(
      {"sh", "-c", "cat /sys/class/iscsi_connection/*/persistent_address 2>/dev/null"});
  EXPECT_EQ("127.0.0.2\n", portals.out);
  EXPECT_EQ("1\n", h_.exec({"sh", "-c", "ls /sys/class/iscsi_session | wc -l"}).out);
  // The old portal was logged out after the new login, by its portal.
  const std::string iscsi = h_.read_file("/var/log/iscsiadm.log");
  const size_t login = iscsi.find("\"-p\",\"127.0.0.2\",\"-T\",\"" + iqn + "\"");
  const size_t logout = iscsi.find("\"-T\",\"" + iqn + "\",\"-p\",\"127.0.0.9\",\"-u\"");
  EXPECT_NE(std::string::npos, login) << iscsi;
  EXPECT_NE(std::string::npos, logout) << iscsi;
  EXPECT_LT(login, logout) << iscsi;
  QorConf now;
  ASSERT_TRUE(srv_.read_conf(&now));
  EXPECT_EQ(iqn, now.target_iqn);
}

// A withdrawal asked for while a command's iSCSI steps are under way: the
// command's iscsiadm waits for /tmp/go, the withdrawal is asked for
// meanwhile, and only then does iscsiadm go on.  Whatever the command
// answers, no session it made outlives the withdrawal.
class WithdrawnHost : public ManagerHost {
 protected:
  // The withdrawal asks zelmird for the host's protections.
  void SetUp() override { ASSERT_TRUE(h_.start_zelmird()); }
  void gate_iscsiadm() {
    const std::string iscsiadm = "/usr/local/sbin/iscsiadm";
    ASSERT_EQ(0, h_.exec({"mv", iscsiadm, iscsiadm + ".real"}).status);
    h_.write_file(iscsiadm, "#!/bin/sh\necho \"$*\" >> /tmp/iscsiadm.starts\n"
                            "while [ ! -e /tmp/go ]; do sleep 0.05; done\n"
                            "exec " + iscsiadm + ".real \"$@\"\n");
    ASSERT_EQ(0, h_.exec({"chmod", "755", iscsiadm}).status);
  }
  // Runs the command, withdraws the host while its first iscsiadm waits,
  // lets iscsiadm go on; the command's reply.
  QorReply withdraw_during(uint32_t cmd, const std::string& body) {
    QorReply r;
    std::thread command([&] { r = srv_.request(kPort, cmd, body, 4); });
    EXPECT_TRUE(eventually([&] { return h_.read_file("/tmp/iscsiadm.starts") != ""; })) << syslog();
    std::string withdrawn;
    std::thread withdraw([&] { withdrawn = local(30011); });
    // The withdrawal has removed all it removes before the manager.
    EXPECT_TRUE(logged("Remove all backup groups.")) << syslog();
    h_.write_file("/tmp/go", "");
    command.join();
    withdraw.join();
    EXPECT_EQ(0u, withdrawn.find("replied version=2 status=0 tag=1 cmd=30011")) << withdrawn;
    return r;
  }
  void expect_withdrawn() {
    QorConf now;
    ASSERT_TRUE(srv_.read_conf(&now));
    EXPECT_FALSE(now.has_manager);
    EXPECT_EQ("", now.target_iqn);
    EXPECT_EQ("0\n", h_.exec({"sh", "-c", "ls /sys/class/iscsi_session | wc -l"}).out)
        << h_.read_file("/var/log/iscsiadm.log");
  }
};

TEST_F(WithdrawnHost, NoSessionOfAChannelSetUpOutlivesTheWithdrawal) {
  const std::string iqn = "iqn.2026-12.test:store";
  h_.write_file("/etc/simhost/iscsi-targets", "target " + iqn + " 127.0.0.2\n");
  ASSERT_NO_FATAL_FAILURE(gate_iscsiadm());
  ASSERT_NO_FATAL_FAILURE(start(conf()));
  // The server is not reached: the local tool may withdraw the host.
  ASSERT_TRUE(logged("Failed to connect to manager")) << syslog();

  QorReply r = withdraw_during(
      5, doc("<Channel InitiatorIqn=\"iqn.i\" TargetIqn=\"" + iqn +
             "\"><Path InitiatorIP=\"192.0.2.10\" TargetIP=\"127.0.0.2:3260\"/></Channel>"));
  ASSERT_TRUE(r.replied);
  // Set up before the withdrawal logged out of it.
  EXPECT_EQ(0, r.head.status);
  expect_withdrawn();
}

TEST_F(WithdrawnHost, NoSessionOfAChannelMovedOutlivesTheWithdrawal) {
  const std::string iqn = "iqn.2026-12.test:new";
  h_.write_file("/etc/simhost/iscsi-targets", "target " + iqn + " 127.0.0.2\n");
  ASSERT_NO_FATAL_FAILURE(gate_iscsiadm());
  ASSERT_NO_FATAL_FAILURE(start(conf()));
  ASSERT_TRUE(logged("Failed to connect to manager")) << syslog();

  QorReply r = withdraw_during(54, doc("<Server ID=\"" + conf().manager_guid +
                                       "\" IPs=\"127.0.0.2\" TargetIqn=\"" + iqn + "\"/>"));
  ASSERT_TRUE(r.replied);
  EXPECT_EQ(0, r.head.status);
  expect_withdrawn();
}

// qorcd's working process killed right after an iSCSI login returned,
// before the command recorded its target: the supervisor starts a new one.
// The server's retry records the channel (and a move finishes, the old
// channel logged out); a withdrawal, retried or not, logs out every session
// the agent made.
struct KilledLogin {
  const char* name;
  uint32_t cmd;
  bool retried;
};

class KilledAfterLogin : public ManagerHost, public ::testing::WithParamInterface<KilledLogin> {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.start_zelmird()); }
  // The working process is killed on purpose here.
  void TearDown() override {}

  // iscsiadm kills its caller once, after its first login succeeded.
  void kill_after_login() {
    const std::string iscsiadm = "/usr/local/sbin/iscsiadm";
    ASSERT_EQ(0, h_.exec({"mv", iscsiadm, iscsiadm + ".real"}).status);
    h_.write_file(iscsiadm, "#!/bin/sh\n" + iscsiadm + ".real \"$@\"\nrc=$?\n"
                            "case \" $* \" in *\" -l \"*)\n"
                            "  if [ $rc = 0 ] && [ ! -e /tmp/killed ]; then\n"
                            "    : > /tmp/killed; kill -9 $PPID\n"
                            "  fi;;\nesac\nexit $rc\n");
    ASSERT_EQ(0, h_.exec({"chmod", "755", iscsiadm}).status);
  }
  size_t sessions() {
    return std::stoul(h_.exec({"sh", "-c", "ls /sys/class/iscsi_session | wc -l"}).out);
  }
  std::string target() {
    QorConf now;
    EXPECT_TRUE(srv_.read_conf(&now));
    return now.target_iqn;
  }
  QorReply command(uint32_t cmd, const std::string& iqn) {
    const std::string body =
        cmd == 5 ? doc("<Channel InitiatorIqn=\"iqn.i\" TargetIqn=\"" + iqn +
                       "\"><Path InitiatorIP=\"192.0.2.10\" TargetIP=\"127.0.0.2:3260\"/></Channel>")
                 : doc("<Server ID=\"" + conf().manager_guid + "\" IPs=\"127.0.0.2\" TargetIqn=\"" +
                       iqn + "\"/>");
    return srv_.request(kPort, cmd, body, 4);
  }
  // The local tool's withdrawal, once the heartbeats of the new working
  // process have failed (the server here answers none).
  void withdraw() {
    std::string out;
    EXPECT_TRUE(eventually(
        [&] {
          h_.simctl({"clock", "advance", "6"});
          out = local(30011);
          return out.find("replied version=2 status=0 tag=1 cmd=30011") == 0;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(300)))
        << out << syslog();
  }
};

TEST_P(KilledAfterLogin, TheChannelIsRecordedOnRetryAndLoggedOutByTheWithdrawal) {
  const KilledLogin& k = GetParam();
  const std::string old_iqn = "iqn.2026-12.test:old";
  const std::string iqn = "iqn.2026-12.test:new";
  h_.write_file("/etc/simhost/iscsi-targets", "target " + iqn + " 127.0.0.2\n");
  QorConf c = conf();
  if (k.cmd == 54) {
    // A move: the channel to the old target is up and recorded.
    ASSERT_EQ(0, h_.simctl({"iscsi", "session", "add", old_iqn}).status);
    c.target_iqn = old_iqn;
  }
  ASSERT_NO_FATAL_FAILURE(kill_after_login());
  ASSERT_NO_FATAL_FAILURE(start(c));

  QorReply r = command(k.cmd, iqn);
  EXPECT_FALSE(r.replied) << "answered " << r.head.status;
  ASSERT_TRUE(logged("Try to restart working process.")) << syslog();
  ASSERT_TRUE(eventually([&] { return srv_.request(kPort, 57, "", 4).replied; })) << syslog();
  // The login stands, its target was not recorded.
  EXPECT_EQ(k.cmd == 54 ? 2u : 1u, sessions());
  EXPECT_EQ(k.cmd == 54 ? old_iqn : "", target());

  if (k.retried) {
    r = command(k.cmd, iqn);
    ASSERT_TRUE(r.replied);
    EXPECT_EQ(0, r.head.status);
    EXPECT_EQ(iqn, target());
    EXPECT_EQ(1u, sessions()) << h_.read_file("/var/log/iscsiadm.log");
    if (k.cmd == 54) {
      EXPECT_NE(std::string::npos, h_.read_file("/var/log/iscsiadm.log")
                                       .find("\"-T\",\"" + old_iqn + "\",\"-u\""));
    }
  }
  withdraw();
  EXPECT_EQ("", target());
  EXPECT_EQ(0u, sessions()) << h_.read_file("/var/log/iscsiadm.log");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, KilledAfterLogin,
    ::testing::Values(KilledLogin{"EstablishRetried", 5, true},
                      KilledLogin{"EstablishWithdrawn", 5, false},
                      KilledLogin{"RefreshRetried", 54, true},
                      KilledLogin{"RefreshWithdrawn", 54, false}),
    [](const ::testing::TestParamInfo<KilledLogin>& i) { return std::string(i.param.name); });

TEST_F(ManagerHost, AStreamOfRefreshesDoesNotSilenceTheHeartbeat) {
  QorConf c = conf();
  c.manager_ips = {"127.0.0.1"};
  ASSERT_NO_FATAL_FAILURE(start(c));
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 1; })) << syslog();
  const size_t before = heartbeats();
  // A refresh every 4 seconds: each brings the heartbeat within 5 seconds,
  // none puts it off past when it was due.
  for (int i = 0; i < 8; i++) {
    h_.simctl({"clock", "advance", "4"});
    ASSERT_EQ(0, refresh("127.0.0.1", "iqn.2026-12.test:nowhere"));
  }
  // Soon, in this machine's time: the last refresh alone would bring one
  // only 5 seconds after it.
  EXPECT_TRUE(eventually([&] { return heartbeats() >= before + 3; }, std::chrono::seconds(3)))
      << heartbeats() - before << " heartbeats in 32 seconds";
}

}  // namespace
