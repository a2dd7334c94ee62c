// zelmird on simulated hosts with the real module: start and restart, a
// second instance, the local operations through libmirapi with the files
// they leave, disks that vanish, return or change name, CDP marks over TCP
// and locally, and a crash.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "simhost.h"

namespace {

using testsupport::ExecResult;
using testsupport::SimHost;

const char kZelmird[] = "/usr/local/zelmir/bin/zelmird";
const char kMirctl[] = "/usr/local/zelmir/bin/mirctl";
const std::string kClient = testsupport::test_program("zelmird_client");
const uint32_t kSig = 0x5d3f2a10;
const std::string kPrimaryGuid = "5d3f2a10-0000-0000-0000-000000000000";
const std::string kMirrorGuid = "6c3f1b2a-1111-2222-3333-444455556666";
const char kConf[] = "/usr/local/zelmir/conf/hmdev.conf";
const char kReg[] = "/boot/hmdevs.reg";
const char kCalls[] = "/var/log/zelcdpagt-calls.log";
const char kBootLog[] = "/var/log/update_bootimage.log";

bool module_built() {
  struct stat st;
  return stat((testsupport::lib_dir() + "/zelmir.so").c_str(), &st) == 0;
}

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::eventually;

// The first n bytes of a file outside the host.
std::string head_of(const std::string& path, size_t n) {
  std::string s(n, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  ssize_t got = pread(fd, &s[0], n, 0);
  close(fd);
  s.resize(got > 0 ? got : 0);
  return s;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

std::string conf_block(const std::string& status, const std::string& pname,
                       const std::string& mname, int mactive = 1) {
  return "hmdev {\n\tmode = 1\n\tstatus = " + status +
         "\n\tis_ha = 0\n"
         "\thmvol {\n\t\tname = " + pname + "\n\t\tid_type = 1\n\t\tsignature = 5d3f2a10\n"
         "\t\tguid = " + kPrimaryGuid + "\n\t\tmajor = 1\n\t\tactive = 1\n\t\tis_disk = 1\n"
         "\t\tlock = 0\n\t\tsize = 67108864\n\t}\n"
         "\thmvol {\n\t\tname = " + mname + "\n\t\tid_type = 2\n\t\tsignature = 0\n"
         "\t\tguid = " + kMirrorGuid + "\n\t\tmajor = 2\n\t\tactive = " + std::to_string(mactive) +
         "\n\t\tis_disk = 1\n\t\tlock = 0\n\t\tsize = 67108864\n\t}\n}\n";
}

std::string reg_line(const std::string& p, const std::string& m) {
  return p + "? volume_id_{" + kPrimaryGuid + "} " + m + "? volume_id_{" + kMirrorGuid +
         "} line_end\n";
}

std::string cdp_request(const std::string& cmd, const std::string& guid) {
  return "<?xml version=\"1.0\"?><CSocketMsgInfo><m_ParaNum>1</m_ParaNum><m_SendCommand>" + cmd +
         "</m_SendCommand><m_StrParaList><string>zel_{" + guid +
         "}</string></m_StrParaList></CSocketMsgInfo>";
}

std::string cdp_reply(const std::string& status, const std::string& code) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><CRetMsgInfo><m_RepServiceStatus>" + status +
         "</m_RepServiceStatus><m_RetMsgInfo/><m_ErrorCode>" + code + "</m_ErrorCode></CRetMsgInfo>";
}

int error_lines_with(const std::string& log, const std::string& text);

class DaemonHost : public ::testing::Test {
 protected:
  DaemonHost() : DaemonHost({"--disk", "sdb:64M", "--lun", "sdc:64M:" + kMirrorGuid}) {}
  explicit DaemonHost(const std::vector<std::string>& disks) : h_(disks, false) {}

  void SetUp() override {
    if (!module_built()) GTEST_SKIP() << "the zelmir module is not built";
    sign_primary();
    h_.start();
    prepare_package_dirs();
  }

  // The primary's disk signature, written into its image before the host runs.
  void sign_primary() {
    int fd = open(h_.image("sdb").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &kSig, sizeof(kSig), 440), (ssize_t)sizeof(kSig));
    close(fd);
  }

  // What the package places besides the programs.
  void prepare_package_dirs() {
    ExecResult r = h_.exec({"mkdir", "-p", "/usr/local/zelmir/conf", "/boot/vyrbitmap"});
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // Starts the daemon and waits until it serves.
  ExecResult start_daemon(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {kZelmird};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ExecResult r = h_.exec(argv);
    if (r.status == 0) {
      eventually(
          [&] {
            return h_.exec({"test", "-S", "/var/run/hm_unix"}).status == 0 && client({"stat"}).status == 0;
          },
          seconds(10), milliseconds(100));
    }
    return r;
  }

  // Kills the daemon and waits until it is gone (reaped), its pid lock free.
  void kill_daemon() {
    h_.exec({"sh", "-c", "kill -9 $(cat /var/run/zelmir.pid)"});
    EXPECT_TRUE(eventually(
        [&] { return h_.exec({"sh", "-c", "kill -0 $(cat /var/run/zelmir.pid) 2>/dev/null"}).status != 0; },
        seconds(10), milliseconds(20)));
  }

  ExecResult client(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kClient};
    argv.insert(argv.end(), args.begin(), args.end());
    return h_.exec(argv);
  }

  void protect() {
    ExecResult r = client({"protect", kPrimaryGuid, kMirrorGuid});
    ASSERT_EQ(r.status, 0) << r.out << log();
  }

  void protect_and_sync() {
    protect();
    ExecResult r = client({"sync", kPrimaryGuid});
    ASSERT_EQ(r.status, 0) << r.out;
    r = client({"wait-sync", kPrimaryGuid, "60"});
    ASSERT_EQ(r.status, 0) << r.out << log();
  }

  std::string stat_line() { return client({"stat", kPrimaryGuid}).out; }

  // Waits until the status of the protection holds the text.
  bool wait_stat(const std::string& text, int limit_s) {
    return eventually([&] { return stat_line().find(text) != std::string::npos; }, seconds(limit_s),
                      milliseconds(250));
  }

  bool wait_log(const std::string& text, int limit_s, int times = 1) {
    return eventually([&] { return count_of(log(), text) >= times; }, seconds(limit_s), milliseconds(250));
  }

  // Waits until n more passes of the status thread have ended.
  bool wait_passes(int n, int limit_s = 60) {
    int start = count_of(log(), "status pass ");
    return eventually([&] { return count_of(log(), "status pass ") >= start + n; }, seconds(limit_s),
                      milliseconds(250));
  }

  // Passes of the status thread ended since the first line that holds text.
  int passes_after(const std::string& text) {
    std::string l = log();
    size_t at = l.find(text);
    return at == std::string::npos ? 0 : count_of(l.substr(at), "status pass ");
  }

  std::string log() { return h_.read_file("/var/log/messages"); }

  // The end of the host's kernel log, to explain a host that went away.
  std::string kernel_tail() {
    FILE* f = fopen((h_.dir() + "/run/simkernel.log").c_str(), "r");
    if (!f) return "";
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) all.append(buf, n);
    fclose(f);
    return "\n--- simkernel.log (end) ---\n" + all.substr(all.size() > 3000 ? all.size() - 3000 : 0);
  }
  // Starts a daemon that kills itself at the named step (see hm_die_point).
  ExecResult start_daemon_dying_at(const std::string& step) {
    ExecResult r = h_.exec({"env", "ZELMIRD_DIE_AT=" + step, kZelmird});
    if (r.status == 0)
      eventually([&] { return client({"stat"}).status == 0; }, seconds(10), milliseconds(100));
    return r;
  }

  bool daemon_gone() {
    return eventually(
        [&] { return h_.exec({"sh", "-c", "kill -0 $(cat /var/run/zelmir.pid) 2>/dev/null"}).status != 0; },
        seconds(10), milliseconds(20));
  }

  // A client's 1 MiB write through NBD at offset.
  ExecResult try_write_mib(uint64_t offset, int pattern, const std::string& disk = "sdb") {
    return h_.exec({"qemu-io", "-f", "raw", "-c",
                    "write -P " + std::to_string(pattern) + " " + std::to_string(offset) + " 1M",
                    h_.nbd_uri(disk)});
  }
  // The same, acknowledged.
  void write_mib(uint64_t offset, int pattern, const std::string& disk = "sdb") {
    ExecResult w = try_write_mib(offset, pattern, disk);
    ASSERT_EQ(w.status, 0) << w.out;
  }

  // Waits until the module has released the failed member at path, which
  // lets go of its disk: a removed disk keeps its name until then.
  bool let_go(const std::string& path) {
    return eventually(
        [&] { return h_.simctl({"dmesg"}).out.find("rdev: " + path + "? release\n") != std::string::npos; },
        seconds(40), milliseconds(250));
  }

  // Bytes from sector 1 on where primary and mirror differ.
  size_t bytes_differing() {
    std::string p = head_of(h_.image("sdb"), 64 << 20), m = head_of(h_.image("sdc"), 64 << 20);
    size_t n = 0;
    for (size_t i = 512; i < p.size() && i < m.size(); i++) n += p[i] != m[i];
    return n;
  }

  // Waits until the protection says it is in sync; whether it then is:
  // what it claims is true only when the mirror holds the primary's bytes.
  ::testing::AssertionResult finished_and_true(int limit_s) {
    const std::string finished = "percent=100 sync=Sync Finished run=Running primary=Up";
    if (!wait_stat(finished, limit_s))
      return ::testing::AssertionFailure() << "never in sync: " << stat_line() << log() << kernel_tail();
    size_t n = bytes_differing();
    if (n != 0) return ::testing::AssertionFailure() << stat_line() << " while " << n << " bytes differ";
    return ::testing::AssertionSuccess();
  }

  // The mirror goes offline and three 64 KiB writes from 40 MiB on reach
  // the primary alone.
  void miss_three_writes(int* pattern) {
    ASSERT_EQ(h_.simctl({"disk", "offline", "sdc"}).status, 0);
    for (int i = 0; i < 3; i++) {
      std::string cmd = "write -P " + std::to_string(++*pattern) + " " + std::to_string((40 + 2 * i) << 20) + " 64k";
      ExecResult w = h_.exec({"qemu-io", "-f", "raw", "-c", cmd, h_.nbd_uri("sdb")});
      ASSERT_EQ(w.status, 0) << w.out;
    }
    ASSERT_GT(bytes_differing(), 0u) << "the writes missed the mirror";
  }

  // Waits until the bitmap file's bits (16 bytes: 128 chunks) are all clear.
  bool bitmap_clean() {
    const std::string bitmap = h_.file("/boot/vyrbitmap/hm_" + kPrimaryGuid + ".bitmap");
    return eventually([&] { return head_of(bitmap, 4096 + 16).substr(4096) == std::string(16, '\0'); },
                      seconds(90), milliseconds(500));
  }

  std::string status_of_conf() {
    std::string c = h_.read_file(kConf);
    size_t at = c.find("status = ");
    if (at == std::string::npos) return "";
    at += 9;
    return c.substr(at, c.find('\n', at) - at);
  }

  // A member's disk (sdb the primary, sdc the mirror) is unplugged and its
  // image plugged back, a second or more than a status pass later, while a
  // client writes before, during and after.  While the module still has the
  // removed disk open its name stays taken and the disk comes back as sdd;
  // once the module has let go of it, under its own name.  Every write that
  // was acknowledged reaches the mirror once both are back, no status says
  // in sync before the mirror holds them, and the mirror is guarded again.
  void replug(const std::string& disk, bool past_a_pass) {
    ASSERT_EQ(start_daemon().status, 0);
    protect_and_sync();
    const bool primary = disk == "sdb";
    write_mib(8 << 20, 0xa1);
    ASSERT_EQ(h_.simctl({"disk", "remove", disk}).status, 0);
    // A write while the primary is out finds no disk; while the mirror is
    // out it reaches the primary alone.
    ExecResult during = try_write_mib(16 << 20, 0xb2);
    EXPECT_EQ(during.status != 0, primary) << during.out;
    if (past_a_pass) {
      ASSERT_TRUE(wait_passes(2));
      // The pass failed the member, and the module let go of its disk.
      ASSERT_TRUE(let_go("/dev/" + disk)) << log();
    } else
      std::this_thread::sleep_for(seconds(1));
    ExecResult r = primary ? h_.simctl({"disk", "add", "sdb", "64M"})
                           : h_.simctl({"disk", "add", "sdc", "64M", "--lun", kMirrorGuid});
    ASSERT_EQ(r.status, 0) << r.out;
    // The name it got is the line of its own (a note on stderr says why it
    // is not the one asked for).
    std::string got;
    for (size_t at = 0, end; at < r.out.size(); at = end + 1) {
      end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      std::string line = r.out.substr(at, end - at);
      if (!line.empty() && line.find(' ') == std::string::npos) got = line;
    }
    if (past_a_pass)
      EXPECT_EQ(got, disk) << "the module let go of the removed disk";
    else
      EXPECT_TRUE(got == disk || got == "sdd") << got;
    const std::string pname = primary ? got : "sdb", mname = primary ? "sdc" : got;
    write_mib(24 << 20, 0xc3, pname);
    bool lied = false;
    const std::string back = primary ? "primary=Up,/dev/" + pname + "," : "mirror=Up,/dev/" + mname + ",";
    EXPECT_TRUE(eventually(
        [&] {
          std::string st = stat_line();
          bool finished = st.find("percent=100 sync=Sync Finished") != std::string::npos;
          if (finished && bytes_differing() != 0) lied = true;
          return finished && st.find(back) != std::string::npos;
        },
        seconds(90), milliseconds(250)))
        << stat_line() << log() << kernel_tail();
    EXPECT_FALSE(lied) << "said in sync while the mirror missed writes";
    write_mib(32 << 20, 0xd4, pname);
    EXPECT_TRUE(finished_and_true(30));
    EXPECT_NE(try_write_mib(40 << 20, 0xe5, mname).status, 0) << "the mirror is guarded";
  }

  SimHost h_;
};

TEST_F(DaemonHost, StartsProtectsSyncsAndUnprotects) {
  ExecResult r = start_daemon();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(h_.exec({"stat", "-c", "%a", "/var/run/hm_unix"}).out, "600\n");
  std::string pid = h_.read_file("/var/run/zelmir.pid");
  EXPECT_TRUE(pid.size() > 1 && pid.back() == '\n' &&
              pid.find_first_not_of("0123456789") == pid.size() - 1)
      << pid;
  EXPECT_EQ(h_.read_file(kConf), "") << "no file before any protection";

  protect();
  EXPECT_EQ(h_.read_file(kReg), reg_line("/dev/sdb", "/dev/sdc"));
  std::string status = status_of_conf();
  EXPECT_EQ(h_.read_file(kConf), conf_block(status, "/dev/sdb", "/dev/sdc"));
  EXPECT_EQ(h_.read_file("/boot/vyrbitmap/hm_" + kPrimaryGuid + ".bitmap").size(), 4113u);
  // The script runs after the rewrite, on its own.
  EXPECT_TRUE(eventually([&] { return count_of(h_.read_file(kBootLog), "update_bootimage.sh run") >= 1; },
                         seconds(10), milliseconds(50)));
  EXPECT_EQ(count_of(h_.read_file(kBootLog), "update_bootimage.sh run"), 1);
  EXPECT_EQ(client({"protect", kPrimaryGuid, kMirrorGuid}).status, 1) << "already protected";
  // Another user reaches nothing: only root may command the daemon.
  r = h_.exec({"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", kClient, "unprotect", kPrimaryGuid});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(client({"stat"}).out.find("count=1"), std::string::npos) << "still protected";
  std::string list = client({"stat"}).out;
  EXPECT_NE(list.find("count=1"), std::string::npos) << list;
  EXPECT_NE(list.find("index=0 percent=0 sync=UnSync run=Running primary=Up,/dev/sdb"), std::string::npos)
      << list;

  r = client({"sync", kPrimaryGuid, "50000"});
  EXPECT_EQ(r.status, 0) << r.out;
  r = client({"wait-sync", kPrimaryGuid, "60"});
  ASSERT_EQ(r.status, 0) << r.out << log();
  EXPECT_NE(stat_line().find("index=0 percent=100 sync=Sync Finished run=Running primary=Up,/dev/sdb,"
                             + kPrimaryGuid + " mirror=Up,/dev/sdc," + kMirrorGuid),
            std::string::npos)
      << stat_line();

  // Writes through NBD reach both disks.
  std::string data = h_.dir() + "/pattern";
  {
    FILE* f = fopen(data.c_str(), "w");
    for (int i = 0; i < 1 << 20; i++) fputc((i * 7) & 0xff, f);
    fclose(f);
  }
  r = h_.exec({"nbdcopy", data, h_.nbd_uri("sdb")});
  EXPECT_EQ(r.status, 0) << r.out;
  // Sector 0 of a protected primary keeps its signature; compare from sector 1.
  std::string want = head_of(data, 1 << 20).substr(512);
  EXPECT_EQ(head_of(h_.image("sdb"), 1 << 20).substr(512), want);
  EXPECT_EQ(head_of(h_.image("sdc"), 1 << 20).substr(512), want) << "the mirror has the writes";
  EXPECT_EQ(head_of(h_.image("sdb"), 444).substr(440), std::string(reinterpret_cast<const char*>(&kSig), 4));

  r = client({"stopsync", kPrimaryGuid});
  EXPECT_EQ(r.status, 1) << "nothing is syncing: " << r.out;
  r = client({"resync", kPrimaryGuid});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(client({"wait-sync", kPrimaryGuid, "60"}).status, 0);
  EXPECT_EQ(h_.read_file(kConf), conf_block(status_of_conf(), "/dev/sdb", "/dev/sdc"));
  EXPECT_EQ(std::stoul(status_of_conf(), nullptr, 16) & 4, 4u) << "initialization finished";

  r = client({"unprotect", kPrimaryGuid});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(h_.read_file(kConf), "");
  EXPECT_EQ(h_.read_file(kReg), "");
  EXPECT_TRUE(eventually([&] { return count_of(h_.read_file(kBootLog), "update_bootimage.sh run") >= 2; },
                         seconds(10), milliseconds(50)));
  EXPECT_EQ(count_of(h_.read_file(kBootLog), "update_bootimage.sh run"), 2);
  EXPECT_NE(client({"stat"}).out.find("count=0"), std::string::npos);
  EXPECT_EQ(client({"unprotect", kPrimaryGuid}).status, 1);
}

