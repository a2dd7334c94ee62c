// A free data disk of a managed host that stops answering (a LUN whose
// path is gone while the SCSI layer waits out its time-outs; here
// `simctl disk delay`): qorcd's heartbeats keep their interval, the client
// information and the protection of two other disks are answered in their
// usual time, also by a working process that starts while the disk hangs,
// and once the disk answers again it is reported as it was, its signature
// untouched.
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "qor_server.h"
#include "simhost.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::eventually;
using testsupport::ExecResult;
using testsupport::QorArrival;
using testsupport::QorConf;
using testsupport::QorReply;
using testsupport::QorServer;
using testsupport::SimHost;

constexpr uint32_t kAddBackup = 4;
constexpr uint32_t kGetClientInfo = 6;
constexpr uint32_t kHeartbeat = 32;
constexpr uint16_t kPort = 7340;
constexpr uint16_t kServerPort = 7341;
const char kMirctl[] = "/usr/local/zelmir/bin/mirctl";

// The primaries and the held disk, by the signatures written into their
// images; the mirrors by their GUIDs.
constexpr uint32_t kSigB = 0x5eed1b0b;
constexpr uint32_t kSigD = 0x5eed1d0d;
constexpr uint32_t kSigF = 0x5eed1f0f;
const std::string kSrcB = "5eed1b0b-0000-0000-0000-000000000000";  // sdb
const std::string kSrcD = "5eed1d0d-0000-0000-0000-000000000000";  // sdd
const std::string kHeld = "5eed1f0f-0000-0000-0000-000000000000";  // sdf
const std::string kLunC = "6a2d0000-aaaa-4aaa-8aaa-00000000000c";  // sdc
const std::string kLunE = "6b2d0000-bbbb-4bbb-8bbb-00000000000e";  // sde

// What a request to qorcd may take while the disk hangs.
constexpr auto kAnswerLimit = std::chrono::seconds(30);

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string add_doc(const std::string& src, const std::string& mirror) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Tidewell><BackupList><Backup SrcGUID=\"" +
         src + "\" ZelGUID=\"zel_{" + mirror +
         "}\"/></BackupList><Schedule StartTime=\"0\" IntervalSeconds=\"0\" Source=\"zel_{disk}\" "
         "SourceType=\"0\"/></Tidewell>\n";
}

// The Disk element of a report that names the disk, or "".
std::string disk_element(const std::string& report, const std::string& name) {
  size_t at = report.find("<Disk Name=\"" + name + "\"");
  if (at == std::string::npos) return "";
  return report.substr(at, report.find('>', at) - at);
}

void sign(const SimHost& h, const std::string& disk, uint32_t sig) {
  int fd = open(h.image(disk).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(sizeof(sig)), pwrite(fd, &sig, sizeof(sig), 440));
  close(fd);
}

class DiskHang : public ::testing::Test {
 protected:
  DiskHang()
      : h_({"--disk", "sdb:16M", "--lun", "sdc:16M:" + kLunC, "--disk", "sdd:16M", "--lun",
            "sde:16M:" + kLunE, "--disk", "sdf:8M"},
           false) {}

  void SetUp() override {
    sign(h_, "sdb", kSigB);
    sign(h_, "sdd", kSigD);
    sign(h_, "sdf", kSigF);
    h_.start();
    srv_ = std::make_unique<QorServer>(h_.dir());
    ASSERT_TRUE(h_.start_zelmird());
    srv_->listen(kServerPort);
  }

  void TearDown() override {
    // The disk answers again, whatever the test got to, so the host stops.
    h_.simctl({"disk", "delay", "sdf", "off"});
    if (srv_ == nullptr) return;
    srv_->stop_qorcd();
    for (const char* dev : {"/dev/sdb", "/dev/sdd"}) h_.exec({kMirctl, "disk", "unprotect", dev});
  }

  QorConf managed() const {
    QorConf c;
    c.client_guid = "c12e0000-0000-4000-8000-0000000000c2";
    c.client_port = kPort;
    c.server_port = kServerPort;
    c.has_manager = true;
    c.manager_guid = "ma0000bb-0000-4000-8000-000000000002";
    c.manager_ips = {"127.0.0.1"};
    return c;
  }

