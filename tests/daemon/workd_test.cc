// The status thread's pass: disks that go away and come back, the dead-mirror
// deletion option, and the removal of stopped protections by kernel tasks.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "fake_host.h"
#include "hm_conf.h"
#include "log_capture.h"
#include "hm_nl_client.h"
#include "hm_owed.h"
#include "hm_registry.h"
#include "hm_sys.h"
#include "hm_unix_cmd.h"
#include "hm_workd.h"
#include "hm_workqueue.h"

namespace {

const char kMirrorGuid[] = "6c3f1b2a-1111-2222-3333-444455556666";

class QueuesEnv : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(create_work_queues(), 0); }
};
::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new QueuesEnv);

class WorkdTest : public fake::Host {
 protected:
  void SetUp() override {
    fake::Host::SetUp();
    add_disk("sdb", {fake::sig_guid(0x5d3f2a10), 1 << 30, 2, false, 0x5d3f2a10});
    add_disk("sdc", {kMirrorGuid, 1ull << 31, 2, true, 0});
    dev = add_protection("/dev/sdb", 0x5d3f2a10, "/dev/sdc", kMirrorGuid);
    k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, true);
    hm_workd_pass();  // both UP
    k.requests.clear();
  }
  void TearDown() override {
    // A removal a pass queued runs out before the next test's host is made.
    EXPECT_TRUE(fake::drain(kernel));
    fake::Host::TearDown();
  }
  static int registered() {
    int n = 0;
    pthread_mutex_lock(&hmdev_registry.list_lock);
    struct list_head* pos;
    list_for_each(pos, &hmdev_registry.hmdev_list) n++;
    pthread_mutex_unlock(&hmdev_registry.list_lock);
    return n;
  }
  std::vector<int> sent_besides_status() {
    std::vector<int> v;
    for (int c : k.commands())
      if (c != HM_NL_CMD_GET_STATUS) v.push_back(c);
    return v;
  }
  struct hmdev* dev = nullptr;
};

TEST_F(WorkdTest, MirrorGoesAwayOnceAndComesBack) {
  fake::disks["/dev/sdc"].path_state = 1;  // the kernel has not noticed yet
  hm_workd_pass();
  EXPECT_EQ(sent_besides_status(), std::vector<int>{HM_NL_CMD_UPDATE_HMDEV});
  EXPECT_EQ(k.requests.back().body.back(), 'm');
  EXPECT_EQ(dev->mirror->active, 0);
  EXPECT_STREQ(dev->mirror->name, "/dev/sdc?");

  k.requests.clear();
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, false);
  hm_workd_pass();
  EXPECT_TRUE(sent_besides_status().empty()) << "told once";

  k.requests.clear();
  fake::disks["/dev/sdc"].path_state = 2;
  hm_workd_pass();
  EXPECT_EQ(sent_besides_status(), std::vector<int>{HM_NL_CMD_ADD_PROTECT});
  EXPECT_EQ(dev->mirror->active, 1);
  EXPECT_STREQ(dev->mirror->name, "/dev/sdc");
}

// The mirror's disk lookup blocks until opened (a slow disk), so a test can
// act while a pass is between its look at a protection and what it sends.
std::atomic<bool> latch_armed{false}, latch_entered{false}, latch_open{false};
int (*plain_guid_by_name)(const char*, char*);
int latched_guid_by_name(const char* dev, char* buf) {
  if (latch_armed && strcmp(dev, "/dev/sdc") == 0) {
    latch_entered = true;
    testsupport::eventually([] { return latch_open.load(); }, std::chrono::seconds(10),
                            std::chrono::milliseconds(1));
  }
  return plain_guid_by_name(dev, buf);
}

// A cancel that completes while the pass reads the disks of the protection:
// the pass gives up its Add, so the module is not handed back a protection
// that claims and guards the mirror with nobody left to remove it.
TEST_F(WorkdTest, CancelDuringThePassKeepsItsAddFromTheKernel) {
  fake::disks["/dev/sdc"].path_state = 1;
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, false);
  hm_workd_pass();  // the mirror is DOWN
  fake::disks["/dev/sdc"].path_state = 2;  // and back: the next pass would add it
  k.requests.clear();
  plain_guid_by_name = g_disk_ops.guid_by_name;
  g_disk_ops.guid_by_name = latched_guid_by_name;
  latch_entered = latch_open = false;
  latch_armed = true;
  std::thread pass([] { hm_workd_pass(); });
  ASSERT_TRUE(testsupport::eventually([] { return latch_entered.load(); }));
  EXPECT_EQ(disk_unprotect(dev), 0);
  dev = nullptr;  // gone with the pass's reference
  latch_open = true;
  pass.join();
  latch_armed = false;
  EXPECT_EQ(k.count(HM_NL_CMD_STOP_PROTECT), 1);
  EXPECT_EQ(k.count(HM_NL_CMD_ADD_PROTECT), 0) << "no Add after the Stop";
  EXPECT_EQ(registered(), 0);
}