// A slow copy can be stopped and started again; the files keep the state.
TEST_F(DaemonHost, SlowSyncStopsAndResyncs) {
  ASSERT_EQ(start_daemon().status, 0);
  protect();
  ExecResult r = client({"sync", kPrimaryGuid, "500"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(wait_stat("sync=Sync On", 5)) << stat_line();
  r = client({"stopsync", kPrimaryGuid});
  EXPECT_EQ(r.status, 0) << r.out << log();
  EXPECT_TRUE(wait_stat("sync=Sync Cancelled", 10)) << stat_line();
  EXPECT_EQ(client({"stopsync", kPrimaryGuid}).status, 1) << "nothing to stop any more";
  r = client({"resync", kPrimaryGuid});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(wait_stat("sync=Sync On", 5)) << stat_line();
  EXPECT_EQ(h_.read_file(kConf), conf_block(status_of_conf(), "/dev/sdb", "/dev/sdc"));
  r = client({"unprotect", kPrimaryGuid});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(h_.read_file(kConf), "");
}

// On a very large disk the module's Initialize takes as long as zelmird's
// 30 s wait for it.  Here the host's kernel holds it before the module sees
// it: while the sync waits, mirctl's and the library's status requests are
// answered, and once the module has it the sync gets its own answer.
TEST_F(DaemonHost, StatusIsAnsweredWhileTheModuleHoldsTheSync) {
  const std::string kInitialize = "8";  // the netlink command
  ASSERT_EQ(start_daemon().status, 0);
  protect();
  ASSERT_EQ(h_.simctl({"netlink", "hold", kInitialize}).status, 0);
  ExecResult sync;
  std::atomic<bool> synced{false};
  std::thread t([&] {
    sync = h_.exec({kMirctl, "disk", "sync", "/dev/sdb"});
    synced = true;
  });
  bool held = eventually([&] { return h_.simctl({"netlink", "held"}).out == "1\n"; }, seconds(20),
                         milliseconds(20));
  ExecResult one, all;
  bool first = false;
  if (held) {
    one = h_.exec({kMirctl, "disk", "stat", "/dev/sdb"});
    all = client({"stat"});
    first = !synced;
  }
  h_.simctl({"netlink", "release"});
  t.join();
  ASSERT_TRUE(held) << "the sync never reached the module" << sync.out << log();
  EXPECT_TRUE(first) << "the status waited for the sync";
  EXPECT_NE(one.out.find("cmd: GET_STATUS success"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("Sync Status:\tUnSync"), std::string::npos) << one.out;
  EXPECT_NE(all.out.find("count=1"), std::string::npos) << all.out;
  EXPECT_EQ(sync.status, 0) << sync.out;
  EXPECT_NE(sync.out.find("success"), std::string::npos) << sync.out;
  EXPECT_EQ(sync.out.find("Initialize in kernel failed"), std::string::npos) << sync.out;
  EXPECT_TRUE(finished_and_true(60));
}

TEST_F(DaemonHost, BadLevelAndSecondInstance) {
  // A level that is not 0 to 7 is refused before anything starts, also one
  // whose low bits would give a level (2^32 is 0 to atoi).
  for (const char* level : {"8", "12", "x", "", "-1", " 3", "4294967296", "4294967303",
                            "18446744073709551616", "99999999999999999999"}) {
    SCOPED_TRACE(std::string("-d '") + level + "'");
    ExecResult r = h_.exec({kZelmird, "-d", level});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "must give a log level, between 0 to 7\n");
  }
  EXPECT_NE(access(h_.file("/var/run/zelmir.pid").c_str(), F_OK), 0) << "no daemon ran";
  EXPECT_NE(h_.exec({"test", "-e", "/var/run/hm_unix"}).status, 0) << "no daemon ran";
  // Started with its standard descriptors closed, it keeps the pid file's
  // lock all the same.
  ASSERT_EQ(h_.exec({"sh", "-c", std::string("exec ") + kZelmird + " -d 7 <&- >&- 2>&-"}).status, 0);
  ASSERT_TRUE(eventually([&] { return client({"stat"}).status == 0; }, seconds(10), milliseconds(100)));
  protect();
  std::string conf = h_.read_file(kConf), reg = h_.read_file(kReg);
  int adds = count_of(log(), "add protect primary");
  // A second instance takes the pid lock first: it fails and touches nothing.
  // Its starter returns once it has ended: whatever it did is done.
  ExecResult r = h_.exec({kZelmird});
  EXPECT_EQ(r.status, 1) << r.out;
  // Said where it was started, not in syslog alone.
  EXPECT_NE(r.out.find("zelmird: unable to lock pid file /var/run/zelmir.pid: another zelmird is running\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(count_of(log(), "PANIC: unable to lock pid file"), 1) << log();
  EXPECT_EQ(count_of(log(), "add protect primary"), adds);
  EXPECT_EQ(h_.read_file(kConf), conf);
  EXPECT_EQ(h_.read_file(kReg), reg);
  EXPECT_EQ(client({"stat"}).status, 0) << "the first instance still serves";
}

TEST_F(DaemonHost, RestartReRegistersAndFollowsARenamedPrimary) {
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  kill_daemon();
  // Stale socket and pid file do not stop the next start.
  ASSERT_EQ(start_daemon().status, 0);
  EXPECT_TRUE(wait_stat("sync=Sync Finished run=Running primary=Up,/dev/sdb", 10)) << stat_line();

  kill_daemon();
  ExecResult r = h_.simctl({"disk", "rename", "sdb", "sdd"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(start_daemon().status, 0);
  EXPECT_EQ(h_.read_file(kReg), reg_line("/dev/sdd", "/dev/sdc"));
  EXPECT_EQ(h_.read_file(kConf), conf_block(status_of_conf(), "/dev/sdd", "/dev/sdc"));
  EXPECT_TRUE(wait_stat("run=Running primary=Up,/dev/sdd", 15)) << stat_line();
  EXPECT_NE(log().find("add protect primary: /dev/sdd mirror: /dev/sdc"), std::string::npos);

  // Renamed while the daemon runs: the status thread follows it.
  r = h_.simctl({"disk", "rename", "sdd", "sde"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(wait_stat("primary=Up,/dev/sde", 25)) << stat_line();
  eventually([&] { return h_.read_file(kReg) == reg_line("/dev/sde", "/dev/sdc"); }, seconds(5),
             milliseconds(250));
  EXPECT_EQ(h_.read_file(kReg), reg_line("/dev/sde", "/dev/sdc"));
}

// A second plain disk carries the primary's signature (a clone, a restored
// snapshot): the signature names no disk.  volreadd, the library's protect
// by signature and a daemon start with the clone sorting first each refuse
// it, say so and send nothing; the protection waits, its status says why,
// until the clone is signed anew.
TEST_F(DaemonHost, ClonedPrimarySignatureIsRefusedEverywhere) {
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  ExecResult r = h_.simctl({"disk", "add", "sdd", "64M"});
  ASSERT_EQ(r.status, 0) << r.out;
  {
    // Written from outside, as a clone is: mark refuses a signature another
    // disk carries.
    int fd = open(h_.image("sdd").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &kSig, sizeof(kSig), 440), (ssize_t)sizeof(kSig));
    close(fd);
  }
  int adds = count_of(log(), "add protect primary");

  ASSERT_EQ(h_.exec({"mkdir", "-p", "/vyrboot"}).status, 0);
  h_.write_file("/vyrboot/hmdevs.reg", h_.read_file(kReg));
  r = h_.exec({"/usr/local/zelmir/bin/volreadd", "/dev/sdd"});
  EXPECT_NE(r.out.find("The signature of /dev/sdd is on /dev/sdb and on /dev/sdd"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Inform Kernel"), std::string::npos) << r.out;

  r = client({"protect", kPrimaryGuid, "7c3f1b2a-1111-2222-3333-444455556666"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(wait_log("disk signature 5d3f2a10 is on /dev/sdb and /dev/sdd: it identifies no disk", 5))
      << log();

  // The daemon starts again, the primary renamed so that the clone sorts
  // first; the module still runs the protection on the primary.
  kill_daemon();
  r = h_.simctl({"disk", "rename", "sdb", "sdf"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(start_daemon().status, 0);
  const std::string said = "identity " + kPrimaryGuid + " is on /dev/sdd and on /dev/sdf";
  EXPECT_EQ(error_lines_with(log(), said), 1) << log();
  EXPECT_TRUE(eventually([&] { return passes_after(said) >= 2; }, seconds(30), milliseconds(250)));
  EXPECT_EQ(count_of(log(), "add protect primary"), adds) << log();
  EXPECT_EQ(count_of(log(), "update hmdev: disk"), 0) << log();
  EXPECT_NE(stat_line().find("primary=Up,/dev/sdb,"), std::string::npos) << stat_line();

  // Loaded again, the module holds the protection closed: it waits.
  kill_daemon();
  ASSERT_EQ(h_.simctl({"rmmod"}).status, 0);
  ASSERT_EQ(h_.simctl({"insmod"}).status, 0);
  ASSERT_EQ(start_daemon().status, 0);
  EXPECT_TRUE(wait_stat("primary=Ambiguous,", 25)) << stat_line() << log();
  EXPECT_EQ(count_of(log(), "add protect primary"), adds) << log();

  // Signed anew, the clone is another disk: the primary is found again.
  r = h_.exec({kMirctl, "disk", "mark", "/dev/sdd", "Signature=0badcafe"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(wait_stat("run=Running primary=Up,/dev/sdf,", 40)) << stat_line() << log();
  EXPECT_NE(log().find("add protect primary: /dev/sdf mirror: /dev/sdc"), std::string::npos);
  EXPECT_EQ(log().find("add protect primary: /dev/sdd"), std::string::npos);
}

// A disk that carries the primary's signature, written into its image from
// outside (a clone, a restored snapshot), before it is added to the host.
void add_signed_disk(SimHost& h, const std::string& name, const std::string& size) {
  int fd = open(h.image(name).c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &kSig, sizeof(kSig), 440), (ssize_t)sizeof(kSig));
  close(fd);
  ExecResult r = h.simctl({"disk", "add", name, size});
  ASSERT_EQ(r.status, 0) << r.out;
}

// A copy of the primary that appears while the protection runs is seen then;
// when the primary goes, the protection waits instead of following the copy.
TEST_F(DaemonHost, CloneSeenWhileThePrimaryRunsIsNotFollowedWhenThePrimaryGoes) {
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  add_signed_disk(h_, "sdd", "64M");
  ASSERT_TRUE(wait_passes(2));
  EXPECT_NE(log().find("identity " + kPrimaryGuid + " is on /dev/sdd too while the protection runs"),
            std::string::npos)
      << log();
  EXPECT_NE(stat_line().find("primary=Up,/dev/sdb,"), std::string::npos) << stat_line();

  ExecResult r = h_.simctl({"disk", "remove", "sdb"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(wait_passes(3));
  EXPECT_EQ(log().find("(old) => /dev/sdd(new)"), std::string::npos) << log();
  EXPECT_EQ(log().find("add protect primary: /dev/sdd"), std::string::npos) << log();
  EXPECT_NE(stat_line().find("primary=Ambiguous,"), std::string::npos) << stat_line();
}

// A disk of another size that carries the primary's signature is another
// disk: the status pass does not take it for the primary that went.
TEST_F(DaemonHost, DiskOfAnotherSizeIsNotTakenForTheLostPrimary) {
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  ExecResult r = h_.simctl({"disk", "remove", "sdb"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(wait_stat("primary=Lost", 30) || wait_stat("primary=Faulty", 1)) << stat_line() << log();
  add_signed_disk(h_, "sdd", "32M");
  ASSERT_TRUE(wait_passes(3));
  EXPECT_NE(log().find("disk /dev/sdd carries identity " + kPrimaryGuid +
                       ", but has 33554432 bytes, not 67108864: not taken"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("(old) => /dev/sdd(new)"), std::string::npos) << log();
  EXPECT_EQ(log().find("add protect primary: /dev/sdd"), std::string::npos) << log();
}

// A mirror that another opener holds (as a mount does): the protect answers
// success as the module does, and the status says why the mirror is out
// until the holder lets go and the status pass adds it.
TEST_F(DaemonHost, HeldMirrorIsSaidInTheStatus) {
  ASSERT_EQ(start_daemon().status, 0);
  ExecResult r = h_.simctl({"disk", "hold", "sdc"});
  ASSERT_EQ(r.status, 0) << r.out;
  protect();
  EXPECT_NE(stat_line().find("mirror=Held,"), std::string::npos) << stat_line() << log();
  ASSERT_EQ(h_.simctl({"disk", "unhold", "sdc"}).status, 0);
  EXPECT_TRUE(wait_stat("mirror=Up,/dev/sdc,", 40)) << stat_line() << log();
}

// The primary's signature is overwritten while it runs (a tool rewrote its
// sector 0): zelmird cannot find it and tells the module it is lost, so the
// writes that follow reach the disk unhooked.  Once the signature is back and
// the primary is added again, every chunk is copied: the status does not say
// finished before the mirror holds those writes.
TEST_F(DaemonHost, WritesWhileThePrimaryWasLostAreCopiedWhenItReturns) {
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  auto sign = [&](uint32_t v) {
    int fd = open(h_.image("sdb").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &v, sizeof(v), 440), (ssize_t)sizeof(v));
    close(fd);
  };
  sign(0x0badcafe);
  ASSERT_TRUE(wait_log("update hmdev: disk 0", 30)) << log();
  ExecResult r = h_.exec({"qemu-io", "-f", "raw", "-c", "write -P 0xab 8M 1M", h_.nbd_uri("sdb")});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(head_of(h_.image("sdb"), 9 << 20).substr(8 << 20), std::string(1 << 20, '\xab'));
  EXPECT_EQ(stat_line().find("sync=Sync Finished"), std::string::npos) << stat_line();
  sign(kSig);
  ASSERT_TRUE(wait_stat("percent=100 sync=Sync Finished run=Running primary=Up,/dev/sdb,", 60))
      << stat_line() << log();
  EXPECT_EQ(head_of(h_.image("sdc"), 9 << 20).substr(8 << 20), std::string(1 << 20, '\xab'));
}

// Between two passes the running primary's signature leaves sdb and a disk
// of its size that carries it appears: the status pass follows the identity
// to sdd, and the module, which ran on sdb, lets go of it and copies sdd
// whole, so the mirror holds what was written to sdd.
TEST_F(DaemonHost, PrimaryIdentityMovedToAnotherDiskIsCopiedWhole) {
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  int fd = open(h_.image("sdb").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const uint32_t other = 0x0badcafe;
  ASSERT_EQ(pwrite(fd, &other, sizeof(other), 440), (ssize_t)sizeof(other));
  close(fd);
  add_signed_disk(h_, "sdd", "64M");
  ASSERT_TRUE(wait_log("/dev/sdb(old) => /dev/sdd(new)", 30)) << log();
  ExecResult r = h_.exec({"qemu-io", "-f", "raw", "-c", "write -P 0xcd 8M 1M", h_.nbd_uri("sdd")});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(wait_stat("percent=100 sync=Sync Finished run=Running primary=Up,/dev/sdd,", 60))
      << stat_line() << log();
  EXPECT_EQ(head_of(h_.image("sdc"), 9 << 20).substr(8 << 20), std::string(1 << 20, '\xcd'));
}

// A protect request whose paths are not the disks its identities name is
// refused with the primary's or the mirror's code, and nothing is made.
TEST_F(DaemonHost, ProtectRequestWithTheWrongDisksIsRefused) {
  const std::string kOtherGuid = "7d4e2c3b-1111-2222-3333-444455556666";
  ASSERT_EQ(start_daemon().status, 0);
  // sdd: plain; sde: a LUN whose sector 0 holds sdd's signature (a copy).
  const uint32_t kCopied = 0x7a7a7a7a;
  for (const char* disk : {"sdd", "sde"}) {
    int fd = open(h_.image(disk).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &kCopied, sizeof(kCopied), 440), (ssize_t)sizeof(kCopied));
    close(fd);
  }
  ASSERT_EQ(h_.simctl({"disk", "add", "sdd", "64M"}).status, 0);
  ASSERT_EQ(h_.simctl({"disk", "add", "sde", "32M", "--lun", kOtherGuid}).status, 0);
  // sdf: a LUN with the mirror's GUID and a partition table; sdf1 answers
  // SCSI commands as sdf does.
  const std::string kPartedGuid = "8e5f3d4c-1111-2222-3333-444455556666";
  ASSERT_TRUE(testsupport::write_partition_table(h_.image("sdf"), 2048, 16384));
  ASSERT_EQ(h_.simctl({"disk", "add", "sdf", "128M", "--lun", kPartedGuid}).status, 0);
  ASSERT_EQ(h_.exec({"test", "-e", "/dev/sdf1"}).status, 0);
  const std::string sig = "5d3f2a10";
  struct Case {
    const char* what;
    std::vector<std::string> args;  // signature, primary, mirror, mirror GUID
    const char* code;
  } cases[] = {
      {"the primary carries another signature", {sig, "/dev/sdd", "/dev/sdc", kMirrorGuid}, "3"},
      {"signature 0", {"0", "/dev/sdd", "/dev/sdc", kMirrorGuid}, "3"},
      {"the primary is a storage LUN", {"7a7a7a7a", "/dev/sde", "/dev/sdc", kMirrorGuid}, "3"},
      {"the mirror is no LUN", {sig, "/dev/sdb", "/dev/sdd", kMirrorGuid}, "4"},
      {"the mirror LUN has another GUID", {sig, "/dev/sdb", "/dev/sde", kMirrorGuid}, "4"},
      {"the mirror is the primary", {sig, "/dev/sdb", "/dev/sdb", kMirrorGuid}, "4"},
      {"the mirror is smaller", {sig, "/dev/sdb", "/dev/sde", kOtherGuid}, "4"},
      {"the mirror is a partition", {sig, "/dev/sdb", "/dev/sdf1", kPartedGuid}, "4"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"rawprotect"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ExecResult r = client(argv);
    EXPECT_EQ(r.out, std::string("retcode=") + c.code + "\n") << c.what;
  }
  EXPECT_EQ(count_of(log(), "add protect primary"), 0) << log();
  EXPECT_EQ(h_.read_file(kConf), "");
  EXPECT_EQ(h_.read_file(kReg), "");
  EXPECT_NE(client({"stat"}).out.find("count=0"), std::string::npos);
  // The right disks are taken.
  ExecResult r = client({"rawprotect", sig, "/dev/sdb", "/dev/sdc", kMirrorGuid});
  EXPECT_EQ(r.out, "retcode=0\n") << log();
}

// The mirror's path fails and returns (the disk stays): the daemon tells the
// module once, then adds the protection again.
TEST_F(DaemonHost, MirrorGoesOfflineAndReturns) {
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  ExecResult r = h_.simctl({"disk", "offline", "sdc"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string offline = "mirror '/dev/sdc?(" + kMirrorGuid + ")' offline!";
  ASSERT_TRUE(wait_log(offline, 30)) << log() << kernel_tail();
  EXPECT_TRUE(wait_stat("mirror=", 1));
  // The pass that told the module ends, then the next one, which finds the
  // mirror still offline.
  ASSERT_TRUE(eventually([&] { return passes_after(offline) >= 2; }, seconds(30), milliseconds(250)))
      << log();
  EXPECT_EQ(count_of(log(), "update hmdev: disk 1"), 1) << "told once";
  r = h_.simctl({"disk", "heal", "sdc"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(wait_stat("mirror=Up,/dev/sdc", 40)) << stat_line() << kernel_tail();
  EXPECT_GE(count_of(log(), "add protect primary: /dev/sdb mirror: /dev/sdc "), 2);
  eventually([&] { return h_.read_file(kReg) == reg_line("/dev/sdb", "/dev/sdc"); }, seconds(10),
             milliseconds(250));
  EXPECT_NE(h_.read_file(kConf).find("\t\tname = /dev/sdc\n"), std::string::npos);
}

TEST_F(DaemonHost, PrimaryPluggedBackASecondLaterIsCopiedWhole) { replug("sdb", false); }
TEST_F(DaemonHost, PrimaryPluggedBackAfterAPassIsCopiedWhole) { replug("sdb", true); }
TEST_F(DaemonHost, MirrorPluggedBackASecondLaterIsCopiedAndGuarded) { replug("sdc", false); }
TEST_F(DaemonHost, MirrorPluggedBackAfterAPassIsCopiedAndGuarded) { replug("sdc", true); }

// Disks of one sector, smaller than the page the module reads to test a
// member that comes back: the mirror, unplugged and plugged back, is taken
// in again and copied, not left Faulty for good.
class SmallDiskHost : public DaemonHost {
 protected:
  SmallDiskHost() : DaemonHost({"--disk", "sdb:512", "--lun", "sdc:512:" + kMirrorGuid}) {}
};

TEST_F(SmallDiskHost, MirrorPluggedBackIsCopiedAndInSync) {
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  ASSERT_EQ(h_.simctl({"disk", "remove", "sdc"}).status, 0);
  ASSERT_TRUE(wait_passes(2));
  ASSERT_TRUE(let_go("/dev/sdc")) << log();
  ExecResult r = h_.simctl({"disk", "add", "sdc", "512", "--lun", kMirrorGuid});
  ASSERT_EQ(r.status, 0) << r.out;
  r = h_.exec({"qemu-io", "-f", "raw", "-c", "write -P 90 0 512", h_.nbd_uri("sdb")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(wait_stat("percent=100 sync=Sync Finished run=Running primary=Up,/dev/sdb," + kPrimaryGuid +
                            " mirror=Up,/dev/sdc,", 60))
      << stat_line() << kernel_tail();
  EXPECT_EQ(head_of(h_.image("sdb"), 512), head_of(h_.image("sdc"), 512));
  EXPECT_EQ(std::string::npos, h_.simctl({"dmesg"}).out.find("beyond end of device"));
}

TEST_F(DaemonHost, MirrorVanishesAndReturns) {
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  ExecResult r = h_.simctl({"disk", "remove", "sdc"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(wait_stat("mirror=Lost", 30) || wait_stat("mirror=Faulty", 1))
      << stat_line() << kernel_tail();
  // The files follow the missing disk.
  eventually([&] { return h_.read_file(kConf).find("name = /dev/sdc?") != std::string::npos; }, seconds(25),
             milliseconds(250));
  EXPECT_NE(h_.read_file(kConf).find("\t\tname = /dev/sdc?\n"), std::string::npos) << h_.read_file(kConf);
  EXPECT_EQ(h_.read_file(kReg), reg_line("/dev/sdb", "/dev/sdc")) << "one mark only";

  // The module let go of the failed mirror meanwhile: its name is free.
  ASSERT_TRUE(let_go("/dev/sdc"));
  r = h_.simctl({"disk", "add", "sdc", "64M", "--lun", kMirrorGuid});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "sdc\n");
  EXPECT_TRUE(wait_stat("mirror=Up,/dev/sdc", 40)) << stat_line() << log();
  EXPECT_TRUE(wait_log("add protect primary: /dev/sdb mirror: /dev/sdc", 5, 2));
}

// "zelmir.conf" asks for dead mirrors to be deleted: a mirror that is DOWN
// for the kernel and the daemon, whose identity cannot be read through its
// path while its device file is still there, is deleted through sysfs only
// when the disk itself still says it is the mirror.  A disk that took the
// vanished mirror's name is left alone.
TEST_F(DaemonHost, DeadMirrorIsDeletedWhenAsked) {
  h_.write_file("/usr/local/zelmir/conf/zelmir.conf", "auto_del_faulty_mirror_disk = yes\n");
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  ExecResult r = h_.simctl({"disk", "remove", "sdc"});
  ASSERT_EQ(r.status, 0) << r.out;
  // A plain disk, never signed, under the mirror's name, which is free once
  // the module has let go of the removed mirror: it has no identity.
  ASSERT_TRUE(let_go("/dev/sdc")) << stat_line() << log();
  {
    int fd = open(h_.image("sdc").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const uint32_t zero = 0;
    ASSERT_EQ(pwrite(fd, &zero, sizeof(zero), 440), (ssize_t)sizeof(zero));
    close(fd);
  }
  r = h_.simctl({"disk", "add", "sdc", "64M"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(r.out, "sdc\n");
  const std::string left = "mirror device /dev/sdc is DOWN in both of kernel and daemon, but it is not " +
                           kMirrorGuid + ": left alone";
  EXPECT_TRUE(wait_log(left, 45)) << log() << kernel_tail();
  EXPECT_EQ(h_.exec({"test", "-e", "/sys/class/block/sdc"}).status, 0) << "another disk stays";
  EXPECT_EQ(count_of(log(), "delete it from sys"), 0);

  r = h_.simctl({"disk", "remove", "sdc"});
  ASSERT_EQ(r.status, 0) << r.out;
  r = h_.simctl({"disk", "add", "sdc", "64M", "--lun", kMirrorGuid});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(wait_stat("mirror=Up,/dev/sdc", 40)) << stat_line() << log();
  r = h_.simctl({"disk", "fail", "sdc", "all"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(wait_log("is DOWN in both of kernel and daemon, and failed to get uuid, delete it from sys", 45))
      << log() << kernel_tail();
  EXPECT_TRUE(eventually([&] { return h_.exec({"test", "-e", "/sys/class/block/sdc"}).status != 0; },
                         seconds(5), milliseconds(250)))
      << "the disk was deleted" << kernel_tail();
}

TEST_F(DaemonHost, CdpMarksOverTcpAndLocally) {
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  ExecResult r = client({"tcp", cdp_request("ZEL_RC_CMD_CREATE_CDP", kMirrorGuid)});
  EXPECT_EQ(r.out, cdp_reply("RS_SUCCESS_START_CREATE_CDP", "0") + "\n");
  ASSERT_TRUE(wait_log("create_cdp_finished", 10));
  std::string calls = h_.read_file(kCalls);
  EXPECT_NE(calls.find("zel_log_init init system_log_off=1 printf_log_off=1"), std::string::npos)
      << calls;
  EXPECT_NE(calls.find("zel_set_logdaemon 1"), std::string::npos);
  EXPECT_NE(calls.find("zel_set_loglevel 9"), std::string::npos);
  EXPECT_NE(calls.find("Zel_parse_cfgfile /etc/ferrolux/zel.cfg"), std::string::npos);
  EXPECT_NE(calls.find("zel_call_markcdp end {" + kMirrorGuid + "} 0 result=0"), std::string::npos);

  r = client({"tcp", cdp_request("ZEL_RC_CMD_CREATE_TIMECDP", kMirrorGuid)});
  EXPECT_EQ(r.out, cdp_reply("RS_SUCCESS_START_CREATE_CDP", "0") + "\n");
  r = client({"tcp", cdp_request("ZEL_RC_CMD_NOPE", kMirrorGuid)});
  EXPECT_EQ(r.out, cdp_reply("RS_FAILED", "ffffffea") + "\n");
  r = client({"tcp", "<Wrong/>"});
  EXPECT_EQ(r.out, cdp_reply("RS_FAILED", "2a00002e") + "\n");
  r = client({"tcp", cdp_request("ZEL_RC_CMD_CREATE_CDP", kMirrorGuid) + std::string(2000, ' ')});
  EXPECT_EQ(r.out, cdp_reply("RS_SUCCESS_START_CREATE_CDP", "0") + "\n") << "oversized: first 1024 bytes";
  r = client({"mark", kMirrorGuid});
  EXPECT_EQ(r.status, 0) << r.out;
  eventually([&] { return count_of(h_.read_file(kCalls), "zel_call_markcdp end") >= 4; }, seconds(20),
             milliseconds(250));
  calls = h_.read_file(kCalls);
  EXPECT_EQ(count_of(calls, "zel_call_markcdp end"), 4) << calls;
  EXPECT_EQ(count_of(calls, "zel_call_markcdp begin {" + kMirrorGuid + "} 1"), 1);

  // A failing mark: the local road reports it, the network road only logs.
  h_.write_file("/etc/zelcdpagt/markcdp.answer", "-5 0\n");
  EXPECT_EQ(client({"mark", kMirrorGuid}).status, 1);
  r = client({"tcp", cdp_request("ZEL_RC_CMD_CREATE_CDP", kMirrorGuid)});
  EXPECT_EQ(r.out, cdp_reply("RS_SUCCESS_START_CREATE_CDP", "0") + "\n");

  // Both failing marks have ended (the network one runs after its reply),
  // and the host's syslog, written apart from the daemon, has every line
  // logged before a line sent now: only then are the guard's lines counted.
  EXPECT_TRUE(eventually([&] { return count_of(h_.read_file(kCalls), "zel_call_markcdp end") >= 6; },
                         seconds(20), milliseconds(100)))
      << h_.read_file(kCalls);
  h_.exec({"logger", "guard count mark"});
  EXPECT_TRUE(eventually([&] { return count_of(log(), "guard count mark") > 0; }, seconds(20),
                         milliseconds(50)));

  // Overlapping marks: the guard of all mirrors is lifted once and restored
  // once; an idle peer meanwhile does not stop the loop.
  h_.write_file("/etc/zelcdpagt/markcdp.answer", "0 1500\n");
  int lifts = count_of(log(), "CANCLE FORBID mirror all");
  int restores = count_of(log(), "FORBID mirror all") - lifts;
  std::thread idle([&] { client({"tcpidle", "8000", "/tmp/idle-connected"}); });
  EXPECT_TRUE(eventually([&] { return h_.exec({"test", "-e", "/tmp/idle-connected"}).status == 0; },
                         seconds(5), milliseconds(20)))
      << "the idle peer is connected";
  std::thread local([&] { client({"mark", kMirrorGuid}); });
  EXPECT_TRUE(eventually([&] { return count_of(log(), "CANCLE FORBID mirror all") > lifts; }, seconds(20),
                         milliseconds(20)))
      << "the local mark runs";
  r = client({"tcp", cdp_request("ZEL_RC_CMD_CREATE_CDP", kMirrorGuid)});
  EXPECT_EQ(r.out, cdp_reply("RS_SUCCESS_START_CREATE_CDP", "0") + "\n");
  local.join();
  idle.join();
  ASSERT_TRUE(wait_log("create_cdp_finished", 10, 8));
  // The last mark restores the guard after it logs its end.
  auto restored = [&] {
    std::string l = log();
    return count_of(l, "FORBID mirror all") - count_of(l, "CANCLE FORBID mirror all");
  };
  EXPECT_TRUE(eventually([&] { return restored() >= restores + 1; }, seconds(20), milliseconds(100)));
  std::string l = log();
  EXPECT_EQ(count_of(l, "CANCLE FORBID mirror all"), lifts + 1);
  EXPECT_EQ(count_of(l, "FORBID mirror all") - count_of(l, "CANCLE FORBID mirror all"), restores + 1);
}

// Whether a write of other programs to the mirror is refused, as the guard
// has it: the write fails, and the mirror's image keeps what it had there.
bool mirror_refuses_writes(SimHost& h) {
  const uint64_t off = 60ull << 20;
  std::string before = head_of(h.image("sdc"), off + 4096).substr(off);
  ExecResult r = h.exec({"qemu-io", "-f", "raw", "-c", "write -P 0xa5 " + std::to_string(off) + " 4k",
                         h.nbd_uri("sdc")});
  std::string after = head_of(h.image("sdc"), off + 4096).substr(off);
  return after == before && after != std::string(4096, (char)0xa5) &&
         (r.status != 0 || r.out.find("failed") != std::string::npos);
}

// zelmird stopped while a mark has lifted the guard of all mirrors: the
// guard is back once it is gone (a stop it sees) or once it starts again
// (a kill it cannot see), before it serves anyone.
TEST_F(DaemonHost, GuardHoldsAfterAStopDuringAMark) {
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  ASSERT_TRUE(mirror_refuses_writes(h_)) << "guarded before any mark";
  const struct {
    const char* signal;
    bool seen;  // the daemon can act on it before it ends
  } cases[] = {{"TERM", true}, {"KILL", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    // The storage takes its time: the mark is still running when the stop comes.
    h_.write_file("/etc/zelcdpagt/markcdp.answer", "0 30000\n");
    int begun = count_of(h_.read_file(kCalls), "zel_call_markcdp begin");
    ExecResult r = client({"tcp", cdp_request("ZEL_RC_CMD_CREATE_CDP", kMirrorGuid)});
    ASSERT_EQ(r.out, cdp_reply("RS_SUCCESS_START_CREATE_CDP", "0") + "\n");
    ASSERT_TRUE(eventually([&] { return count_of(h_.read_file(kCalls), "zel_call_markcdp begin") > begun; },
                           seconds(10), milliseconds(50)));
    h_.exec({"sh", "-c", std::string("kill -") + c.signal + " $(cat /var/run/zelmir.pid)"});
    ASSERT_TRUE(eventually(
        [&] { return h_.exec({"sh", "-c", "kill -0 $(cat /var/run/zelmir.pid) 2>/dev/null"}).status != 0; },
        seconds(10), milliseconds(20)));
    if (c.seen) {
      EXPECT_TRUE(mirror_refuses_writes(h_)) << "restored as the daemon stopped" << log();
    }
    h_.write_file("/etc/zelcdpagt/markcdp.answer", "0 0\n");
    ASSERT_EQ(start_daemon().status, 0);
    ASSERT_TRUE(wait_stat("sync=Sync Finished run=Running primary=Up,/dev/sdb," + kPrimaryGuid +
                              " mirror=Up,/dev/sdc", 20))
        << stat_line();
    EXPECT_TRUE(mirror_refuses_writes(h_)) << "guarded again by the new daemon" << log();
    EXPECT_TRUE(head_of(h_.image("sdc"), 64 << 20).substr(512) == head_of(h_.image("sdb"), 64 << 20).substr(512))
        << "the mirror is the primary's copy";
  }
}

// A mark the storage does not answer is given up at its deadline on the
// host's clock: the guard is back and the local caller hears of a failure
// rather than waiting on.
TEST_F(DaemonHost, AMarkNotAnsweredInTimeIsGivenUp) {
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  h_.write_file("/etc/zelcdpagt/markcdp.answer", "0 600000\n");
  ExecResult mark;
  std::thread local([&] { mark = client({"mark", kMirrorGuid}); });
  EXPECT_TRUE(eventually([&] { return count_of(h_.read_file(kCalls), "zel_call_markcdp begin") > 0; },
                         seconds(10), milliseconds(50)));
  EXPECT_TRUE(wait_log("CANCLE FORBID mirror all", 10));
  h_.simctl({"clock", "advance", "61"});
  local.join();
  EXPECT_EQ(mark.status, 1) << mark.out;
  EXPECT_TRUE(wait_log("not answered within 60000 ms: given up", 10)) << log();
  EXPECT_TRUE(mirror_refuses_writes(h_)) << "the guard is back" << log();
  EXPECT_EQ(count_of(h_.read_file(kCalls), "zel_call_markcdp end"), 0) << "the storage is still at it";
  // The daemon serves on.
  EXPECT_EQ(client({"stat", kPrimaryGuid}).status, 0);
}

// A boot image script that hangs holds up nobody: the protect that ran it,
// a status request and a mark are answered at once, and the script is
// killed once its time on the host's clock is up.
TEST_F(DaemonHost, HangingBootImageScriptWedgesNothing) {
  const char script[] = "/usr/local/zelmir/bin/update_bootimage.sh";
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  h_.write_file(script, "#!/bin/sh\necho hanging >> /var/log/update_bootimage.log\nexec sleep 600\n");
  ASSERT_EQ(h_.exec({"chmod", "755", script}).status, 0);
  ASSERT_EQ(client({"unprotect", kPrimaryGuid}).status, 0);
  auto timed = [&](const std::vector<std::string>& args, double* s) {
    auto t0 = std::chrono::steady_clock::now();
    ExecResult r = client(args);
    *s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
  };
  double protect_s, stat_s;
  ExecResult r = timed({"protect", kPrimaryGuid, kMirrorGuid}, &protect_s);
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(eventually([&] { return count_of(h_.read_file(kBootLog), "hanging") >= 1; }, seconds(10),
                         milliseconds(50)));
  r = timed({"stat", kPrimaryGuid}, &stat_s);
  EXPECT_NE(r.out.find("count=1"), std::string::npos) << r.out;
  EXPECT_LT(protect_s, 5);
  EXPECT_LT(stat_s, 2);
  r = client({"tcp", cdp_request("ZEL_RC_CMD_CREATE_CDP", kMirrorGuid)});
  EXPECT_EQ(r.out, cdp_reply("RS_SUCCESS_START_CREATE_CDP", "0") + "\n");
  EXPECT_TRUE(wait_log("hmdev initialize not finished", 10)) << "the mark ran while the script hangs" << log();

  h_.simctl({"clock", "advance", "301"});
  EXPECT_TRUE(wait_log(std::string(script) + " still running after 300 s: killed", 10)) << log();
}

// The boot image script runs while the workers talk to the module and read
// disks: it inherits none of the daemon's descriptors (a worker's netlink
// socket would keep its port bound while the script runs).
TEST_F(DaemonHost, BootImageScriptInheritsNoDescriptor) {
  const char script[] = "/usr/local/zelmir/bin/update_bootimage.sh";
  const char fds_log[] = "/var/log/boot-fds.log";
  ASSERT_EQ(start_daemon().status, 0);
  // ls's own are 0 to 2 and its listing of /proc/self/fd.
  h_.write_file(script, std::string("#!/bin/sh\nls -l /proc/self/fd >> ") + fds_log + "\necho end-of-run >> " +
                            fds_log + "\n");
  ASSERT_EQ(h_.exec({"chmod", "755", script}).status, 0);
  std::atomic<bool> done{false};
  std::thread statall([&] {
    while (!done) h_.exec({"sh", "-c", "for i in 1 2 3 4 5 6 7 8 9 10; do " + kClient + " stat >/dev/null; done"});
  });
  const int kCycles = 15;
  for (int i = 0; i < kCycles; i++) {
    EXPECT_EQ(client({"protect", kPrimaryGuid, kMirrorGuid}).status, 0);
    EXPECT_EQ(client({"unprotect", kPrimaryGuid}).status, 0);
  }
  done = true;
  statall.join();
  EXPECT_TRUE(eventually([&] { return count_of(h_.read_file(fds_log), "end-of-run") >= kCycles; }, seconds(30),
                         milliseconds(100)));
  // Descriptors beyond ls's own, as "number -> target", from a listing.
  auto extra_fds = [](const std::string& listing) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < listing.size()) {
      size_t end = listing.find('\n', at);
      if (end == std::string::npos) end = listing.size();
      std::string line = listing.substr(at, end - at);
      at = end + 1;
      size_t arrow = line.find(" -> ");
      if (arrow == std::string::npos) continue;
      size_t sp = line.rfind(' ', arrow - 1);
      std::string fd = line.substr(sp + 1, arrow - sp - 1);
      std::string target = line.substr(arrow + 4);
      if (atoi(fd.c_str()) > 2 && target.compare(0, 6, "/proc/") != 0) out.push_back(fd + " -> " + target);
    }
    return out;
  };
  // What every program started in the host is given by whoever started the
  // test is not the daemon's.
  std::vector<std::string> given = extra_fds(h_.exec({"ls", "-l", "/proc/self/fd"}).out);
  std::string listing = h_.read_file(fds_log);
  std::vector<std::string> inherited;
  for (const std::string& e : extra_fds(listing))
    if (std::find(given.begin(), given.end(), e) == given.end()) inherited.push_back(e);
  printf("%d script runs, %zu descriptors inherited\n", count_of(listing, "end-of-run"), inherited.size());
  EXPECT_TRUE(inherited.empty()) << inherited.size() << " inherited, the first: " << inherited[0];
}

// Started by a service manager that leaves umask 0, the daemon writes
// nothing another user may change, and neither does the boot image script
// it runs, which rebuilds what the next boot runs as root.
TEST_F(DaemonHost, NothingTheDaemonOrItsScriptWritesIsOthersToChange) {
  ExecResult r = h_.exec({"sh", "-c", std::string("umask 0; exec ") + kZelmird});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(eventually([&] { return client({"stat"}).status == 0; }, seconds(10), milliseconds(100)));
  protect();
  ASSERT_TRUE(eventually([&] { return count_of(h_.read_file(kBootLog), "update_bootimage.sh run") >= 1; },
                         seconds(10), milliseconds(50)));
  // The outside library inside the daemon creates its files under this mask.
  r = h_.exec({"sh", "-c", "grep Umask /proc/$(cat /var/run/zelmir.pid)/status"});
  EXPECT_EQ(r.out, "Umask:\t0022\n");
  const std::string files[] = {kBootLog, kConf, kReg, "/var/run/zelmir.pid",
                               "/boot/vyrbitmap/hm_" + kPrimaryGuid + ".bitmap"};
  for (const std::string& f : files) {
    r = h_.exec({"stat", "-c", "%a", f});
    ASSERT_EQ(r.status, 0) << f << ": " << r.out;
    EXPECT_EQ(strtol(r.out.c_str(), nullptr, 8) & 022, 0) << f << " is " << r.out;
    r = h_.exec({"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "sh", "-c",
                 "echo nobody >> \"$1\"", "sh", f});
    EXPECT_NE(r.status, 0) << f << " written by uid 65534";
  }
}

TEST_F(DaemonHost, MarkOnUnsyncedProtectionIsRefused) {
  ASSERT_EQ(start_daemon().status, 0);
  protect();
  EXPECT_EQ(client({"mark", kMirrorGuid}).status, 1);
  EXPECT_NE(log().find("hmdev initialize not finished"), std::string::npos);
  EXPECT_EQ(count_of(h_.read_file(kCalls), "zel_call_markcdp"), 0);
}

// A protection the file records as stopped is not handed to the kernel, and
// the status thread removes it from the registry and the files.
TEST_F(DaemonHost, StoppedProtectionFromTheFileIsRemoved) {
  h_.write_file(kConf, conf_block("10000004", "/dev/sdb", "/dev/sdc"));
  ASSERT_EQ(start_daemon().status, 0);
  EXPECT_NE(log().find("hmdev /dev/sdb  has stopped"), std::string::npos) << log();
  bool gone = eventually(
      [&] { return h_.read_file(kConf).empty() && count_of(h_.read_file(kBootLog), "run") == 1; },
      seconds(30), milliseconds(200));
  EXPECT_TRUE(gone) << h_.read_file(kConf) << log();
  // The status pass that removed it never handed it to the kernel.
  EXPECT_EQ(count_of(log(), "add protect primary"), 0) << log();
  EXPECT_EQ(h_.read_file(kReg), "");
  EXPECT_NE(client({"stat"}).out.find("count=0"), std::string::npos);
}

// Lines of the host's syslog logged at the error level that hold the text.
int error_lines_with(const std::string& log, const std::string& text) {
  int n = 0;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    at = end + 1;
    if (line.size() < 3 || line[0] != '<' || line.find(text) == std::string::npos) continue;
    if (atoi(line.c_str() + 1) % 8 == LOG_ERR) n++;
  }
  return n;
}

// A bitmap file damaged while the host was down makes the module refuse it
// at the next start: the protection does not run and writes miss the mirror.
// The daemon must say so and never call it running; it takes the road of a
// first protect (a fresh file, a full copy), after which the mirror holds
// what was written meanwhile.  A file it cannot make again leaves the
// protection reported as stopped.
TEST_F(DaemonHost, DamagedBitmapFileIsSaidAndTheMirrorMadeWholeAgain) {
  const std::string bitmap = "/boot/vyrbitmap/hm_" + kPrimaryGuid + ".bitmap";
  auto put32 = [](std::string f, size_t off, uint32_t v) {
    memcpy(&f[off], &v, 4);
    return f;
  };
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> damage;
  } cases[] = {
      {"cut to 100 bytes", [](const std::string& f) { return f.substr(0, 100); }},
      {"bad magic", [&](const std::string& f) { return put32(f, 0, 0x12345678); }},
      {"bad version", [&](const std::string& f) { return put32(f, 4, 5); }},
      {"bad chunk size", [&](const std::string& f) { return put32(f, 44, 1000); }},
      {"bit pages over the superblock", [&](const std::string& f) { return put32(f, 24, 0); }},
  };
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  uint64_t off = 8 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kill_daemon();
    h_.stop();
    h_.write_file(bitmap, c.damage(h_.read_file(bitmap)));
    h_.start();
    // Written while nothing mirrors: only a full copy brings it over.
    off += 1 << 20;
    std::string cmd = "write -P " + std::to_string(off >> 20) + " " + std::to_string(off) + " 1M";
    ExecResult r = h_.exec({"qemu-io", "-f", "raw", "-c", cmd, h_.nbd_uri("sdb")});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_NE(head_of(h_.image("sdb"), off + 4096).substr(off), head_of(h_.image("sdc"), off + 4096).substr(off));

    ASSERT_EQ(start_daemon().status, 0);
    ASSERT_TRUE(wait_stat("sync=Sync Finished run=Running", 60)) << stat_line() << log();
    EXPECT_EQ(head_of(h_.image("sdc"), off + (1 << 20)).substr(off),
              head_of(h_.image("sdb"), off + (1 << 20)).substr(off))
        << "finished means the mirror has it";
    std::string l = log();
    EXPECT_EQ(error_lines_with(l, "bitmap file " + bitmap + " refused by the kernel module"), 1) << l;
    EXPECT_EQ(error_lines_with(l, "bitmap file " + bitmap + " made again"), 1) << l;
    h_.exec({"sh", "-c", ": > /var/log/messages"});
  }

  // In its place a directory the daemon cannot replace: the protection stays
  // out of work, and says so.
  kill_daemon();
  h_.stop();
  std::string upper = h_.file(bitmap);
  ASSERT_EQ(unlink(upper.c_str()), 0);
  ASSERT_EQ(mkdir(upper.c_str(), 0755), 0);
  h_.start();
  ASSERT_EQ(start_daemon().status, 0);
  EXPECT_TRUE(wait_log("bitmap file " + bitmap + " cannot be made again", 20)) << log();
  EXPECT_NE(stat_line().find("run=Stopped primary=Up,/dev/sdb"), std::string::npos) << stat_line();
  EXPECT_GE(error_lines_with(log(), "bitmap file " + bitmap + " refused by the kernel module"), 1);
}

// The file system of the bitmap fails (the module's page writes answer EIO)
// and then the mirror goes; a client's writes are acknowledged on the
// primary alone, and their bits never reach the file.  The daemon hears of
// the failed page from the module at once and writes down the full copy the
// protection owes before the mirror is taken away; from then on the status
// never says the protection in sync until a copy on a good bitmap has made
// the mirror whole: while it runs with the mirror back (the module's own
// counters carry the writes over, the bitmap is still broken), and after a
// power cut or a clean reboot, which bring back a file that lacks the bits.
TEST_F(DaemonHost, FailedBitmapPageOwesAFullCopy) {
  const std::string record = "/usr/local/zelmir/conf/hm_" + kPrimaryGuid + ".fullcopy";
  auto write_64k = [&](uint64_t offset, int pattern) {
    ExecResult w = h_.exec({"qemu-io", "-f", "raw", "-c",
                            "write -P " + std::to_string(pattern) + " " + std::to_string(offset) + " 64k",
                            h_.nbd_uri("sdb")});
    ASSERT_EQ(w.status, 0) << w.out;
  };
  enum End { kLive, kPowerCut, kReboot };
  struct Case {
    const char* what;
    End end;
  } cases[] = {{"mirror back while running", kLive}, {"power cut", kPowerCut}, {"clean reboot", kReboot}};
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  int pattern = 0x60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(finished_and_true(90));
    ASSERT_TRUE(bitmap_clean()) << "the writes below must set bits of their own";
    ASSERT_EQ(h_.read_file(record), "");
    ASSERT_EQ(h_.simctl({"fs", "fail", "/boot/vyrbitmap", "write"}).status, 0);
    write_64k(20 << 20, ++pattern);
    // Heard from the module, not found by a status pass.
    EXPECT_TRUE(wait_log("the kernel module reports status", 20)) << log();
    EXPECT_TRUE(wait_log("bitmap failed a page write", 20)) << log();
    EXPECT_EQ(access(h_.file(record).c_str(), F_OK), 0) << "the owed copy is on disk";
    // Asked for a copy now, the daemon says that it waits, and sends none.
    int starts = count_of(log(), "sync dev: /dev/sdb");
    ExecResult sync = h_.exec({kMirctl, "disk", "sync", "/dev/sdb"});
    EXPECT_EQ(sync.status, 0) << sync.out;
    EXPECT_NE(sync.out.find("cmd: DISK_SYNC success\n"), std::string::npos) << sync.out;
    EXPECT_NE(sync.out.find(" no copy of /dev/sdb starts now: its bitmap failed a page write; the full copy it "
                            "owes starts by itself once the bitmap loads well, at the kernel module's next load\n"),
              std::string::npos)
        << sync.out;
    EXPECT_EQ(count_of(log(), "sync dev: /dev/sdb"), starts) << "no Initialize went out";
    ASSERT_EQ(h_.simctl({"disk", "offline", "sdc"}).status, 0);
    for (int i = 0; i < 3; i++) write_64k((24 + 2 * i) << 20, ++pattern);
    ASSERT_GT(bytes_differing(), 0u) << "the writes missed the mirror";
    EXPECT_EQ(stat_line().find("Sync Finished"), std::string::npos) << stat_line();
    EXPECT_EQ(error_lines_with(log(), "bitmap failed a page write"), 1) << "said once: " << log();
    if (c.end == kLive) {
      ASSERT_EQ(h_.simctl({"disk", "heal", "sdc"}).status, 0);
      ASSERT_TRUE(eventually([&] { return bytes_differing() == 0; }, seconds(90), milliseconds(500)))
          << stat_line() << log();
      ASSERT_TRUE(wait_passes(1));
      EXPECT_EQ(stat_line().find("Sync Finished"), std::string::npos)
          << "the bitmap still fails: " << stat_line();
      // Only the module's next load brings a bitmap that can be written.
      h_.stop();
    } else if (c.end == kPowerCut) {
      h_.crash();
    } else {
      h_.stop();
    }
    h_.start();
    ASSERT_EQ(start_daemon().status, 0);
    EXPECT_TRUE(finished_and_true(90));
    EXPECT_TRUE(eventually([&] { return access(h_.file(record).c_str(), F_OK) != 0; }, seconds(30),
                           milliseconds(250)))
        << "the copy ran on a good bitmap: nothing is owed any more";
    h_.exec({"sh", "-c", ": > /var/log/messages"});
  }
}

// A bitmap file that is not the protection's own must never be trusted:
// each case below leaves the file the module will load without the bits of
// three writes the mirror missed (it was offline), and the protection must
// not come back in sync until a full copy ran.  A copy moved over the file
// while the protection runs (the module keeps writing into the file it
// loaded) is seen by the status pass and owes a full copy; a file with
// another chunk size is refused by the module and made again; an old copy
// in the fall-back directory is not taken while /boot/vyrbitmap is there.
TEST_F(DaemonHost, BitmapFileThatIsNotTheProtectionsOwnIsNotTrusted) {
  const std::string bitmap = "/boot/vyrbitmap/hm_" + kPrimaryGuid + ".bitmap";
  const std::string fallback = "/vyrboot/vyrbitmap/hm_" + kPrimaryGuid + ".bitmap";
  enum Kind { kReplacedWhileRunning, kOtherChunkSizeWhileDown, kOldFallBackCopy };
  struct Case {
    const char* what;
    Kind kind;
    const char* said;
  } cases[] = {
      {"a copy moved over the file while it runs", kReplacedWhileRunning, "is not the one of"},
      {"a 1 MiB chunk size written while the host is down", kOtherChunkSizeWhileDown,
       "refused by the kernel module"},
      {"the file gone, an old copy in /vyrboot/vyrbitmap", kOldFallBackCopy, "refused by the kernel module"},
  };
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  int pattern = 0x70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(finished_and_true(90));
    ASSERT_TRUE(bitmap_clean());
    if (c.kind == kReplacedWhileRunning) {
      ASSERT_EQ(h_.exec({"sh", "-c", "cp " + bitmap + " /tmp/copy && mv /tmp/copy " + bitmap}).status, 0);
      EXPECT_TRUE(wait_log(c.said, 30)) << log();
    }
    if (c.kind == kOldFallBackCopy) {
      ASSERT_EQ(h_.exec({"sh", "-c", "mkdir -p /vyrboot/vyrbitmap && cp " + bitmap + " " + fallback}).status, 0);
    }
    ASSERT_NO_FATAL_FAILURE(miss_three_writes(&pattern));
    if (c.kind == kReplacedWhileRunning) {
      h_.crash();
    } else {
      kill_daemon();
      h_.stop();
      if (c.kind == kOtherChunkSizeWhileDown) {
        std::string f = h_.read_file(bitmap);
        uint32_t mib = 1 << 20;
        memcpy(&f[44], &mib, 4);
        memset(&f[4096], 0, f.size() - 4096);
        h_.write_file(bitmap, f);
      } else {
        ASSERT_EQ(unlink(h_.file(bitmap).c_str()), 0);
      }
    }
    h_.start();
    ASSERT_EQ(start_daemon().status, 0);
    EXPECT_TRUE(finished_and_true(90));
    EXPECT_GE(error_lines_with(log(), c.said), 1) << log();
    h_.exec({"sh", "-c", ": > /var/log/messages; rm -rf /vyrboot"});
  }
}

// The first 24 bytes of a bitmap file's superblock hold its protection's
// identity from byte 8 on: the guid_t of the primary's GUID text.
std::string identity_of(uint32_t data1, uint16_t data2) {
  std::string id(16, '\0');
  memcpy(&id[0], &data1, 4);
  memcpy(&id[4], &data2, 2);
  return id;
}

// /boot put back from a copy while the host was down (a failed kernel update
// undone from a backup): the bitmap file the module loads lacks the bits of
// three writes the mirror missed, while hmdev.conf still says the protection
// needs recovery.  Put back over the file, as a new file in its place, or a
// clean file of another protection of the same size; or loaded by volreadd
// before zelmird starts: the protection must not be said in sync until a
// whole copy has made the mirror equal, which is said once at the error
// level.
TEST_F(DaemonHost, BitmapFileOlderThanTheProtectionsRecordOwesAFullCopy) {
  const std::string bitmap = "/boot/vyrbitmap/hm_" + kPrimaryGuid + ".bitmap";
  enum Put { kOverTheFile, kAsANewFile, kAnotherProtections };
  struct Case {
    const char* what;
    Put put;
    bool volreadd_first;
    const char* said;
  } cases[] = {
      {"its own earlier file written over the file", kOverTheFile, false, "older than the protection's record"},
      {"its own earlier file as a new file", kAsANewFile, false, "older than the protection's record"},
      {"another protection's clean file", kAnotherProtections, false, "belongs to another protection"},
      {"its own earlier file, loaded by volreadd", kAsANewFile, true, "older than the protection's record"},
  };
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  int pattern = 0x30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(finished_and_true(90));
    ASSERT_TRUE(bitmap_clean());
    std::string copy = h_.read_file(bitmap);
    ASSERT_GT(copy.size(), 4096u);
    ASSERT_EQ(copy.substr(8, 16), identity_of(kSig, 0)) << "the daemon writes the protection's identity";
    if (c.put == kAnotherProtections) copy.replace(8, 16, identity_of(0x7e1d0c3b, 0x4455));
    ASSERT_NO_FATAL_FAILURE(miss_three_writes(&pattern));
    ASSERT_TRUE(eventually([&] { return status_of_conf() == "14"; }, seconds(30), milliseconds(250)))
        << "hmdev.conf records the recovery owed: " << status_of_conf();
    kill_daemon();
    h_.stop();
    ASSERT_NE(h_.read_file(bitmap).substr(4096), copy.substr(4096)) << "the file has the writes' bits";
    if (c.put == kOverTheFile) {
      struct stat before, after;
      ASSERT_EQ(stat(h_.file(bitmap).c_str(), &before), 0);
      int fd = open(h_.file(bitmap).c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, copy.data(), copy.size(), 0), (ssize_t)copy.size());
      close(fd);
      ASSERT_EQ(stat(h_.file(bitmap).c_str(), &after), 0);
      ASSERT_EQ(before.st_ino, after.st_ino);
    } else {
      h_.write_file(bitmap, copy);
    }
    h_.start();
    if (c.volreadd_first) {
      ASSERT_EQ(h_.exec({"sh", "-c", "mkdir -p /vyrboot && cp /boot/hmdevs.reg /vyrboot/"}).status, 0);
      ExecResult r = h_.exec({"/usr/local/zelmir/bin/volreadd", "/dev/sdb"});
      ASSERT_EQ(r.status, 0) << r.out;
      ASSERT_NE(h_.simctl({"dmesg"}).out.find("finished init bitmap from disk"), std::string::npos)
          << "the module loaded the file before zelmird runs";
    }
    ASSERT_EQ(start_daemon().status, 0);
    EXPECT_TRUE(finished_and_true(90));
    EXPECT_EQ(error_lines_with(log(), c.said), 1) << log();
    h_.exec({"sh", "-c", ": > /var/log/messages"});
  }
}

// A bitmap file made before the daemon wrote identities (zeros there) is
// its protection's own as far as anyone can tell: with nothing recorded that
// says more than its bits, it is loaded and trusted, clean or with the bits
// of writes the mirror missed, and no whole copy is made.
TEST_F(DaemonHost, BitmapFileWithoutIdentityIsStillTrusted) {
  const std::string bitmap = "/boot/vyrbitmap/hm_" + kPrimaryGuid + ".bitmap";
  struct Case {
    const char* what;
    bool writes_missed;
  } cases[] = {{"clean", false}, {"with the bits of writes the mirror missed", true}};
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(finished_and_true(90));
    ASSERT_TRUE(bitmap_clean());
    if (c.writes_missed) {
      ASSERT_EQ(h_.simctl({"disk", "offline", "sdc"}).status, 0);
      write_mib(48 << 20, 0x51);
      ASSERT_TRUE(eventually([&] { return status_of_conf() == "14"; }, seconds(30), milliseconds(250)));
    }
    kill_daemon();
    h_.stop();
    std::string f = h_.read_file(bitmap);
    ASSERT_GT(f.size(), 4096u);
    f.replace(8, 16, std::string(16, '\0'));
    h_.write_file(bitmap, f);
    h_.start();
    ASSERT_EQ(start_daemon().status, 0);
    EXPECT_TRUE(finished_and_true(90));
    std::string l = log();
    EXPECT_EQ(l.find("owes a full copy"), std::string::npos) << l;
    EXPECT_EQ(error_lines_with(l, "bitmap file"), 0) << l;
    h_.exec({"sh", "-c", ": > /var/log/messages"});
  }
}

// Random bytes over the block of "hmdev.conf": the block is skipped, which
// the daemon says at the error level with the file and the lines; neither
// that file nor the boot registry (from which the module rebuilt the
// protection) is rewritten without it, not even when another disk is
// protected meanwhile, and that is said too.
TEST_F(DaemonHost, DamagedConfigurationIsSaidAndLeftForRepair) {
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  kill_daemon();
  std::string damaged = conf_block(status_of_conf(), "/dev/sdb", "/dev/sdc");
  for (size_t i = 40; i < 200; i++) damaged[i] = static_cast<char>((i * 37) ^ 0x5a);
  h_.write_file(kConf, damaged);
  std::string reg = h_.read_file(kReg);

  ASSERT_EQ(start_daemon().status, 0);
  std::string conf_path = "/usr/local/zelmir/conf//hmdev.conf";
  std::string l = log();
  EXPECT_GE(error_lines_with(l, conf_path + ": "), 1) << l;
  EXPECT_GE(error_lines_with(l, "lacks a volume or is damaged, skipped") +
                error_lines_with(l, "are no part of an hmdev block, skipped"),
            1)
      << l;
  EXPECT_NE(stat_line().find("count=0"), std::string::npos) << stat_line();

  // Another pair is protected: the registry changes, the files do not.
  const std::string other_guid = "7d3f1b2a-1111-2222-3333-444455556666";
  ASSERT_EQ(h_.simctl({"disk", "add", "sdd", "64M"}).status, 0);
  ASSERT_EQ(h_.simctl({"disk", "add", "sde", "64M", "--lun", other_guid}).status, 0);
  uint32_t sig = 0x11223344;
  int fd = open(h_.image("sdd").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &sig, sizeof(sig), 440), (ssize_t)sizeof(sig));
  close(fd);
  ExecResult r = client({"protect", "11223344-0000-0000-0000-000000000000", other_guid});
  EXPECT_NE(r.status, 0) << "made but not saved: " << r.out << log();
  EXPECT_NE(client({"stat"}).out.find("count=1"), std::string::npos) << client({"stat"}).out;
  EXPECT_TRUE(wait_log(conf_path + " was not read whole at start-up (parts of it are damaged, see the "
                       "lines said before): it and /boot/hmdevs.reg are left as they are; this change "
                       "is not saved", 5))
      << log();
  EXPECT_EQ(h_.read_file(kConf), damaged);
  EXPECT_EQ(h_.read_file(kReg), reg);
}

// The daemon at the 1,024 open files a server's init gives it, under 1,100
// local peers that each sent 3 bytes of a header and 600 silent TCP peers:
// it keeps serving, mirroring and judging disks right, and closes them all.
TEST_F(DaemonHost, SlowAndIdlePeersDoNotStarveTheDaemon) {
  ExecResult r = h_.exec({"sh", "-c", std::string("ulimit -n 1024 && exec ") + kZelmird});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(eventually([&] { return client({"stat"}).status == 0; }, seconds(10), milliseconds(100)));
  protect_and_sync();
  int passes_before = count_of(log(), "status pass ");
  auto daemon_fds = [&] { return h_.exec({"sh", "-c", "ls /proc/$(cat /var/run/zelmir.pid)/fd | wc -l"}).out; };
  std::string fds_before = daemon_fds();

  std::string flood_out;
  std::thread flood([&] { flood_out = client({"flood", "1100", "600", "20000", "/tmp/flood-ready"}).out; });
  bool ready = eventually([&] { return h_.exec({"test", "-e", "/tmp/flood-ready"}).status == 0; },
                          seconds(60), milliseconds(50));
  auto t0 = std::chrono::steady_clock::now();
  ExecResult st = h_.exec({"timeout", "90", "/usr/local/zelmir/bin/mirctl", "disk", "stat", "/dev/sdb"});
  double stat_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string fds = daemon_fds();

  // Writes still reach both disks.
  std::string cmd = "write -P 0x5a 2097152 1M";
  ExecResult w = h_.exec({"qemu-io", "-f", "raw", "-c", cmd, h_.nbd_uri("sdb")});
  std::string written = head_of(h_.image("sdb"), (3 << 20)).substr(2 << 20);
  std::string mirrored = head_of(h_.image("sdc"), (3 << 20)).substr(2 << 20);

  // The local peers' deadline passes on the host's clock.
  h_.simctl({"clock", "advance", "41"});
  flood.join();
  printf("flood: %s\nmirctl disk stat: %.2fs; descriptors in use: %s, before the flood: %s", flood_out.c_str(),
         stat_s, fds.c_str(), fds_before.c_str());
  ASSERT_TRUE(ready) << flood_out;
  EXPECT_NE(st.out.find("cmd: GET_STATUS success"), std::string::npos) << st.out;
  EXPECT_LT(stat_s, 2.5);
  EXPECT_LT(std::stoi(fds), 1000);
  EXPECT_EQ(w.status, 0) << w.out;
  EXPECT_EQ(written, std::string(1 << 20, 0x5a));
  EXPECT_EQ(mirrored, written) << "the mirror has the write";
  auto field = [&](const std::string& kind, const std::string& key) {
    size_t at = flood_out.find(kind + " held=");
    at = flood_out.find(key + "=", at);
    return at == std::string::npos ? -1 : atoi(flood_out.c_str() + at + key.size() + 1);
  };
  EXPECT_GT(field("unix", "held"), 0) << flood_out;
  EXPECT_EQ(field("unix", "closed"), field("unix", "held")) << flood_out;
  // A TCP peer whose handshake the full backlog never finished holds nothing
  // in the daemon, so its end is seen from the daemon's side: every
  // connection it took is closed, and it holds what it held before.
  EXPECT_GT(field("tcp", "closed"), 0) << flood_out;
  EXPECT_TRUE(eventually([&] { return daemon_fds() == fds_before; }, seconds(10), milliseconds(200)))
      << daemon_fds() << " descriptors, " << fds_before << " before";
  // A status pass ran meanwhile, and judged no disk down.
  EXPECT_GT(count_of(log(), "status pass "), passes_before) << log();
  EXPECT_EQ(count_of(log(), "offline!"), 0) << log();
  EXPECT_EQ(count_of(log(), "update hmdev"), 0) << log();
  EXPECT_NE(stat_line().find("primary=Up,/dev/sdb," + kPrimaryGuid + " mirror=Up,/dev/sdc"), std::string::npos)
      << stat_line();
}

// Root clients that send requests and never read a reply, on as many
// connections as are kept: each holds a few requests and no more, the
// administrator's mirctl is still served, and once the time for a reply to
// be taken has passed on the host's clock every one of them is closed.
TEST_F(DaemonHost, ClientsThatTakeNoReplyAreBoundedAndClosed) {
  // What the daemon holds, not what a memory checker keeps of what it freed.
  ExecResult r = h_.exec({"sh", "-c",
                          std::string("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0 exec ") +
                              kZelmird});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(eventually([&] { return client({"stat"}).status == 0; }, seconds(10), milliseconds(100)));
  protect();
  auto rss_kb = [&] {
    std::string st = h_.exec({"sh", "-c", "grep VmRSS /proc/$(cat /var/run/zelmir.pid)/status"}).out;
    size_t at = st.find_first_of("0123456789");
    return at == std::string::npos ? -1L : atol(st.c_str() + at);
  };
  long rss_before = rss_kb();
  const int kConns = 256, kRequests = 200;
  std::string out;
  std::thread t([&] {
    out = client({"noread", std::to_string(kConns), std::to_string(kRequests), "60000", "/tmp/noread-ready"}).out;
  });
  bool ready = eventually([&] { return h_.exec({"test", "-e", "/tmp/noread-ready"}).status == 0; }, seconds(200),
                          milliseconds(100));
  long rss_held = rss_kb();
  ExecResult st = h_.exec({"timeout", "30", "/usr/local/zelmir/bin/mirctl", "disk", "stat", "/dev/sdb"});
  h_.simctl({"clock", "advance", "41"});
  t.join();
  printf("%s\nzelmird RSS: %ld kB before, %ld kB with the clients held\nmirctl disk stat: %s\n", out.c_str(),
         rss_before, rss_held, st.out.c_str());
  ASSERT_TRUE(ready) << out;
  auto field = [&](const std::string& key) {
    size_t at = out.find(key + "=");
    return at == std::string::npos ? -1 : atoi(out.c_str() + at + key.size() + 1);
  };
  EXPECT_EQ(field("opened"), kConns) << out;
  EXPECT_LT(field("taken_most"), kRequests) << "the daemon read every request of a client that takes no reply";
  EXPECT_EQ(field("still_taking"), 0) << out;
  EXPECT_LT(rss_held - rss_before, 64L * 1024) << "kB grown";
  EXPECT_NE(st.out.find("cmd: GET_STATUS success"), std::string::npos) << st.out;
  EXPECT_EQ(field("closed"), field("held")) << out;
  EXPECT_NE(stat_line().find("primary=Up,/dev/sdb"), std::string::npos) << stat_line();
}

TEST_F(DaemonHost, CrashAndStartAgain) {
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  h_.crash();
  h_.start();
  ASSERT_EQ(start_daemon().status, 0);
  EXPECT_TRUE(wait_stat("run=Running primary=Up,/dev/sdb," + kPrimaryGuid + " mirror=Up,/dev/sdc", 20))
      << stat_line() << log();
  EXPECT_EQ(h_.read_file(kReg), reg_line("/dev/sdb", "/dev/sdc"));
}

// zelmird dies inside an unprotect, before or after the module's stop, and a
// client writes meanwhile; then it starts again, or the power goes and the
// host boots.  The protection never comes back as in sync with a mirror
// that missed the write: it is gone from both files and from the module,
// which lets go of the mirror LUN, and protecting it again copies it whole.
TEST_F(DaemonHost, UnprotectKilledMidwayNeverComesBackInSync) {
  struct Case {
    const char* step;
    bool power_cut;
  } cases[] = {
      {"unprotect-after-stop", false},
      {"unprotect-after-stop", true},
      {"unprotect-after-save", false},
      {"unprotect-after-save", true},
  };
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  int pattern = 0x30;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + (c.power_cut ? ", power cut" : ", restart"));
    // Not a copy the bitmap still owes from the sync: every bit is clean.
    ASSERT_TRUE(bitmap_clean());
    kill_daemon();
    ASSERT_EQ(start_daemon_dying_at(c.step).status, 0);
    EXPECT_NE(client({"unprotect", kPrimaryGuid}).status, 0);
    ASSERT_TRUE(daemon_gone());
    write_mib(4 << 20, ++pattern);
    // Before the stop, the module still mirrors it.
    if (strcmp(c.step, "unprotect-after-stop") == 0) {
      ASSERT_GT(bytes_differing(), 0u) << "the write missed the mirror";
    }
    if (c.power_cut) {
      h_.crash();
      h_.start();
    }
    ASSERT_EQ(start_daemon().status, 0);
    EXPECT_NE(client({"stat"}).out.find("count=0"), std::string::npos) << client({"stat"}).out << log();
    EXPECT_EQ(h_.read_file(kReg), "");
    EXPECT_EQ(h_.read_file(kConf), "");
    ExecResult w = h_.exec({"qemu-io", "-f", "raw", "-c", "write -P 1 8388608 4096", h_.nbd_uri("sdc")});
    EXPECT_TRUE(w.status == 0 && w.out.find("error") == std::string::npos)
        << "the module still guards the mirror: " << w.out;
    protect_and_sync();
    EXPECT_TRUE(finished_and_true(90));
  }
}

// zelmird dies inside a protect right after the module took the protection:
// started again, it knows the protection, and its files and the module agree.
TEST_F(DaemonHost, ProtectKilledAfterTheAddIsKnownAtTheNextStart) {
  ASSERT_EQ(start_daemon_dying_at("protect-after-add").status, 0);
  EXPECT_NE(client({"protect", kPrimaryGuid, kMirrorGuid}).status, 0);
  ASSERT_TRUE(daemon_gone());
  write_mib(8 << 20, 0x5e);
  ASSERT_EQ(start_daemon().status, 0);
  EXPECT_NE(client({"stat"}).out.find("count=1"), std::string::npos) << client({"stat"}).out << log();
  EXPECT_EQ(h_.read_file(kReg), reg_line("/dev/sdb", "/dev/sdc"));
  EXPECT_EQ(h_.read_file(kConf), conf_block(status_of_conf(), "/dev/sdb", "/dev/sdc"));
  ExecResult r = client({"sync", kPrimaryGuid});
  EXPECT_EQ(r.status, 0) << r.out << log();
  EXPECT_TRUE(finished_and_true(90));
  r = client({"unprotect", kPrimaryGuid});
  EXPECT_EQ(r.status, 0) << r.out << log();
  EXPECT_EQ(h_.read_file(kConf), "");
  EXPECT_EQ(h_.read_file(kReg), "");
}

// The module is unloaded and loaded again while a client writes, with the
// daemon running or dead across the reload: the protection comes back and
// copies what was written meanwhile.  A clean shutdown and boot copy nothing.
TEST_F(DaemonHost, ModuleReloadLosesNoWrites) {
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  for (bool daemon_dead : {false, true}) {
    SCOPED_TRACE(daemon_dead ? "daemon dead across the reload" : "daemon running");
    ASSERT_TRUE(bitmap_clean());
    if (daemon_dead) kill_daemon();
    ASSERT_EQ(h_.simctl({"rmmod"}).status, 0);
    write_mib(daemon_dead ? 12 << 20 : 16 << 20, daemon_dead ? 0x21 : 0x42);
    ASSERT_GT(bytes_differing(), 0u) << "the write missed the mirror";
    ASSERT_EQ(h_.simctl({"insmod"}).status, 0);
    if (daemon_dead) {
      ASSERT_EQ(start_daemon().status, 0);
    }
    EXPECT_TRUE(finished_and_true(90));
  }
  // Once the bitmap is clean (its bit bytes are 0), a clean shutdown and
  // boot find nothing to copy.
  ASSERT_TRUE(bitmap_clean());
  h_.stop();
  h_.start();
  ASSERT_EQ(start_daemon().status, 0);
  EXPECT_TRUE(finished_and_true(30));
  std::string dmesg = h_.simctl({"dmesg"}).out;
  EXPECT_NE(dmesg.find("finished init bitmap from disk"), std::string::npos) << dmesg;
  EXPECT_EQ(dmesg.find("bit dirty"), std::string::npos) << "a clean boot copies nothing";
}

// zelmird dies between the renames of the boot registry and of hmdev.conf,
// then the power goes: the module rebuilds from the registry a protection
// the daemon never saved.  At start the daemon stops it and writes the
// registry again; the same primary is then protected and synced for real.
TEST_F(DaemonHost, FilesThatDisagreeAreMadeToAgreeAtStart) {
  ASSERT_EQ(start_daemon_dying_at("conf-between-renames").status, 0);
  EXPECT_NE(client({"protect", kPrimaryGuid, kMirrorGuid}).status, 0);
  ASSERT_TRUE(daemon_gone());
  ASSERT_EQ(h_.read_file(kReg), reg_line("/dev/sdb", "/dev/sdc"));
  ASSERT_EQ(h_.read_file(kConf), "");
  h_.crash();
  h_.start();
  ASSERT_EQ(start_daemon().status, 0);
  EXPECT_EQ(h_.read_file(kReg), "") << log();
  EXPECT_EQ(h_.read_file(kConf), "");
  EXPECT_TRUE(wait_log("is held by the module but by no protection of", 5)) << log();
  protect();
  ExecResult r = client({"sync", kPrimaryGuid});
  EXPECT_EQ(r.status, 0) << r.out << log();
  EXPECT_TRUE(finished_and_true(90));
  EXPECT_EQ(h_.read_file(kReg), reg_line("/dev/sdb", "/dev/sdc"));
}

// A change the daemon cannot write into its files is made, answered as not
// saved, said at the error level, and saved by a later status pass once the
// files can be written.
TEST_F(DaemonHost, AChangeThatCannotBeSavedIsSaidAndSavedLater) {
  ASSERT_EQ(start_daemon().status, 0);
  const std::string in_the_way = std::string(kReg) + "_back";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* reply;
    const char* said;   // by the daemon at the error level
    const char* count;  // protections after the change
  } cases[] = {
      {"protect", {"rawprotect", "5d3f2a10", "/dev/sdb", "/dev/sdc", kMirrorGuid}, "retcode=33\n",
       "the protection is made but could not be saved", "count=1"},
      {"unprotect", {"unprotect", kPrimaryGuid}, "rc=-33\n", "the protection is removed but could not be saved",
       "count=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string conf = h_.read_file(kConf), reg = h_.read_file(kReg);
    ASSERT_EQ(h_.exec({"mkdir", in_the_way}).status, 0);
    ExecResult r = client(c.args);
    EXPECT_EQ(r.out, c.reply) << log();
    EXPECT_EQ(error_lines_with(log(), c.said), 1) << log();
    EXPECT_NE(client({"stat"}).out.find(c.count), std::string::npos) << "made in the module";
    EXPECT_EQ(h_.read_file(kConf), conf);
    EXPECT_EQ(h_.read_file(kReg), reg);
    ASSERT_EQ(h_.exec({"rmdir", in_the_way}).status, 0);
    EXPECT_TRUE(eventually([&] { return h_.read_file(kConf) != conf && h_.read_file(kReg) != reg; },
                           seconds(30), milliseconds(250)))
        << log();
  }
  EXPECT_EQ(h_.read_file(kConf), "");
  EXPECT_EQ(h_.read_file(kReg), "");
}

// zelmird dies before the boot image script it owes runs: it runs it when it
// starts again.
TEST_F(DaemonHost, ABootImageRunOwedIsMadeAfterARestart) {
  ASSERT_EQ(start_daemon_dying_at("boot-script-run").status, 0);
  client({"protect", kPrimaryGuid, kMirrorGuid});
  ASSERT_TRUE(daemon_gone());
  EXPECT_EQ(count_of(h_.read_file(kBootLog), "update_bootimage.sh run"), 0);
  ASSERT_EQ(start_daemon().status, 0);
  EXPECT_TRUE(eventually([&] { return count_of(h_.read_file(kBootLog), "update_bootimage.sh run") >= 1; },
                         seconds(10), milliseconds(50)))
      << log();
}

// "hmdev.conf" made unreadable while zelmird was down (a directory in its
// place: it opens, and every read fails).  The daemon starts without the
// protections the file names and says why; it stops nothing the module
// holds and rewrites neither file, so a client's writes are still mirrored.
// Once the file is whole again, the next boot protects as before.
TEST_F(DaemonHost, UnreadableConfigurationStopsAndRewritesNothing) {
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  ASSERT_TRUE(bitmap_clean());
  kill_daemon();
  const std::string conf = h_.read_file(kConf), reg = h_.read_file(kReg);
  ASSERT_EQ(reg, reg_line("/dev/sdb", "/dev/sdc"));
  ASSERT_EQ(h_.exec({"sh", "-c", std::string("rm ") + kConf + " && mkdir " + kConf}).status, 0);

  ASSERT_EQ(start_daemon().status, 0);
  ASSERT_TRUE(wait_passes(1)) << log();
  write_mib(4 << 20, 0x44);
  EXPECT_EQ(bytes_differing(), 0u) << "the module still mirrors: " << log();
  EXPECT_EQ(h_.read_file(kReg), reg);
  std::string l = log();
  EXPECT_EQ(error_lines_with(l, "/usr/local/zelmir/conf//hmdev.conf could not be read: Is a directory"), 1)
      << l;
  EXPECT_EQ(error_lines_with(l, ": stopped"), 0) << l;
  EXPECT_EQ(error_lines_with(l, "protection " + kPrimaryGuid + " is held by the module, mirroring; "), 1) << l;
  EXPECT_EQ(l.find("Read-only file system"), std::string::npos) << l;

  // Whole again: the next boot brings the protection back, and it is true.
  kill_daemon();
  ASSERT_EQ(h_.exec({"rmdir", kConf}).status, 0);
  h_.write_file(kConf, conf);
  h_.stop();
  h_.start();
  ASSERT_EQ(start_daemon().status, 0);
  write_mib(6 << 20, 0x46);
  EXPECT_TRUE(finished_and_true(90));
  EXPECT_EQ(h_.read_file(kReg), reg);
}

// What an administrator may do to "hmdev.conf" while the host is down:
// comments outside and inside the blocks, CR LF line ends, trailing blanks,
// blank lines, keys without blanks, reordered keys.  After the boot the
// protection runs, its "Sync Finished" is true, and both files hold it as
// the daemon writes it.
TEST_F(DaemonHost, AdministratorsEditsOfTheFileKeepTheProtection) {
  struct Case {
    const char* what;
    std::function<std::string(std::string)> edit;
  } cases[] = {
      {"comments between the blocks", [](std::string c) { return "# primary sdb, mirror sdc\n" + c + "# end\n"; }},
      {"comments inside the blocks",
       [](std::string c) {
         c.replace(c.find("\tmode"), 0, "\t# keep\n");
         c.replace(c.find("\t\tid_type = 2"), 0, "\t\t# the mirror LUN\n");
         return c;
       }},
      {"CR LF line ends",
       [](std::string c) {
         std::string out;
         for (char ch : c) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
         return out;
       }},
      {"trailing blanks after the identities",
       [](std::string c) {
         for (const std::string& v : {std::string("5d3f2a10"), kPrimaryGuid, kMirrorGuid}) {
           const std::string line = "= " + v + "\n";
           for (size_t at = c.find(line); at != std::string::npos; at = c.find(line, at + line.size()))
             c.replace(at + line.size() - 1, 0, "  \t");
         }
         return c;
       }},
      {"blank lines, keys without blanks, reordered keys",
       [](std::string c) {
         c = "\n  \n" + c;
         c.replace(c.find("mode = 1"), 8, "mode=1");
         std::string guid_line = "\t\tguid = " + kMirrorGuid + "\n";
         c.erase(c.find(guid_line), guid_line.size());
         c.replace(c.find("\t\tname = /dev/sdc"), 0, guid_line);
         return c;
       }},
  };
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  int pattern = 0x50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(bitmap_clean());
    kill_daemon();
    const std::string status = status_of_conf();
    const std::string edited = c.edit(conf_block(status, "/dev/sdb", "/dev/sdc"));
    h_.stop();
    h_.write_file(kConf, edited);
    h_.start();
    ASSERT_EQ(start_daemon().status, 0);
    write_mib(8 << 20, ++pattern);
    EXPECT_TRUE(finished_and_true(90));
    EXPECT_EQ(h_.read_file(kReg), reg_line("/dev/sdb", "/dev/sdc"));
    EXPECT_EQ(h_.read_file(kConf), conf_block(status_of_conf(), "/dev/sdb", "/dev/sdc"));
    EXPECT_EQ(error_lines_with(log(), "hmdev.conf"), 0) << log();
    h_.exec({"sh", "-c", ": > /var/log/messages"});
  }
}

// An unprotect made while "hmdev.conf" holds a comment is saved: after a
// boot the protection stays undone, and what was written on the freed LUN
// stays there while the primary takes writes.
TEST_F(DaemonHost, UnprotectWithACommentInTheFileStaysUndone) {
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  kill_daemon();
  h_.write_file(kConf, "# note\n" + h_.read_file(kConf));
  ASSERT_EQ(start_daemon().status, 0);
  ExecResult r = client({"unprotect", kPrimaryGuid});
  EXPECT_EQ(r.status, 0) << r.out << log();
  EXPECT_EQ(h_.read_file(kConf), "");
  EXPECT_EQ(h_.read_file(kReg), "");
  ExecResult w = h_.exec({"qemu-io", "-f", "raw", "-c", "write -P 119 8388608 1M", h_.nbd_uri("sdc")});
  ASSERT_TRUE(w.status == 0 && w.out.find("error") == std::string::npos) << w.out;
  const std::string lun = head_of(h_.image("sdc"), 9 << 20).substr(8 << 20);

  kill_daemon();
  h_.stop();
  h_.start();
  ASSERT_EQ(start_daemon().status, 0);
  ASSERT_TRUE(wait_passes(2)) << log();
  EXPECT_NE(client({"stat"}).out.find("count=0"), std::string::npos) << client({"stat"}).out;
  write_mib(8 << 20, 0x33);
  EXPECT_TRUE(head_of(h_.image("sdc"), 9 << 20).substr(8 << 20) == lun) << "the freed LUN was written";
}

}  // namespace

namespace {

// How the host goes on after a cancel whose Stop the module answered late.
enum class After { kRunning, kRestart, kReboot, kPowerCut };

}  // namespace

class LateAnswerHost : public DaemonHost {
 protected:
  // Whether a request of the held command waits in the host's kernel.
  bool one_held() {
    return eventually([&] { return h_.simctl({"netlink", "held"}).out == "1\n"; }, seconds(40),
                      milliseconds(20));
  }

  // Whether the mirror takes a write of another opener: the module guards it
  // only while it holds a protection of it.
  bool mirror_unguarded() {
    ExecResult w = h_.exec({"qemu-io", "-f", "raw", "-c", "write -P 1 8388608 4096", h_.nbd_uri("sdc")});
    return w.status == 0 && w.out.find("error") == std::string::npos;
  }

  // The cancel's Stop reaches the module only after zelmird's 30 s wait; the
  // module then stops mirroring, and a client writes to the primary alone.
  // However the host goes on, the protection must not come back as in sync
  // over a mirror that missed those writes: the cancel was carried out.
  void cancel_with_a_late_stop(After after) {
    ASSERT_EQ(start_daemon().status, 0);
    protect_and_sync();
    ASSERT_TRUE(bitmap_clean()) << "a copy still owed from the sync";
    ASSERT_EQ(h_.simctl({"netlink", "hold", "2"}).status, 0);  // Stop Protection
    ExecResult cancel;
    std::thread t([&] { cancel = client({"unprotect", kPrimaryGuid}); });
    bool held = one_held();
    t.join();  // zelmird gives up its wait and answers
    const std::string stat = stat_line();
    h_.simctl({"netlink", "release"});
    ASSERT_TRUE(held) << "the Stop never reached the module" << log();
    EXPECT_NE(cancel.out.find("rc=-19"), std::string::npos)  // "Try again later"
        << "neither done nor refused while the module has not answered: " << cancel.out << log();
    EXPECT_NE(stat.find("run=Unknown"), std::string::npos) << stat;
    EXPECT_EQ(stat.find("Sync Finished"), std::string::npos) << stat;
    EXPECT_EQ(h_.read_file(kReg), "") << "a boot would bring it back from the files";
    ASSERT_TRUE(eventually([&] { return h_.simctl({"dmesg"}).out.find("hm_nl_stop_protect") != std::string::npos; },
                           seconds(20), milliseconds(50)))
        << "the module never ran the Stop";
    write_mib(4 << 20, 0x6a);
    ASSERT_GT(bytes_differing(), 0u) << "the write reached the mirror: the module still mirrors";
    switch (after) {
      case After::kRunning: break;
      case After::kRestart: kill_daemon(); break;
      case After::kReboot: h_.stop(); h_.start(); break;
      case After::kPowerCut: h_.crash(); h_.start(); break;
    }
    if (after != After::kRunning) {
      ASSERT_EQ(start_daemon().status, 0);
    }
    ASSERT_TRUE(wait_passes(2)) << log();
    EXPECT_NE(client({"stat"}).out.find("count=0"), std::string::npos) << client({"stat"}).out << log();
    EXPECT_EQ(h_.read_file(kReg), "");
    EXPECT_EQ(h_.read_file(kConf), "");
    EXPECT_TRUE(mirror_unguarded()) << "the module still guards the mirror";
    protect_and_sync();
    EXPECT_TRUE(finished_and_true(90));
  }
};

TEST_F(LateAnswerHost, CancelWithALateStopWhileRunning) { cancel_with_a_late_stop(After::kRunning); }
TEST_F(LateAnswerHost, CancelWithALateStopThenRestart) { cancel_with_a_late_stop(After::kRestart); }
TEST_F(LateAnswerHost, CancelWithALateStopThenReboot) { cancel_with_a_late_stop(After::kReboot); }
TEST_F(LateAnswerHost, CancelWithALateStopThenPowerCut) { cancel_with_a_late_stop(After::kPowerCut); }

// The mirror failed and came back; the status pass's Add reaches the module
// only after zelmird's wait, while a cancel runs.  The cancel learns what
// came of the Add before it stops the protection, so the late Add does not
// leave a protection in the module that no file and no command knows (one
// that guards the mirror and refuses a new protect).
TEST_F(LateAnswerHost, CancelDuringALatePassAddLeavesNothingBehind) {
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  ASSERT_EQ(h_.simctl({"disk", "offline", "sdc"}).status, 0);
  ASSERT_TRUE(wait_log("mirror '/dev/sdc?(" + kMirrorGuid + ")' offline!", 30)) << log();
  ASSERT_EQ(h_.simctl({"netlink", "hold", "1"}).status, 0);
  ASSERT_EQ(h_.simctl({"disk", "heal", "sdc"}).status, 0);
  bool held = one_held();
  auto added_at = std::chrono::steady_clock::now();
  ExecResult cancel;
  std::thread t([&] { cancel = client({"unprotect", kPrimaryGuid}); });
  // The Add lands 33 s after it was sent: after zelmird's wait, before the
  // cancel could give up on it.
  std::this_thread::sleep_until(added_at + seconds(33));
  h_.simctl({"netlink", "release"});
  t.join();
  ASSERT_TRUE(held) << "the pass's Add never reached the module" << log();
  EXPECT_NE(cancel.out.find("rc=0"), std::string::npos) << cancel.out << log();
  ASSERT_TRUE(wait_passes(2)) << log();
  EXPECT_NE(client({"stat"}).out.find("count=0"), std::string::npos) << client({"stat"}).out;
  EXPECT_EQ(h_.read_file(kReg), "");
  EXPECT_TRUE(mirror_unguarded()) << "the module holds a protection nothing knows" << h_.simctl({"dmesg"}).out;
  protect_and_sync();
  EXPECT_TRUE(finished_and_true(90));
}

// The module lets go of a protection behind zelmird's back (here a Stop sent
// straight to it, as a late one lands) while a client writes: those writes
// reach the primary alone.  Whether zelmird runs on or starts again after
// it, the protection is added again and copied whole, never said to be in
// sync over the mirror that missed them.
TEST_F(LateAnswerHost, AProtectionTheModuleDroppedIsCopiedWhole) {
  const std::string kHmnl = testsupport::test_program("hmnl");
  ASSERT_EQ(start_daemon().status, 0);
  protect_and_sync();
  int pattern = 0x70;
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "zelmird started again" : "zelmird running");
    ASSERT_TRUE(bitmap_clean());
    if (restart) kill_daemon();
    int said = count_of(log(), "the module no longer holds it");
    // A running zelmird's pass may find the drop before the client writes;
    // its Add waits until the write is in, so the write reaches the primary
    // alone whenever the pass comes.
    ASSERT_EQ(h_.simctl({"netlink", "hold", "1"}).status, 0);  // Add Protection
    struct Release {
      SimHost& h;
      ~Release() { h.simctl({"netlink", "release"}); }
    } release{h_};
    ExecResult r = h_.exec({kHmnl, "cmd", "2", kPrimaryGuid});  // Stop Protection
    ASSERT_EQ(r.status, 0) << r.out;
    write_mib(20 << 20, ++pattern);
    ASSERT_GT(bytes_differing(), 0u) << "the write reached the mirror: the module still mirrors";
    ASSERT_EQ(h_.simctl({"netlink", "release"}).status, 0);
    if (restart) {
      ASSERT_EQ(start_daemon().status, 0);
    }
    EXPECT_TRUE(wait_log("the module no longer holds it", 40, said + 1)) << log();
    EXPECT_TRUE(finished_and_true(90));
  }
}

namespace {

const std::string kOtherMirrorGuid = "7e5f3d4c-1111-2222-3333-444455556666";

// Two protections, sdb onto sdc and sdd onto sde, each written to; sde stops
// answering (a LUN whose path is gone while the SCSI layer waits out its
// time-outs).  Only what concerns sde waits for it.
class HungMirrorHost : public DaemonHost {
 protected:
  HungMirrorHost()
      : DaemonHost({"--disk", "sdb:64M", "--lun", "sdc:64M:" + kMirrorGuid, "--disk", "sdd:64M", "--lun",
                    "sde:64M:" + kOtherMirrorGuid}) {}

  ExecResult mirctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/local/zelmir/bin/mirctl", "disk"};
    argv.insert(argv.end(), args.begin(), args.end());
    return h_.exec(argv);
  }

  // zelmird started, sdb protected onto sdc and sdd onto sde, both in sync.
  void start_both_in_sync() {
    ASSERT_EQ(start_daemon({"-d", "7"}).status, 0);
    for (const auto& pair : {std::pair<std::string, std::string>{"sdb", "sdc"}, {"sdd", "sde"}}) {
      ExecResult r = mirctl({"protect", "primary=/dev/" + pair.first, "mirror=/dev/" + pair.second});
      ASSERT_EQ(r.status, 0) << r.out << log();
      ASSERT_EQ(mirctl({"sync", "/dev/" + pair.first}).status, 0);
    }
    ASSERT_TRUE(in_sync("sdb", "sdc", 90));
    ASSERT_TRUE(in_sync("sdd", "sde", 90));
  }

  // Whatever ends the test, sde is let go and the waiting clients joined.
  struct LetGo {
    std::function<void()> fn;
    ~LetGo() { fn(); }
  };

  // A request about sdb, and a text its answer holds.
  struct Ask {
    const char* what;
    const char* cmd;
    const char* expect;
  };
  // Each request is answered in its usual time while sdd's slow one (whose
  // end sets ended, with its result) is still under way.  Each is cut off
  // well past its bound, so that one that waits for sdd's fails the test.
  void ask_sdb_while(const char* slow, const std::vector<Ask>& asks, const std::atomic<bool>& ended,
                     const ExecResult& slow_result) {
    for (const Ask& a : asks) {
      SCOPED_TRACE(a.what);
      auto t0 = std::chrono::steady_clock::now();
      ExecResult r = h_.exec({"timeout", "30", kMirctl, "disk", a.cmd, "/dev/sdb"});
      auto took = std::chrono::steady_clock::now() - t0;
      printf("%s of sdb while sdd's %s waits: %lld ms\n", a.what, slow,
             (long long)std::chrono::duration_cast<milliseconds>(took).count());
      fflush(stdout);
      ASSERT_FALSE(ended) << "sdd's " << slow << " ended before the " << a.what << " of sdb: " << slow_result.out
                          << log();
      EXPECT_LT(took, seconds(10)) << r.out;
      EXPECT_NE(r.out.find(a.expect), std::string::npos) << r.out << log();
      EXPECT_EQ(r.out.find("Try again later"), std::string::npos) << r.out;
    }
  }

  // The copy of the protection of primary is finished and true.
  ::testing::AssertionResult in_sync(const std::string& primary, const std::string& mirror, int limit_s) {
    bool finished = eventually(
        [&] { return mirctl({"stat", "/dev/" + primary}).out.find("Sync Status:\tSync Finished") != std::string::npos; },
        seconds(limit_s), milliseconds(250));
    if (!finished) return ::testing::AssertionFailure() << primary << " never in sync: " << mirctl({"stat", "/dev/" + primary}).out;
    std::string p = head_of(h_.image(primary), 64 << 20), m = head_of(h_.image(mirror), 64 << 20);
    if (p.size() != m.size() || p.compare(512, std::string::npos, m, 512, std::string::npos) != 0)
      return ::testing::AssertionFailure() << primary << " and " << mirror << " differ";
    return ::testing::AssertionSuccess();
  }
};

// sde is held for the better part of a minute.  First with only sdd's
// writer waiting on it; then with a copy of sdd started meanwhile, whose
// first unit waits behind that write and bars every later request of sdd's
// primary in the module, so that a read of sdd blocks there too; last well
// past half a minute into the hold.  Requests about sdb, sdd's stat and the
// status passes answer throughout.
TEST_F(HungMirrorHost, OneDiskThatDoesNotAnswerHoldsOnlyWhatConcernsIt) {
  ASSERT_NO_FATAL_FAILURE(start_both_in_sync());

  // Held until let go: every request sde takes meanwhile waits.
  ASSERT_EQ(h_.simctl({"disk", "delay", "sde", "-1"}).status, 0);
  auto held = std::chrono::steady_clock::now();
  // sdd's writer waits for its mirror; sdb's is acknowledged meanwhile.
  std::atomic<bool> hung_written{false};
  ExecResult hung_write;
  std::thread writer([&] {
    hung_write = try_write_mib(20 << 20, 0x5a, "sdd");
    hung_written = true;
  });
  write_mib(8 << 20, 0x3c, "sdb");
  // A read of sdd's primary, sent once its copy has started.
  std::atomic<bool> sdd_read{false};
  ExecResult sdd_read_result;
  std::thread reader;
  // Whatever ends the test, sde is let go and the waiting clients joined.
  LetGo let_go{[&] {
    h_.simctl({"disk", "delay", "sde", "off"});
    if (writer.joinable()) writer.join();
    if (reader.joinable()) reader.join();
  }};

  struct Ask {
    const char* what;
    std::vector<std::string> args;
    const char* expect;
    // What it says while reads of sdd wait in the module.
    const char* expect_barred;
  } asks[] = {
      {"stat of the other protection", {"stat", "/dev/sdb"}, "Sync Status:\tSync Finished", nullptr},
      {"list", {"list"}, "Disk:\t/dev/sdb", "Note: /dev/sdd does not answer now: its size and identity cannot be read"},
      {"statall", {"statall"}, "Volume ID:    \t\t", nullptr},
      {"sync of the other protection", {"sync", "/dev/sdb"}, "success", nullptr},
      {"stopsync of the other protection", {"stopsync", "/dev/sdb"}, "", nullptr},
      {"stat of the hung protection", {"stat", "/dev/sdd"}, "Sync Status:", "Note: /dev/sdd does not answer now: its disks are as last read"},
  };
  // Each request is cut off well past its bound, so that one that waits for
  // sde fails the test rather than holding it until the end of the hold.
  auto ask_all = [&](const char* when, bool barred) {
    SCOPED_TRACE(when);
    for (const Ask& a : asks) {
      SCOPED_TRACE(a.what);
      std::vector<std::string> argv = {"timeout", "30", "/usr/local/zelmir/bin/mirctl", "disk"};
      argv.insert(argv.end(), a.args.begin(), a.args.end());
      auto t0 = std::chrono::steady_clock::now();
      ExecResult r = h_.exec(argv);
      auto took = std::chrono::steady_clock::now() - t0;
      printf("%s, %s: %lld ms\n", when, a.what, (long long)std::chrono::duration_cast<milliseconds>(took).count());
      fflush(stdout);
      ASSERT_FALSE(hung_written) << "sde answered before " << a.what;
      if (reader.joinable()) {
        ASSERT_FALSE(sdd_read) << "a read of sdd answered before " << a.what;
      }
      EXPECT_LT(took, seconds(10)) << r.out;
      EXPECT_NE(r.out.find(barred && a.expect_barred ? a.expect_barred : a.expect), std::string::npos) << r.out;
    }
    // Status passes go on.
    EXPECT_TRUE(wait_passes(2, 30)) << log();
    ASSERT_FALSE(hung_written) << "sde answered before the passes";
  };
  ask_all("sde held", false);
  if (HasFatalFailure()) return;

  // The copy of sdd starts, and its first unit waits behind the held write.
  {
    auto t0 = std::chrono::steady_clock::now();
    ExecResult r = h_.exec({"timeout", "30", "/usr/local/zelmir/bin/mirctl", "disk", "resync", "/dev/sdd"});
    auto took = std::chrono::steady_clock::now() - t0;
    printf("resync of the hung protection: %lld ms\n",
           (long long)std::chrono::duration_cast<milliseconds>(took).count());
    fflush(stdout);
    EXPECT_LT(took, seconds(10)) << r.out;
    ASSERT_EQ(r.status, 0) << r.out << log();
    ASSERT_NE(r.out.find("success"), std::string::npos) << r.out << log();
  }
  reader = std::thread([&] {
    sdd_read_result = h_.exec({"qemu-io", "-f", "raw", "-c", "read 0 512", h_.nbd_uri("sdd")});
    sdd_read = true;
  });
  ask_all("sdd's copy waits on sde", true);
  if (HasFatalFailure()) return;
  // Well past half a minute into the hold, the status passes going on meanwhile.
  while (std::chrono::steady_clock::now() - held < seconds(40)) ASSERT_TRUE(wait_passes(1, 30)) << log();
  ask_all("sde held for 40 s, sdd's copy waiting", true);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(sdd_read) << "a read of sdd answered during the hold";

  ASSERT_EQ(h_.simctl({"disk", "delay", "sde", "off"}).status, 0);
  writer.join();
  reader.join();
  EXPECT_EQ(hung_write.status, 0) << hung_write.out;
  EXPECT_EQ(sdd_read_result.status, 0) << sdd_read_result.out;
  ASSERT_EQ(mirctl({"sync", "/dev/sdb"}).status, 0);
  EXPECT_TRUE(in_sync("sdb", "sdc", 120));
  EXPECT_TRUE(in_sync("sdd", "sde", 120));
  // No acknowledged write is lost.
  EXPECT_EQ(head_of(h_.image("sdb"), (8 << 20) + 4096).substr(8 << 20), std::string(4096, '\x3c'));
  EXPECT_EQ(head_of(h_.image("sdd"), (20 << 20) + 4096).substr(20 << 20), std::string(4096, '\x5a'));
}

// sdd's cancel waits for the module's Stop, which waits on sde: held, with
// sdd's writer waiting on it.  Its answer is not known for half a minute
// and more.  Meanwhile each request that acts on sdb is answered in its
// usual time, the cancel still under way when it is.  Once sde answers,
// the cancel is carried out, as the module and the files both say.
TEST_F(HungMirrorHost, ACancelWaitingOnItsMirrorHoldsNoRequestOfAnotherProtection) {
  ASSERT_NO_FATAL_FAILURE(start_both_in_sync());
  // sdd's primary volume, as the module and the files know it.
  std::string st = mirctl({"stat", "/dev/sdd"}).out;
  size_t at = st.find("Volume ID:    \t\t");
  ASSERT_NE(at, std::string::npos) << st;
  const std::string sdd_id = st.substr(at + 16, 36);
  auto module_status = [&] { return h_.exec({testsupport::test_program("hmnl"), "status", sdd_id}).out; };
  ASSERT_NE(module_status().find("retcode=0 "), std::string::npos) << module_status();
  ASSERT_NE(h_.read_file(kConf).find(sdd_id), std::string::npos) << h_.read_file(kConf);

  ASSERT_EQ(h_.simctl({"disk", "delay", "sde", "-1"}).status, 0);
  std::thread writer([&] { try_write_mib(20 << 20, 0x5a, "sdd"); });
  std::atomic<bool> cancelled{false};
  ExecResult cancel;
  std::thread canceller;
  LetGo let_go{[&] {
    h_.simctl({"disk", "delay", "sde", "off"});
    writer.join();
    if (canceller.joinable()) canceller.join();
  }};
  canceller = std::thread([&] {
    cancel = mirctl({"unprotect", "/dev/sdd"});
    cancelled = true;
  });
  ASSERT_TRUE(wait_log("cmd: 2 primary: /dev/sdd", 20)) << "the cancel never sent its Stop" << log();

  ASSERT_NO_FATAL_FAILURE(ask_sdb_while("cancel",
                                        {{"sync", "sync", "success"},
                                         {"resync", "resync", "success"},
                                         {"stop sync", "stopsync", "cmd: "},
                                         {"cancel", "unprotect", "success"}},
                                        cancelled, cancel));

  canceller.join();
  EXPECT_NE(cancel.out.find("Try again later"), std::string::npos)
      << "the Stop was answered while sde was held: " << cancel.out << log();
  ASSERT_EQ(h_.simctl({"disk", "delay", "sde", "off"}).status, 0);
  EXPECT_TRUE(eventually([&] { return module_status().find("retcode=2 ") != std::string::npos; }, seconds(60),
                         milliseconds(500)))
      << "the module still holds sdd's protection: " << module_status();
  EXPECT_TRUE(eventually([&] { return h_.read_file(kConf).find(sdd_id) == std::string::npos; }, seconds(60),
                         milliseconds(500)))
      << h_.read_file(kConf) << log();
  EXPECT_TRUE(eventually([&] { return mirctl({"stat", "/dev/sdd"}).out.find("Sync Status") == std::string::npos; },
                         seconds(60), milliseconds(500)))
      << mirctl({"stat", "/dev/sdd"}).out;
  EXPECT_EQ(h_.read_file(kReg), "");
}

// sdb onto sdc runs in sync; sdd is protected onto sde, and the module's Add
// for it is held before the module sees it, as a module that answers late
// holds its sender.  Meanwhile each request about sdb is answered in its
// usual time, the protect still under way when it is.  Once let go, the
// protect is carried out, as the module and the files both say.
TEST_F(HungMirrorHost, AProtectWaitingForItsAddHoldsNoRequestOfAnotherProtection) {
  ASSERT_EQ(start_daemon({"-d", "7"}).status, 0);
  ExecResult r = mirctl({"protect", "primary=/dev/sdb", "mirror=/dev/sdc"});
  ASSERT_EQ(r.status, 0) << r.out << log();
  ASSERT_EQ(mirctl({"sync", "/dev/sdb"}).status, 0);
  ASSERT_TRUE(in_sync("sdb", "sdc", 90));

  ASSERT_EQ(h_.simctl({"netlink", "hold", "1"}).status, 0);  // Add Protection
  std::atomic<bool> protected_{false};
  ExecResult protect;
  std::thread protector;
  LetGo let_go{[&] {
    h_.simctl({"netlink", "release"});
    if (protector.joinable()) protector.join();
  }};
  protector = std::thread([&] {
    protect = mirctl({"protect", "primary=/dev/sdd", "mirror=/dev/sde"});
    protected_ = true;
  });
  ASSERT_TRUE(eventually([&] { return h_.simctl({"netlink", "held"}).out.find('1') == 0; }, seconds(20),
                         milliseconds(100)))
      << "the protect never sent its Add" << log();

  ASSERT_NO_FATAL_FAILURE(ask_sdb_while("protect",
                                        {{"sync", "sync", "success"},
                                         {"resync", "resync", "success"},
                                         {"stop sync", "stopsync", "cmd: "},
                                         {"stat", "stat", "Sync Status:"},
                                         {"cancel", "unprotect", "success"}},
                                        protected_, protect));

  ASSERT_EQ(h_.simctl({"netlink", "release"}).status, 0);
  protector.join();
  EXPECT_EQ(protect.status, 0) << protect.out << log();
  EXPECT_NE(protect.out.find("success"), std::string::npos) << protect.out;
  std::string st = mirctl({"stat", "/dev/sdd"}).out;
  size_t at = st.find("Volume ID:    \t\t");
  ASSERT_NE(at, std::string::npos) << st;
  const std::string sdd_id = st.substr(at + 16, 36);
  EXPECT_NE(h_.exec({testsupport::test_program("hmnl"), "status", sdd_id}).out.find("retcode=0 "), std::string::npos);
  EXPECT_NE(h_.read_file(kConf).find(sdd_id), std::string::npos) << h_.read_file(kConf);
}

// Two protections: sdd onto sde in sync, then sdb onto sdc, whose copy
// waits in its drain of a write sent to the bare sdb before the protect,
// which the disk holds.  The module's unload waits on sdb's protection
// meanwhile; sdd is written and the power goes.  After the start sdd's
// protection never says it is in sync before its mirror holds that write.
TEST_F(HungMirrorHost, UnloadHeldOnOneDiskLeavesTheOthersWritesRecorded) {
  ASSERT_EQ(start_daemon().status, 0);
  ASSERT_EQ(mirctl({"protect", "primary=/dev/sdd", "mirror=/dev/sde"}).status, 0) << log();
  ASSERT_EQ(mirctl({"sync", "/dev/sdd"}).status, 0);
  ASSERT_TRUE(in_sync("sdd", "sde", 90));
  // Its bitmap file owes nothing (the only one yet).
  ExecResult f = h_.exec({"sh", "-c", "ls /boot/vyrbitmap"});
  ASSERT_EQ(f.status, 0);
  const std::string bitmap = h_.file("/boot/vyrbitmap/" + f.out.substr(0, f.out.find('\n')));
  ASSERT_TRUE(eventually([&] { return head_of(bitmap, 4096 + 16).substr(4096) == std::string(16, '\0'); },
                         seconds(90), milliseconds(500)))
      << "the copy's bits are cleaned";

  // The write is held two minutes; the rule is lifted for the protect's
  // own reads of sdb, and the held write keeps its time.  zelmird's status
  // pass reads every disk once each 10 s: the rule is set just after a pass
  // ended, so that no read of that pass is held with the write (the
  // protect's check would find it outstanding and answer "Try again later").
  ASSERT_TRUE(wait_passes(1)) << log();
  ASSERT_EQ(h_.simctl({"disk", "delay", "sdb", "120000", "ok"}).status, 0);
  std::atomic<bool> bare_done{false};
  std::thread bare([&] {
    try_write_mib(4 << 20, 0x4b, "sdb");
    bare_done = true;
  });
  std::thread unload;
  struct Join {
    std::thread& a;
    std::thread& b;
    ~Join() {
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } join{bare, unload};
  // The client's write is inside the disk before the rule is lifted.
  ASSERT_TRUE(eventually([&] { return atoi(h_.simctl({"disk", "delay-held"}).out.c_str()) > 0; }, seconds(30),
                         milliseconds(50)))
      << "the client's write never reached sdb";
  ASSERT_EQ(h_.simctl({"disk", "delay", "sdb", "off"}).status, 0);
  ExecResult r = mirctl({"protect", "primary=/dev/sdb", "mirror=/dev/sdc"});
  ASSERT_EQ(r.status, 0) << r.out << log();
  ASSERT_NE(r.out.find("success"), std::string::npos) << r.out << log();
  ASSERT_EQ(mirctl({"sync", "/dev/sdb"}).status, 0);
  unload = std::thread([&] { h_.simctl({"rmmod"}); });
  ASSERT_TRUE(eventually(
      [&] { return h_.simctl({"dmesg"}).out.find("inprocesswaiting to unload") != std::string::npos; },
      seconds(30), milliseconds(100)))
      << "the unload waits on the write sdb holds\n" << r.out << h_.simctl({"dmesg"}).out << log();
  write_mib(24 << 20, 0x6e, "sdd");
  ASSERT_FALSE(bare_done) << "sdb held the client's write throughout";
  h_.crash();
  bare.join();
  unload.join();

  h_.start();
  ASSERT_EQ(start_daemon().status, 0);
  bool lied = false;
  EXPECT_TRUE(eventually(
      [&] {
        bool finished = mirctl({"stat", "/dev/sdd"}).out.find("Sync Status:\tSync Finished") != std::string::npos;
        std::string p = head_of(h_.image("sdd"), 64 << 20), m = head_of(h_.image("sde"), 64 << 20);
        bool equal = p.size() == m.size() && p.compare(512, std::string::npos, m, 512, std::string::npos) == 0;
        if (finished && !equal) lied = true;
        return finished && equal;
      },
      seconds(120), milliseconds(250)))
      << mirctl({"stat", "/dev/sdd"}).out << log() << kernel_tail();
  EXPECT_FALSE(lied) << "said in sync while the mirror missed the write";
  EXPECT_EQ(head_of(h_.image("sde"), (24 << 20) + 4096).substr(24 << 20), std::string(4096, '\x6e'));
}

// One member's SCSI commands answer late (held until let go, or each one
// 1.5 s late) while its reads and writes answer at once and a writer writes
// through the protection.  Then zelmird starts again, or an update of the
// other member comes (mirctl disk update, or volreadd at that disk's add,
// which asks the running zelmird).  The member's identity cannot be read
// within the prober's bound: it is not judged, so the protection keeps
// both members (nothing is said offline, the module releases nothing), no
// write fails, and once the disk answers again the copy is finished and
// true.
enum class Road { kRestart, kUpdate, kVolreadd };

struct SlowScsiCase {
  const char* name;
  const char* held;   // sdb the primary, sdc the mirror
  const char* delay;  // simctl disk scsi-delay's MS
  Road road;
};

void PrintTo(const SlowScsiCase& c, std::ostream* os) { *os << c.name; }

class SlowScsiMember : public DaemonHost, public ::testing::WithParamInterface<SlowScsiCase> {};

TEST_P(SlowScsiMember, IsNotTakenOutOfItsProtection) {
  const SlowScsiCase& c = GetParam();
  const std::string held = c.held, other = held == "sdb" ? "sdc" : "sdb";
  ASSERT_EQ(start_daemon({"-d", "7"}).status, 0);
  protect_and_sync();
  ASSERT_EQ(h_.exec({"sh", "-c", "mkdir -p /vyrboot && cp /boot/hmdevs.reg /vyrboot/hmdevs.reg"}).status, 0);
  write_mib(8 << 20, 0x11);

  ASSERT_EQ(h_.simctl({"disk", "scsi-delay", held, c.delay}).status, 0);
  // A writer writes through the primary the whole time; every write must
  // be acknowledged.
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::atomic<bool> write_failed{false};
  std::string failed;  // the writer's, read once it is joined
  std::thread writer([&] {
    for (int i = 0; !stop; i = (i + 1) % 16) {
      ExecResult w = try_write_mib((uint64_t)(16 + i) << 20, 0x20 + i);
      if (w.status != 0) {
        failed = w.out;
        write_failed = true;
        return;
      }
      written++;
    }
  });
  struct LetGo {
    std::function<void()> fn;
    ~LetGo() { fn(); }
  } let_go{[&] {
    stop = true;
    if (writer.joinable()) writer.join();
    h_.simctl({"disk", "scsi-delay", held, "off"});
  }};

  const std::string mirctl = "/usr/local/zelmir/bin/mirctl", volreadd = "/usr/local/zelmir/bin/volreadd";
  if (c.road == Road::kRestart) {
    kill_daemon();
    ASSERT_EQ(start_daemon({"-d", "7"}).status, 0) << log();
  } else if (c.road == Road::kUpdate) {
    ExecResult r = h_.exec({"timeout", "60", mirctl, "disk", "update", "/dev/" + other});
    ASSERT_NE(r.out.find("update disk /dev/" + other + " success"), std::string::npos) << r.out << log();
  } else {
    ExecResult r = h_.exec({"timeout", "60", volreadd, "/dev/" + other});
    ASSERT_NE(r.out.find("zelmird runs: it registered the protection again"), std::string::npos)
        << r.out << log();
  }
  ASSERT_TRUE(wait_passes(2)) << log();
  // The held disk was asked about and did not answer in time: what follows
  // is what the road and the passes did past it.
  EXPECT_NE(log().find("/dev/" + held + " does not answer"), std::string::npos) << log();
  int before = written;
  ASSERT_TRUE(eventually([&] { return written >= before + 2 || write_failed; }, seconds(30),
                         milliseconds(100)))
      << "the writer is stuck";
  EXPECT_FALSE(write_failed) << "a write failed";
  EXPECT_EQ(log().find("offline!"), std::string::npos) << log();
  std::string dmesg = h_.simctl({"dmesg"}).out;
  EXPECT_EQ(dmesg.find("disabled"), std::string::npos) << dmesg;
  EXPECT_EQ(dmesg.find("RELEASE"), std::string::npos) << dmesg;
  std::string st = stat_line();
  EXPECT_NE(st.find("primary=Up,/dev/sdb,"), std::string::npos) << st;
  EXPECT_NE(st.find("mirror=Up,/dev/sdc,"), std::string::npos) << st;
  EXPECT_EQ(status_of_conf().find('?'), std::string::npos);
  EXPECT_EQ(h_.read_file(kConf).find("/dev/sdc?"), std::string::npos) << h_.read_file(kConf);
  EXPECT_EQ(h_.read_file(kConf).find("/dev/sdb?"), std::string::npos) << h_.read_file(kConf);

  let_go.fn();
  let_go.fn = [] {};
  EXPECT_EQ(failed, "") << "a write failed";
  EXPECT_TRUE(finished_and_true(60));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlowScsiMember,
    ::testing::Values(SlowScsiCase{"HeldMirrorRestart", "sdc", "-1", Road::kRestart},
                      SlowScsiCase{"HeldPrimaryRestart", "sdb", "-1", Road::kRestart},
                      SlowScsiCase{"LateMirrorRestart", "sdc", "1500", Road::kRestart},
                      SlowScsiCase{"LatePrimaryRestart", "sdb", "1500", Road::kRestart},
                      SlowScsiCase{"HeldMirrorUpdate", "sdc", "-1", Road::kUpdate},
                      SlowScsiCase{"HeldPrimaryUpdate", "sdb", "-1", Road::kUpdate},
                      SlowScsiCase{"LateMirrorUpdate", "sdc", "1500", Road::kUpdate},
                      SlowScsiCase{"LatePrimaryUpdate", "sdb", "1500", Road::kUpdate},
                      SlowScsiCase{"HeldMirrorVolreadd", "sdc", "-1", Road::kVolreadd},
                      SlowScsiCase{"HeldPrimaryVolreadd", "sdb", "-1", Road::kVolreadd},
                      SlowScsiCase{"LateMirrorVolreadd", "sdc", "1500", Road::kVolreadd},
                      SlowScsiCase{"LatePrimaryVolreadd", "sdb", "1500", Road::kVolreadd}),
    [](const ::testing::TestParamInfo<SlowScsiCase>& i) { return std::string(i.param.name); });

}  // namespace