  std::string syslog() const { return h_.read_file("/var/log/messages"); }
  bool logged(const std::string& text, size_t times = 1) const {
    return eventually([&] { return count(syslog(), text) >= times; });
  }
  std::string settled() {
    std::string log = h_.settled_syslog();
    EXPECT_NE("", log);
    return log;
  }

  std::vector<Clock::time_point> heartbeats() const {
    std::vector<Clock::time_point> out;
    for (const QorArrival& a : srv_->arrivals())
      if (a.head.cmd == kHeartbeat) out.push_back(a.at);
    return out;
  }
  // The longest time without a heartbeat from `from` to now.
  double longest_gap(Clock::time_point from) const {
    Clock::time_point last = from;
    double gap = 0;
    for (Clock::time_point t : heartbeats()) {
      if (t < from) continue;
      gap = std::max(gap, seconds(t - last));
      last = t;
    }
    return std::max(gap, seconds(Clock::now() - last));
  }

  // A request, timed.
  QorReply timed(uint32_t cmd, const std::string& doc, double* took) {
    const Clock::time_point start = Clock::now();
    QorReply r = srv_->request(kPort, cmd, doc, 5);
    *took = seconds(Clock::now() - start);
    return r;
  }

  // The disk does not answer: qorcd's read of it has been given up and has
  // not come back.
  void expect_still_held(const char* when) {
    const std::string log = settled();
    EXPECT_LT(0u, count(log, "Disk /dev/sdf has not answered within")) << when;
    EXPECT_EQ(0u, count(log, "Disk /dev/sdf answered after")) << when;
  }

  // The client information while the disk hangs: in time, every disk but
  // the held one with its identity, and the held one left out, not shown
  // with another.
  void expect_client_info(const char* when) {
    SCOPED_TRACE(when);
    double took = 0;
    QorReply r = timed(kGetClientInfo, "", &took);
    std::printf("GET_CLIENT_INFO %s: %.1f s\n", when, took);
    ASSERT_TRUE(r.replied) << "no answer in " << took << " s\n" << syslog();
    EXPECT_LT(took, seconds(kAnswerLimit));
    EXPECT_EQ(0, r.head.status);
    EXPECT_NE(std::string::npos, disk_element(r.body, "sdb").find("Guid=\"" + kSrcB + "\"")) << r.body;
    EXPECT_EQ("", disk_element(r.body, "sdf")) << r.body;
    EXPECT_EQ(std::string::npos, r.body.find(kHeld)) << r.body;
    expect_still_held(when);
  }

  // A protection of a healthy pair while the disk hangs: in time, and made.
  void expect_protected(const std::string& src, const std::string& mirror, const char* dev,
                        const char* when) {
    SCOPED_TRACE(when);
    double took = 0;
    QorReply r = timed(kAddBackup, add_doc(src, mirror), &took);
    std::printf("ADD_BACKUP %s: %.1f s\n", when, took);
    ASSERT_TRUE(r.replied) << "no answer in " << took << " s\n" << syslog();
    EXPECT_LT(took, seconds(kAnswerLimit));
    EXPECT_EQ(0, r.head.status) << r.body << syslog();
    EXPECT_NE(std::string::npos, h_.exec({kMirctl, "disk", "stat", dev}).out.find(mirror));
    expect_still_held(when);
  }

  uint32_t signature_of(const std::string& disk) const {
    uint32_t sig = 0;
    int fd = open(h_.image(disk).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(sizeof(sig)), pread(fd, &sig, sizeof(sig), 440));
    close(fd);
    return sig;
  }

  // Kills qorcd's working process (the supervisor's one child) and waits
  // until the supervisor has started another.
  void kill_worker() {
    ExecResult r = h_.exec({"sh", "-c",
                            "set -- $(ps -o pid= --ppid \"$(cat /var/run/qorcd.pid)\"); "
                            "[ $# -eq 1 ] && kill -9 \"$1\""});
    ASSERT_EQ(0, r.status) << "one working process: " << r.out;
    ASSERT_TRUE(logged("Try to restart working process.")) << syslog();
  }