// With no descriptor left, a disk that cannot be opened is not judged: the
// pass tells the module nothing, and judges it once descriptors are back.
TEST_F(WorkdTest, NoVerdictOnADiskWhileDescriptorsRunOut) {
  plain_guid_by_name = g_disk_ops.guid_by_name;
  g_disk_ops.guid_by_name = [](const char* d, char* buf) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);  // what reading the disk needs
    if (fd < 0) return -1;
    close(fd);
    return plain_guid_by_name(d, buf);
  };
  fake::FullFdTable full;
  libtest::take_syslog();
  hm_workd_pass();
  full.release();
  EXPECT_TRUE(sent_besides_status().empty()) << "no disk reported faulty";
  EXPECT_EQ(dev->mirror->active, 1);
  EXPECT_EQ(dev->primary->state, HMVOL_UP);
  bool said = false;
  for (const auto& l : libtest::take_syslog())
    said |= l.priority % 8 == LOG_ERR && l.text.find("no descriptor was left") != std::string::npos;
  EXPECT_TRUE(said);

  fake::disks["/dev/sdc"].path_state = 1;
  hm_workd_pass();
  EXPECT_EQ(sent_besides_status(), std::vector<int>{HM_NL_CMD_UPDATE_HMDEV}) << "judged again";
}

// A disk whose reads do not come back in time (a LUN while the SCSI layer
// waits out its time-outs) is not judged: neither reported lost to the
// module nor renamed, nor searched for on the other disks; the other
// protection's disks are judged as ever, and the disk once it answers.
TEST_F(WorkdTest, ADiskThatDoesNotAnswerIsNotJudgedUntilItDoes) {
  add_disk("sdd", {fake::sig_guid(0x11112222), 1 << 30, 2, false, 0x11112222});
  add_disk("sde", {"7e5f3d4c-1111-2222-3333-444455556666", 1ull << 31, 2, true, 0});
  struct hmdev* other = add_protection("/dev/sdd", 0x11112222, "/dev/sde", "7e5f3d4c-1111-2222-3333-444455556666");
  hm_workd_pass();
  k.requests.clear();
  for (const char* hung : {"/dev/sdc", "/dev/sdb"}) {
    SCOPED_TRACE(hung);
    fake::disks[hung].not_answering = true;
    fake::disks["/dev/sde"].path_state = 1;  // the other mirror goes meanwhile
    hm_workd_pass();
    EXPECT_EQ(sent_besides_status(), std::vector<int>{HM_NL_CMD_UPDATE_HMDEV}) << "only the other mirror";
    EXPECT_STREQ(other->mirror->name, "/dev/sde?");
    EXPECT_STREQ(dev->primary->name, "/dev/sdb");
    EXPECT_STREQ(dev->mirror->name, "/dev/sdc");
    EXPECT_EQ(dev->primary->state, HMVOL_UP);
    EXPECT_EQ(dev->mirror->state, HMVOL_UP);
    EXPECT_EQ(dev->mirror->active, 1);
    fake::disks[hung].not_answering = false;
    fake::disks["/dev/sde"].path_state = 2;
    k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, true);
    hm_workd_pass();
    k.requests.clear();
  }
  // Answering again, a disk that is down is judged as ever.
  fake::disks["/dev/sdc"].path_state = 1;
  hm_workd_pass();
  EXPECT_EQ(sent_besides_status(), std::vector<int>{HM_NL_CMD_UPDATE_HMDEV});
  EXPECT_STREQ(dev->mirror->name, "/dev/sdc?");
  EXPECT_EQ(dev->mirror->active, 0);
}

// Descriptors run short while the re-find walks the disks: the primary's
// open fails, its clone's succeeds.  A disk that could not be read was not
// counted, so the walk tells nothing: the clone is not taken for the
// primary, nor named for it, and nothing is sent.
TEST_F(WorkdTest, RefindShortOfDescriptorsTakesNoClone) {
  add_disk("sdd", fake::disks["/dev/sdb"]);  // a clone of the primary
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, false, true);
  plain_guid_by_name = g_disk_ops.guid_by_name;
  g_disk_ops.guid_by_name = [](const char* d, char* buf) {
    if (strncmp(d, "/dev/sdb", 8) != 0) return plain_guid_by_name(d, buf);
    hm_fd_shortage_note();  // as the main thread does when the table is full
    return -1;
  };
  hm_workd_pass();
  EXPECT_EQ(k.count(HM_NL_CMD_ADD_PROTECT), 0);
  EXPECT_EQ(std::string(dev->primary->name).find("/dev/sdd"), std::string::npos) << dev->primary->name;

  g_disk_ops.guid_by_name = plain_guid_by_name;
  hm_workd_pass();
  EXPECT_EQ(k.count(HM_NL_CMD_ADD_PROTECT), 0);
  EXPECT_EQ(dev->primary->ambiguous, 1) << "both are seen once descriptors are back";
}

// The module holds no bitmap for a protection whose primary it has open:
// the pass says so at the error level, asks once more (another sender's
// install may have been under way), and otherwise makes the file anew, adds
// the protection again and starts a full copy.
TEST_F(WorkdTest, RefusedBitmapFileIsMadeAgainAndCopiedWhole) {
  const std::string file = "boot/vyrbitmap/hm_5d3f2a10-0000-0000-0000-000000000000.bitmap";
  struct Case {
    const char* what;
    int refusals;             // Add Protection requests that still refuse it
    std::vector<int> sent;    // besides Get Protection Status
    bool made_again;
    std::vector<std::string> said;   // error lines, in order
  } cases[] = {
      {"installed by the Add that was under way", 1, {HM_NL_CMD_ADD_PROTECT}, false, {}},
      {"refused: a fresh file and a full copy", 2,
       {HM_NL_CMD_ADD_PROTECT, HM_NL_CMD_ADD_PROTECT, HM_NL_CMD_INITIALIZE}, true,
       {"refused by the kernel module: /dev/sdb is not protected, nothing reaches its mirror "
        "/dev/sdc",
        "made again: /dev/sdb is protected again and copied whole to /dev/sdc"}},
      {"the fresh file refused too", 3, {HM_NL_CMD_ADD_PROTECT, HM_NL_CMD_ADD_PROTECT}, true,
       {"refused by the kernel module", "made again is refused too: /dev/sdb is not protected"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(file, std::string(100, 'x'));   // cut short, no magic
    k.requests.clear();
    k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, true);
    k.status.bitmap_status = 0;
    k.bitmap_refusals = c.refusals;
    libtest::take_syslog();
    hm_workd_pass();
    EXPECT_EQ(sent_besides_status(), c.sent);
    std::vector<std::string> said;
    for (const auto& l : libtest::take_syslog())
      if (l.priority == LOG_ERR) said.push_back(l.text);
    ASSERT_EQ(said.size(), c.said.size()) << ::testing::PrintToString(said);
    for (size_t i = 0; i < said.size(); i++) {
      EXPECT_NE(said[i].find("bitmap file " + path(file) + " "), std::string::npos) << said[i];
      EXPECT_NE(said[i].find(c.said[i]), std::string::npos) << said[i];
    }
    std::string f = read(file);
    if (c.made_again) {
      ASSERT_EQ(f.size(), 4096u + 256 + 1) << "a primary of 1 GiB";
      EXPECT_EQ(f.substr(0, 4), "bitm");
      EXPECT_EQ(f[40], 0) << "state 0: nothing copied yet";
    } else {
      EXPECT_EQ(f, std::string(100, 'x'));
    }
  }
  // A stopped protection has no bitmap to ask for.
  k.requests.clear();
  k.status = fake::status_with((1ull << HM_INITIALIZE_FINISHED) | (1ull << HM_DEV_STOPPED), true, true);
  k.status.bitmap_status = 0;
  dev->status |= 1ull << HM_DEV_STOPPED;
  hm_workd_pass();
  EXPECT_EQ(k.count(HM_NL_CMD_ADD_PROTECT), 0);
}

TEST_F(WorkdTest, MirrorBackUnderAnotherName) {
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, false);
  fake::Disk d = fake::disks["/dev/sdc"];
  fake::disks.erase("/dev/sdc");
  fake::block_names = {"sdb", "sdd"};
  fake::disks["/dev/sdd"] = d;
  hm_workd_pass();
  EXPECT_STREQ(dev->mirror->name, "/dev/sdd");
  EXPECT_EQ(sent_besides_status(), std::vector<int>{HM_NL_CMD_ADD_PROTECT});
  EXPECT_NE(read("boot/hmdevs.reg").find("/dev/sdd? volume_id_{6c3f"), std::string::npos);
}

// The re-find takes a whole disk whose identity is the volume's, whole, and
// only when no other disk carries the same signature: a partition holding an
// image of the primary's sector 0, a clone of the primary, or a GUID that
// only begins the same, is never taken for the disk and nothing is sent.
TEST_F(WorkdTest, RefindTakesOnlyTheOneWholeDisk) {
  const std::string pguid = fake::sig_guid(0x5d3f2a10);
  fake::Disk primary = fake::disks["/dev/sdb"];
  fake::Disk part = primary;
  part.partition = true;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, fake::Disk>> disks;  // in sysfs order
    const char* name;     // the primary's name afterwards
    const char* word;     // its status word, when it is the daemon's own
    int adds;             // Add Protection requests sent
  } cases[] = {
      {"renamed, alone", {{"sdd", primary}}, "/dev/sdd", nullptr, 1},
      {"a partition with its sector 0", {{"sda1", part}}, "/dev/sdb?", nullptr, 0},
      // The module's view of the member marks the name; the name stays.
      {"a clone sorting first", {{"sda", primary}, {"sdf", primary}}, "/dev/sdb?", "Ambiguous", 0},
      {"a clone sorting last", {{"sdd", primary}, {"sdz", primary}}, "/dev/sdb?", "Ambiguous", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::disks.clear();
    fake::block_names.clear();
    for (const auto& d : c.disks) add_disk(d.first, d.second);
    add_disk("sdc", {kMirrorGuid, 1ull << 31, 2, true, 0});
    hmvol_set_name(dev->primary, "/dev/sdb");
    dev->primary->state = HMVOL_DOWN;
    dev->primary->ambiguous = 0;
    k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, false, true);
    k.requests.clear();
    libtest::take_syslog();
    hm_workd_pass();
    EXPECT_STREQ(dev->primary->name, c.name);
    EXPECT_EQ(k.count(HM_NL_CMD_ADD_PROTECT), c.adds);
    EXPECT_EQ(k.count(HM_NL_CMD_UPDATE_HMDEV), 0);
    if (!c.word) continue;
    unsigned char out[1024];
    int len = 0;
    ASSERT_EQ(hm_get_status(dev, out, sizeof(out), &len), 0);
    std::string report(reinterpret_cast<char*>(out), len);
    std::string primary_part = report.substr(report.find("Primary:"), report.find("Mirror:") - report.find("Primary:"));
    EXPECT_NE(primary_part.find(std::string("Volume Status:\t\t") + c.word + "\n"), std::string::npos) << report;
    {
      int said = 0;
      for (const auto& l : libtest::take_syslog())
        if (l.priority == LOG_ERR && l.text.find("is on /dev/" + c.disks[0].first + " and on /dev/" +
                                                 c.disks[1].first) != std::string::npos)
          said++;
      EXPECT_EQ(said, 1) << "the disks are named at the error level";
      hm_workd_pass();
      EXPECT_EQ(k.count(HM_NL_CMD_ADD_PROTECT), 0) << "it keeps waiting";
    }
  }
  // The clone is signed anew: the primary is the one disk that carries it.
  fake::disks["/dev/sdz"].signature = 0x1234;
  fake::disks["/dev/sdz"].guid = fake::sig_guid(0x1234);
  hm_workd_pass();
  EXPECT_STREQ(dev->primary->name, "/dev/sdd");
  EXPECT_EQ(dev->primary->ambiguous, 0);
  EXPECT_EQ(k.count(HM_NL_CMD_ADD_PROTECT), 1);

  // A mirror known by a GUID text that only begins a disk's identity.
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, false);
  hmvol_set_name(dev->mirror, "/dev/sdx");
  strcpy(dev->mirror->guid, "5d3f2a10");
  dev->mirror->state = HMVOL_DOWN;
  k.requests.clear();
  hm_workd_pass();
  EXPECT_STREQ(dev->mirror->name, "/dev/sdx?");
  EXPECT_EQ(k.count(HM_NL_CMD_ADD_PROTECT), 0);
}