  // qorcd managed and beating, the held disk known by its signature; then
  // every request to the disk waits until the test lets it go.
  void start_and_hold() {
    srv_->write_conf(managed());
    std::string why;
    ASSERT_TRUE(srv_->start_qorcd(kPort, {"-d"}, &why)) << why << "\n" << syslog();
    ASSERT_TRUE(eventually([&] { return heartbeats().size() >= 2; })) << syslog();
    QorReply r = srv_->request(kPort, kGetClientInfo, "", 5);
    ASSERT_EQ(0, r.head.status);
    ASSERT_NE(std::string::npos, disk_element(r.body, "sdf").find("Guid=\"" + kHeld + "\"")) << r.body;
    ExecResult held = h_.simctl({"disk", "delay", "sdf", "-1"});
    ASSERT_EQ(0, held.status) << held.out;
  }

  // The disk answers again and is reported by the signature it always had,
  // which nothing wrote over.
  void release_and_converge() {
    ASSERT_EQ(0, h_.simctl({"disk", "delay", "sdf", "off"}).status);
    ASSERT_TRUE(logged("Disk /dev/sdf answered after")) << syslog();
    QorReply r;
    EXPECT_TRUE(eventually([&] {
      r = srv_->request(kPort, kGetClientInfo, "", 5);
      return disk_element(r.body, "sdf").find("Guid=\"" + kHeld + "\"") != std::string::npos;
    })) << r.body;
    EXPECT_EQ(kSigF, signature_of("sdf"));
  }

  SimHost h_;
  std::unique_ptr<QorServer> srv_;
};

TEST_F(DiskHang, HeartbeatsAndClientInformationGoOnAlsoInAWorkerStartedDuringTheHold) {
  ASSERT_NO_FATAL_FAILURE(start_and_hold());
  const Clock::time_point hold = Clock::now();
  expect_client_info("at the start of the hold");
  // Heartbeats keep their interval: the scans they wake read the disk too.
  const size_t seen = heartbeats().size();
  ASSERT_TRUE(eventually([&] { return heartbeats().size() >= seen + 3; })) << syslog();
  const double gap = longest_gap(hold);
  std::printf("longest heartbeat gap during the hold: %.1f s\n", gap);
  EXPECT_LT(gap, 10.0);
  expect_still_held("after the heartbeats");

  // A working process that starts while the disk hangs listens, beats and
  // answers in its usual time.
  const Clock::time_point killed = Clock::now();
  ASSERT_NO_FATAL_FAILURE(kill_worker());
  ASSERT_TRUE(eventually([&] { return srv_->port_listens(kPort); }, kAnswerLimit)) << syslog();
  std::printf("listening again after the kill: %.1f s\n", seconds(Clock::now() - killed));
  ASSERT_TRUE(eventually([&] { return !heartbeats().empty() && heartbeats().back() > killed; },
                         kAnswerLimit))
      << syslog();
  const double beat = seconds(heartbeats().back() - killed);
  std::printf("first heartbeat after the kill: %.1f s\n", beat);
  EXPECT_LT(beat, 15.0);
  expect_client_info("after the restart");
  const size_t again = heartbeats().size();
  ASSERT_TRUE(eventually([&] { return heartbeats().size() >= again + 3; })) << syslog();
  const double restart_gap = longest_gap(heartbeats()[again - 1]);
  std::printf("longest heartbeat gap after the restart: %.1f s\n", restart_gap);
  EXPECT_LT(restart_gap, 10.0);
  expect_still_held("at the end of the hold");

  // Released: the disk is reported again by the signature it always had.
  ASSERT_NO_FATAL_FAILURE(release_and_converge());
  // No working process died but the one killed.
  EXPECT_EQ(1u, count(settled(), "Try to restart working process.")) << syslog();
}

TEST_F(DiskHang, AProtectionOfTwoOtherDisksIsMadeInTimeAlsoByAWorkerStartedDuringTheHold) {
  ASSERT_NO_FATAL_FAILURE(start_and_hold());
  expect_protected(kSrcB, kLunC, "/dev/sdb", "during the hold");
  ASSERT_NO_FATAL_FAILURE(kill_worker());
  ASSERT_TRUE(eventually([&] { return srv_->port_listens(kPort); }, kAnswerLimit)) << syslog();
  expect_protected(kSrcD, kLunE, "/dev/sdd", "after the restart");
  ASSERT_NO_FATAL_FAILURE(release_and_converge());
}

}  // namespace