// While the primary's signature is on two disks, the module may still hold
// the protection on the primary it opened before; when its mirror comes
// back, the pass sends nothing, for an Add would hand the module a primary
// under a name that no longer says which disk it is.
TEST_F(WorkdTest, MirrorBackWhileThePrimaryIsAmbiguousSendsNothing) {
  add_disk("sdd", fake::disks["/dev/sdb"]);  // a clone of the primary
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, false, true);
  hm_workd_pass();  // the primary is looked for, and is on two disks
  ASSERT_EQ(dev->primary->ambiguous, 1);
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, false);
  k.requests.clear();
  hm_workd_pass();  // the module holds the primary; the mirror is back
  EXPECT_EQ(dev->mirror->state, HMVOL_UP);
  EXPECT_EQ(k.count(HM_NL_CMD_ADD_PROTECT), 0);
  EXPECT_EQ(dev->primary->ambiguous, 1);
}

// Identity reads by device path, for a pass's cost in disk reads.
std::map<std::string, int> identity_reads;
int counted_guid_by_name(const char* dev, char* buf) {
  identity_reads[dev]++;
  return plain_guid_by_name(dev, buf);
}

// Every running primary is checked for a clone each pass, and each check is
// a search of every disk: one walk of the disks serves the whole pass, so a
// disk is read a few times at most whatever the number of protections (it
// was once per protection, and a host of 127 protections took minutes).
TEST_F(WorkdTest, OnePassReadsEachDiskOnce) {
  const int kProtections = 8, kSpares = 6;
  for (int i = 1; i < kProtections; i++) {
    uint32_t sig = 0x7a000000u + i;
    std::string mguid = "6c3f1b2a-1111-2222-3333-0000000000" + std::to_string(10 + i);
    add_disk("pd" + std::to_string(i), {fake::sig_guid(sig), 1 << 30, 2, false, sig});
    add_disk("md" + std::to_string(i), {mguid, 1ull << 31, 2, true, 0});
    add_protection("/dev/pd" + std::to_string(i), sig, "/dev/md" + std::to_string(i), mguid);
  }
  for (int i = 0; i < kSpares; i++)
    add_disk("sp" + std::to_string(i), {fake::sig_guid(0x3b000000u + i), 1 << 30, 2, false, 0x3b000000u + i});
  hm_workd_pass();  // every protection UP
  plain_guid_by_name = g_disk_ops.guid_by_name;
  g_disk_ops.guid_by_name = counted_guid_by_name;
  for (int pass = 1; pass <= 2; pass++) {
    SCOPED_TRACE(pass);
    identity_reads.clear();
    hm_workd_pass();
    for (int i = 0; i < kSpares; i++) EXPECT_EQ(identity_reads["/dev/sp" + std::to_string(i)], 1) << i;
    for (const auto& r : identity_reads) EXPECT_LE(r.second, 3) << r.first;
  }
  g_disk_ops.guid_by_name = plain_guid_by_name;
  for (struct hmdev* d = hmdev_next(nullptr); d;) {
    EXPECT_EQ(d->primary->state, HMVOL_UP) << d->primary->name;
    EXPECT_EQ(d->primary->ambiguous, 0) << d->primary->name;
    struct hmdev* next = hmdev_next(d);
    hmdev_put(d);
    d = next;
  }
  EXPECT_TRUE(sent_besides_status().empty());
}

// Protections whose disks changed in different ways are judged in one pass,
// each from the same walk, as each was judged alone by its own.
TEST_F(WorkdTest, OnePassJudgesEachProtectionByItsOwnDisks) {
  struct Case {
    const char* what;
    std::vector<std::string> carriers;  // disks with the primary's signature now
    const char* name;                   // the primary's name after the pass
    int ambiguous;
    const char* pinned;
    int state;
  } cases[] = {
      {"still alone", {"pa"}, "/dev/pa", 0, "", HMVOL_UP},
      {"a clone beside the running primary", {"pb", "xb"}, "/dev/pb", 1, "/dev/pb", HMVOL_UP},
      {"moved to another path", {"yc"}, "/dev/yc", 0, "", HMVOL_DOWN},
      {"gone", {}, "/dev/pd?", 0, "", HMVOL_DOWN},
      {"gone, with two carriers left", {"xe", "ye"}, "/dev/pe", 1, "", HMVOL_UP},
  };
  std::vector<struct hmdev*> devs;
  for (int i = 0; i < static_cast<int>(std::size(cases)); i++) {
    uint32_t sig = 0x7b000000u + i;
    std::string letter(1, static_cast<char>('a' + i));
    std::string mguid = "6c3f1b2a-1111-2222-3333-0000000000" + std::to_string(20 + i);
    add_disk("p" + letter, {fake::sig_guid(sig), 1 << 30, 2, false, sig});
    add_disk("m" + letter, {mguid, 1ull << 31, 2, true, 0});
    devs.push_back(add_protection("/dev/p" + letter, sig, "/dev/m" + letter, mguid));
  }
  hm_workd_pass();  // every protection UP, alone
  int i = 0;
  for (const Case& c : cases) {
    std::string own = "p" + std::string(1, static_cast<char>('a' + i++));
    fake::Disk d = fake::disks["/dev/" + own];
    fake::disks.erase("/dev/" + own);  // sysfs still lists it: a name gone stale
    for (const auto& name : c.carriers) {
      if (name == own)
        fake::disks["/dev/" + own] = d;
      else
        add_disk(name, d);
    }
  }
  hm_workd_pass();
  i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct hmvol* p = devs[i++]->primary;
    EXPECT_STREQ(p->name, c.name);
    EXPECT_EQ(p->ambiguous, c.ambiguous);
    EXPECT_STREQ(p->pinned, c.pinned);
    EXPECT_EQ(p->state, c.state);
  }
}

// A carrier signed anew after the pass's walk is read again before it is
// taken for the volume or pins it: the walk is made again, not believed.
TEST_F(WorkdTest, CarrierChangedSinceThePassWalkIsReadAgain) {
  add_disk("sdd", fake::disks["/dev/sdb"]);  // a clone of the primary
  struct hm_disk_snapshot* s = hm_disk_snapshot_begin();
  char found[HM_NAME_LEN], other[HM_NAME_LEN];
  ASSERT_EQ(hm_find_disks(dev->primary->guid, HMVOL_ID_SIGNATURE, found, other), 2);
  fake::disks["/dev/sdd"].signature = 0x1234;
  fake::disks["/dev/sdd"].guid = fake::sig_guid(0x1234);
  EXPECT_EQ(hmvol_alone(dev->primary, "/dev/sdb"), 1);
  EXPECT_EQ(dev->primary->ambiguous, 0);
  add_disk("sde", fake::disks["/dev/sdb"]);  // a clone after the walk made again
  fake::disks.erase("/dev/sdb");
  EXPECT_EQ(hm_find_disks(dev->primary->guid, HMVOL_ID_SIGNATURE, found, nullptr), 1);
  EXPECT_STREQ(found, "/dev/sde");
  hm_disk_snapshot_end(s);
}

TEST_F(WorkdTest, PrimaryBackWhileMirrorDown) {
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, false, false);
  fake::disks["/dev/sdc"].path_state = 1;
  hm_workd_pass();
  std::vector<int> sent = sent_besides_status();
  ASSERT_EQ(sent, std::vector<int>{HM_NL_CMD_ADD_PROTECT}) << "the primary came back";
}

// The module had the primary out, so writes may have reached it unhooked:
// its return is followed by a full copy once a mirror is there to take it,
// and until then the status does not say the copy finished.
// The mirror is back and the pass's Add outlasts the wait for its answer:
// it may still be carried out.  Until the module answers, the pass sends
// nothing for the protection and a cancel is refused for now; once the Add
// is answered the cancel's Stop goes out, so no late Add brings back what
// the cancel ended.
TEST_F(WorkdTest, APassAddAnsweredLateIsKnownBeforeACancelStops) {
  fake::disks["/dev/sdc"].path_state = 1;
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, false);
  hm_workd_pass();  // the mirror is DOWN
  fake::disks["/dev/sdc"].path_state = 2;
  k.late_cmd = HM_NL_CMD_ADD_PROTECT;
  k.requests.clear();
  hm_workd_pass();
  k.late_cmd = -1;
  ASSERT_EQ(k.commands(), (std::vector<int>{HM_NL_CMD_GET_STATUS, HM_NL_CMD_ADD_PROTECT}));
  ASSERT_EQ(k.waiting_late(), 1);

  k.requests.clear();
  hm_workd_pass();
  EXPECT_TRUE(k.commands().empty()) << "nothing is sent while the Add's answer is awaited";
  unsigned char out[1024];
  int len = 0;
  ASSERT_EQ(hm_get_status(dev, out, sizeof(out), &len), 0);
  EXPECT_NE(std::string(reinterpret_cast<char*>(out), len).find("Run Status: \tUnknown"), std::string::npos);
  std::string conf = read("conf/hmdev.conf");
  hmdev_get(dev);
  EXPECT_EQ(disk_unprotect(dev), -UN_RET_TRY_AGAIN);
  EXPECT_EQ(k.count(HM_NL_CMD_STOP_PROTECT), 0);
  EXPECT_EQ(registered(), 1);
  EXPECT_EQ(read("conf/hmdev.conf"), conf);

  k.answer_late(0);
  EXPECT_EQ(disk_unprotect(dev), 0);
  hmdev_put(dev);
  dev = nullptr;
  EXPECT_EQ(sent_besides_status(), std::vector<int>{HM_NL_CMD_STOP_PROTECT});
  EXPECT_EQ(registered(), 0);
}

// The module answers a status of a protection in the files that it no longer
// holds it (a Stop that landed late, a module that let go of it): the writes
// since reached the primary alone, uncounted.  Said at the error level, its
// bitmap file is made anew (so that a crash cannot bring it back as in sync
// either), and it is added again and copied whole.
TEST_F(WorkdTest, AProtectionTheModuleDroppedIsAddedAgainAndCopiedWhole) {
  const std::string file = "boot/vyrbitmap/hm_5d3f2a10-0000-0000-0000-000000000000.bitmap";
  write(file, std::string(100, 'x'));
  k.retcode[HM_NL_CMD_GET_STATUS] = HM_NL_RET_ENOENT;
  libtest::take_syslog();
  hm_workd_pass();
  EXPECT_EQ(sent_besides_status(), (std::vector<int>{HM_NL_CMD_ADD_PROTECT, HM_NL_CMD_INITIALIZE}));
  std::vector<std::string> said;
  for (const auto& l : libtest::take_syslog())
    if (l.priority == LOG_ERR && l.text.find("no longer holds it") != std::string::npos) said.push_back(l.text);
  EXPECT_EQ(said.size(), 1u);
  std::string f = read(file);
  ASSERT_EQ(f.size(), 4096u + 256 + 1) << "made anew for a primary of 1 GiB";
  EXPECT_EQ(f[40], 0) << "state 0: nothing copied yet";

  k.retcode.clear();
  k.requests.clear();
  hm_workd_pass();
  EXPECT_TRUE(sent_besides_status().empty()) << "added and copied once";
}

TEST_F(WorkdTest, PrimaryBackAfterItWasOutIsCopiedWhole) {
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, false, false);
  fake::disks["/dev/sdc"].path_state = 1;
  hm_workd_pass();
  EXPECT_EQ(sent_besides_status(), std::vector<int>{HM_NL_CMD_ADD_PROTECT}) << "no mirror yet";
  unsigned char out[1024];
  int len = 0;
  ASSERT_EQ(hm_get_status(dev, out, sizeof(out), &len), 0);
  EXPECT_NE(std::string(reinterpret_cast<char*>(out), len).find("Sync Status:\tUnSync\n"), std::string::npos);

  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, false);
  fake::disks["/dev/sdc"].path_state = 2;
  k.requests.clear();
  hm_workd_pass();
  EXPECT_EQ(sent_besides_status(), (std::vector<int>{HM_NL_CMD_ADD_PROTECT, HM_NL_CMD_INITIALIZE}));
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, true);
  k.requests.clear();
  hm_workd_pass();
  EXPECT_EQ(sent_besides_status(), std::vector<int>{}) << "copied once";
}

// A kernel status that says the bitmap failed a page write: the full copy
// is written down at once and said at the error level, once; no Initialize
// goes out while that bitmap is still installed (it would fail after marking
// every chunk again, restarting the copy at every pass), and the status
// never says finished.  Once the module holds a bitmap that can be written
// (its next load), the copy starts and the record goes.  A daemon started
// meanwhile finds the record.
TEST_F(WorkdTest, FailedBitmapOwesAFullCopyUntilItRanOnAGoodOne) {
  auto sync_word = [&] {
    unsigned char out[1024];
    int len = 0;
    EXPECT_EQ(hm_get_status(dev, out, sizeof(out), &len), 0);
    std::string s(reinterpret_cast<char*>(out), len);
    size_t at = s.find("Sync Status:\t");
    return at == std::string::npos ? s : s.substr(at + 13, s.find('\n', at) - at - 13);
  };
  libtest::take_syslog();
  ASSERT_EQ(hm_owed_copy_recorded(dev->uuid), 0);
  k.status = fake::status_with((1ull << HM_INITIALIZE_FINISHED) | (1ull << HM_BITMAP_WRITE_ERR), true, true);
  ASSERT_EQ(hm_nl_get_status(dev), 0);
  EXPECT_EQ(hm_owed_copy_recorded(dev->uuid), 1) << "written down by the status read itself";
  for (int pass = 0; pass < 2; pass++) {
    hm_workd_pass();
    EXPECT_EQ(k.count(HM_NL_CMD_INITIALIZE), 0) << "not on the failing bitmap";
    EXPECT_EQ(sync_word(), "UnSync");
  }
  int said = 0;
  for (const auto& l : libtest::take_syslog())
    if (l.text.find("bitmap failed a page write") != std::string::npos) said += (l.priority & 7) == LOG_ERR;
  EXPECT_EQ(said, 1);

  // A daemon that starts now (the module still holds the failing bitmap).
  __atomic_store_n(&dev->copy_owed, 0, __ATOMIC_RELAXED);
  hm_owed_copy_load();
  EXPECT_EQ(__atomic_load_n(&dev->copy_owed, __ATOMIC_RELAXED), 1);

  // The module loaded anew: its bitmap is good.
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, true);
  k.requests.clear();
  hm_workd_pass();
  EXPECT_EQ(sent_besides_status(), std::vector<int>{HM_NL_CMD_INITIALIZE});
  EXPECT_EQ(hm_owed_copy_recorded(dev->uuid), 0);
  k.requests.clear();
  hm_workd_pass();
  EXPECT_EQ(sent_besides_status(), std::vector<int>{}) << "copied once";
  EXPECT_EQ(sync_word(), "Sync Finished");
}

// A record of an owed copy that cannot be removed (a directory in its place)
// once the copy started: the copy is not started again at every pass (each
// Initialize marks every chunk anew, so it would never end), the record is
// not taken as gone (a daemon started meanwhile owes the copy), and its
// removal is tried again until it works.
TEST_F(WorkdTest, OwedCopyRecordThatCannotBeRemovedStartsTheCopyOnce) {
  const std::string record = path("conf/hm_" + std::string(dev->uuid) + ".fullcopy");
  ASSERT_EQ(mkdir(record.c_str(), 0755), 0);
  ASSERT_EQ(hm_owed_copy_recorded(dev->uuid), 1);
  ASSERT_NE(hm_owed_copy_forget(dev->uuid), 0);
  hm_owed_copy_load();
  ASSERT_EQ(__atomic_load_n(&dev->copy_owed, __ATOMIC_RELAXED), 1);
  libtest::take_syslog();
  hm_workd_pass();
  EXPECT_EQ(sent_besides_status(), std::vector<int>{HM_NL_CMD_INITIALIZE});
  int said = 0;
  for (const auto& l : libtest::take_syslog())
    said += (l.priority & 7) == LOG_ERR && l.text.find("cannot be removed") != std::string::npos;
  EXPECT_EQ(said, 1);

  k.status = fake::status_with(1ull << HM_INITIALIZE_ON, true, true);  // the copy runs
  for (int pass = 0; pass < 2; pass++) {
    k.requests.clear();
    hm_workd_pass();
    EXPECT_EQ(sent_besides_status(), std::vector<int>{}) << "pass " << pass;
  }
  EXPECT_EQ(hm_owed_copy_recorded(dev->uuid), 1);

  ASSERT_EQ(rmdir(record.c_str()), 0);
  ASSERT_EQ(hm_owed_copy_record(dev->uuid), 0);
  hm_workd_pass();
  EXPECT_EQ(hm_owed_copy_recorded(dev->uuid), 0) << "removed at a later pass";
  EXPECT_EQ(k.count(HM_NL_CMD_INITIALIZE), 0);
}

// The primary back in the module by another's Add (volreadd on the disk's
// return): the pass sends no Add, but the copy it is owed.
TEST_F(WorkdTest, PrimaryBackByAnotherAddIsCopiedWhole) {
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, false, true);
  fake::disks["/dev/sdb"].path_state = 1;
  hm_workd_pass();
  EXPECT_EQ(k.count(HM_NL_CMD_INITIALIZE), 0);
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, true);
  fake::disks["/dev/sdb"].path_state = 2;
  k.requests.clear();
  hm_workd_pass();
  EXPECT_EQ(sent_besides_status(), std::vector<int>{HM_NL_CMD_INITIALIZE});
}

TEST_F(WorkdTest, StandbyIsRecordedAndSendsNothing) {
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, false);
  fake::disks["/dev/sdc"].path_state = 3;
  hm_workd_pass();
  EXPECT_EQ(dev->mirror->state, HMVOL_STANDBY);
  EXPECT_TRUE(sent_besides_status().empty());
}

TEST_F(WorkdTest, DeadMirrorIsDeletedOnlyWhenAsked) {
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, false);
  fake::disks["/dev/sdc"].path_state = 1;
  system(("mkdir -p " + path("sys/class/block/sdc/device")).c_str());
  write("sys/class/block/sdc/device/delete", "");
  hm_workd_pass();  // no option: left alone
  hm_workd_pass();
  EXPECT_EQ(read("sys/class/block/sdc/device/delete"), "");
  system(("rm -rf " + path("sys/class")).c_str());
  snprintf(g_auto_del_faulty_mirror_disk, sizeof(g_auto_del_faulty_mirror_disk),
           "auto_del_faulty_mirror_disk = yes\n");
  // The device file is still there, its identity cannot be read.
  system(("mkdir -p " + path("sys/block/sdc/device")).c_str());
  write("sys/block/sdc/device/delete", "");
  hm_workd_pass();
  EXPECT_EQ(read("sys/block/sdc/device/delete"), "1");
  write("sys/block/sdc/device/delete", "");
  fake::disks["/dev/sdc"].path_state = 2;  // it answers again: left alone
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, false);
  dev->mirror->state = HMVOL_DOWN;
  hm_workd_pass();
  EXPECT_EQ(read("sys/block/sdc/device/delete"), "");

  // The mirror vanished and another disk took its name: whatever it is, a
  // disk that is not the mirror is never deleted.
  struct Case {
    const char* what;
    fake::Disk disk;
  } others[] = {
      {"a plain disk without identity", {"", 1 << 30, 1, false, 0}},
      {"another storage LUN", {"7c3f1b2a-1111-2222-3333-444455556666", 1ull << 31, 1, true, 0}},
      {"a LUN that answers nothing", {"", 1ull << 31, 1, false, 0}},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.what);
    fake::disks["/dev/sdc"] = c.disk;
    k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, false);
    dev->mirror->state = HMVOL_DOWN;
    hm_workd_pass();
    EXPECT_EQ(dev->mirror->state, HMVOL_DOWN);
    EXPECT_EQ(read("sys/block/sdc/device/delete"), "");
  }
}

TEST_F(WorkdTest, StoppedProtectionIsRemovedOnce) {
  add_disk("sdd", {fake::sig_guid(0x77), 1 << 30, 2, false, 0x77});
  add_disk("sde", {"7c3f1b2a-1111-2222-3333-444455556666", 1ull << 31, 2, true, 0});
  struct hmdev* second = add_protection("/dev/sdd", 0x77, "/dev/sde", "7c3f1b2a-1111-2222-3333-444455556666");
  hmdev_get(second);  // a handler still holds it
  dev->status |= 1ull << HM_DEV_STOPPED;
  g_kern_task_retry_us = 50000;
  {
    std::lock_guard<std::mutex> l(k.mu);
    k.retcode[HM_NL_CMD_DEL_PROTECT] = 16;  // busy at first
  }
  hm_workd_pass();
  hm_workd_pass();  // the task is still pending: no second one
  EXPECT_TRUE(testsupport::eventually([&] { return k.count(HM_NL_CMD_DEL_PROTECT) != 0; },
                                      std::chrono::seconds(5), std::chrono::milliseconds(5)));
  {
    std::lock_guard<std::mutex> l(k.mu);
    k.retcode.clear();
  }
  EXPECT_TRUE(testsupport::eventually([] { return registered() != 2 && fake::script_count() != 0; },
                                      std::chrono::seconds(5), std::chrono::milliseconds(10)));
  ASSERT_TRUE(fake::drain(kernel)) << "no task is left to run";
  EXPECT_EQ(registered(), 1);
  EXPECT_EQ(list_first_entry(&hmdev_registry.hmdev_list, struct hmdev, list), second);
  EXPECT_EQ(fake::script_count(), 1u) << "rewrite after the removal runs the boot script";
  EXPECT_EQ(read("boot/hmdevs.reg").find("5d3f2a10"), std::string::npos);
  // A late status read of the removed record must not remove anything again.
  hmdev_put(second);
}

TEST_F(WorkdTest, ProtectionsAfterAStoppedOneWaitAPass) {
  add_disk("sdd", {fake::sig_guid(0x77), 1 << 30, 2, false, 0x77});
  add_disk("sde", {"7c3f1b2a-1111-2222-3333-444455556666", 1ull << 31, 2, true, 0});
  add_protection("/dev/sdd", 0x77, "/dev/sde", "7c3f1b2a-1111-2222-3333-444455556666");
  dev->status |= 1ull << HM_DEV_STOPPED;
  {
    std::lock_guard<std::mutex> l(k.mu);
    k.retcode[HM_NL_CMD_DEL_PROTECT] = 16;
  }
  g_kern_task_max_attempts = 3;
  hm_workd_pass();
  EXPECT_EQ(k.count(HM_NL_CMD_GET_STATUS), 1) << "the walk ended at the stopped one";
  EXPECT_TRUE(testsupport::eventually([&] { return k.count(HM_NL_CMD_DEL_PROTECT) >= 3; },
                                      std::chrono::seconds(5), std::chrono::milliseconds(10)));
  ASSERT_TRUE(fake::drain(kernel)) << "no attempt is left to run";
  EXPECT_EQ(k.count(HM_NL_CMD_DEL_PROTECT), 3) << "a refused task is dropped after its attempts";
  EXPECT_EQ(registered(), 2);
  g_kern_task_max_attempts = 10;
}

// The status fields a kernel status writes are read and written by the
// status pass, the file writer and the handlers on their own threads, always
// under the protection's status lock (the thread-sanitizer build is the
// judge here; bounded in count).
TEST_F(WorkdTest, StatusFieldsAreSharedUnderTheirLock) {
  hm_nl_status_t up = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, true);
  hm_nl_status_t mirror_down = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, false);
  const int kRounds = 200;
  std::atomic<bool> done{false};
  std::thread kernel_status([&] {
    for (int i = 0; !done; i++) hm_nl_apply_status(dev, i % 2 ? &mirror_down : &up);
  });
  std::thread handlers([&] {
    for (int i = 0; i < kRounds; i++) {
      hmdev_volumes_check(dev);
      hm_nl_update_hmdev(dev, 1);
      hm_set_conf_dirty(0);
      write_hmdevs_to_conf();
    }
  });
  for (int i = 0; i < kRounds / 10; i++) hm_workd_pass();
  handlers.join();
  done = true;
  kernel_status.join();
  EXPECT_EQ(registered(), 1);
}

}  // namespace
