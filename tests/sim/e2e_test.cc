// simkernel in whole simulated hosts: the device files follow the disks,
// libsysfs and libudev see them, NBD clients get the kernel's errors, and a
// hostile client harms nobody.
#include <cstring>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <chrono>

#include "eventually.h"
#include "simhost.h"

namespace {

using testsupport::SimHost;

constexpr char kGuid[] = "6a3e1d3c-0b61-4bde-9d2c-6f3a4d5e6f70";

std::string prog(const std::string& name) { return testsupport::test_program(name); }

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A disk the host holds (as a mount does) keeps its name and number after
// its removal until the host lets go of it: a disk plugged in meanwhile gets
// the next free name, and simctl says which; its image is the one asked for.
TEST(SimE2e, RemovedDiskHeldOpenKeepsItsNameUntilLetGo) {
  SimHost h({"--disk", "sdb:16M", "--lun", std::string("sdc:16M:") + kGuid});
  auto r = h.simctl({"disk", "add", "sdf", "8M"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "sdf\n");
  ASSERT_EQ(h.simctl({"disk", "hold", "sdf"}).status, 0);
  ASSERT_EQ(h.simctl({"disk", "remove", "sdf"}).status, 0);
  EXPECT_NE(h.exec({"test", "-e", "/dev/sdf"}).status, 0) << "its node goes at once";
  r = h.simctl({"disk", "add", "sdf", "8M"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "sdg\n")) << r.out;
  EXPECT_TRUE(has(r.out, "sdf is still held open after its removal: the disk is sdg")) << r.out;
  r = h.exec({"sh", "-c", "cat /sys/block/sdg/dev; test -e /dev/sdf || echo no-sdf"});
  EXPECT_EQ(r.out, "8:96\nno-sdf\n") << "neither sdf's name nor its number 8:80";
  EXPECT_TRUE(has(h.read_file("/etc/simhost/host.conf"), "disk sdg /var/lib/simhost/disks/sdf.img "))
      << h.read_file("/etc/simhost/host.conf");

  // Let go after the removal: the name is free again.
  ASSERT_EQ(h.simctl({"disk", "unhold", "sdf"}).status, 0);
  ASSERT_EQ(h.simctl({"disk", "remove", "sdg"}).status, 0);
  r = h.simctl({"disk", "add", "sdf", "8M"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "sdf\n");
}

TEST(SimE2e, DeviceFilesFollowEveryDiskChange) {
  SimHost h({"--disk", "sdb:64M", "--lun", std::string("sdc:32M:") + kGuid});
  auto r = h.exec({"cat", "/proc/partitions"});
  EXPECT_TRUE(has(r.out, "   8       16      65536 sdb\n")) << r.out;
  EXPECT_TRUE(has(r.out, "   8       32      32768 sdc\n")) << r.out;
  r = h.exec({"sh", "-c",
              "ls /sys/block /sys/class/block; cat /sys/block/sdc/device/model /sys/block/sdb/dev "
              "/sys/block/sdb/size; test -f /dev/sdb -a ! -s /dev/sdb && echo devfile; "
              "grep -c ' sd$' /proc/devices"});
  EXPECT_TRUE(has(r.out, "ZELSolution")) << r.out;
  EXPECT_TRUE(has(r.out, "8:16\n131072\ndevfile\n")) << r.out;
  r = h.simctl({"disks"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, kGuid)) << r.out;

  // libsysfs inside the host lists the disks, with their SCSI model.
  r = h.exec({prog("simtest_sysfs")});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "sdb 8:16 ")) << r.out;
  EXPECT_TRUE(has(r.out, "sdc 8:32 ZELSolution\n")) << r.out;

  ASSERT_EQ(h.simctl({"disk", "remove", "sdb"}).status, 0);
  r = h.exec({"sh", "-c", "ls /sys/block /sys/class/block /dev; cat /proc/partitions"});
  EXPECT_FALSE(has(r.out, "sdb")) << r.out;
  EXPECT_FALSE(has(h.read_file("/etc/simhost/host.conf"), "disk sdb ")) << h.read_file("/etc/simhost/host.conf");

  ASSERT_EQ(h.simctl({"disk", "rename", "sdc", "sdd"}).status, 0);
  r = h.exec({"sh", "-c", "ls /sys/block /dev; cat /proc/partitions /sys/block/sdd/dev"});
  EXPECT_FALSE(has(r.out, "sdc")) << r.out;
  EXPECT_TRUE(has(r.out, "sdd")) << r.out;
  EXPECT_TRUE(has(r.out, "8:32\n")) << r.out;
  std::string conf = h.read_file("/etc/simhost/host.conf");
  EXPECT_TRUE(has(conf, std::string("disk sdd ")) && has(conf, kGuid)) << conf;

  ASSERT_EQ(h.simctl({"disk", "add", "sde", "16M"}).status, 0);
  struct stat st;
  ASSERT_EQ(stat(h.image("sde").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 16 << 20);
  r = h.exec({"sh", "-c", "cat /sys/block/sde/dev; test -f /dev/sde && echo devfile"});
  EXPECT_EQ(r.out, "8:64\ndevfile\n");

  // As on Linux, writing 1 to the SCSI device's delete removes the disk.
  h.exec({"sh", "-c", "echo 1 > /sys/block/sde/device/delete"});
  EXPECT_TRUE(testsupport::eventually([&] { return h.exec({"test", "-e", "/sys/block/sde"}).status != 0; },
                                      std::chrono::seconds(5), std::chrono::milliseconds(100)));
  EXPECT_FALSE(has(h.exec({"cat", "/proc/partitions"}).out, "sde"));

  // Bad commands fail with a reason and leave everything as it was.
  struct {
    std::vector<std::string> args;
    const char* says;
  } bad[] = {
      {{"disk", "remove", "nosuch"}, "nosuch"},
      {{"disk", "add", "../evil", "1M"}, "bad disk name"},
      {{"disk", "add", "sdd", "1M"}, "exists"},
      {{"disk", "add", "sdf", "12Q"}, "bad size"},
      {{"disk", "fail", "sdd", "sideways"}, "read, write or all"},
      {{"disk", "rename", "sdd", "a/b"}, "bad disk name"},
      {{"frobnicate"}, "usage"},
      // An empty word would stand for none given: a plain disk, the
      // configured module, every interface, a huge or a wrapped number.
      {{"disk", "add", "sdf", "1M", "--lun", ""}, "empty argument after '--lun'"},
      {{"disk", "add", "", "1M"}, "empty argument after 'add'"},
      {{"insmod", ""}, "empty argument after 'insmod'"},
      {{"iscsi", "session", "remove", "iqn.2001-05.com.example:t", ""}, "empty argument after"},
      {{"uevent", "add", "sdd", "--devtype", ""}, "empty argument after '--devtype'"},
      {{"disk", "add", "sdf", "18446744073709551616"}, "bad size"},
      {{"disk", "add", "sdf", "17179869184G"}, "bad size"},
      {{"disk", "delay", "sdd", "-2"}, "bad delay"},
      {{"disk", "delay", "sdd", "9223372036854775808"}, "bad delay"},
      {{"disk", "delay-held", "sdd"}, "usage"},
      {{"netlink", "hold", "-18446744073709551615"}, "bad command"},
      {{"netlink", "hold", "256"}, "bad command"},
      {{"clock", "advance", "9223372037"}, "bad number of seconds"},
  };
  for (const auto& b : bad) {
    r = h.simctl(b.args);
    EXPECT_NE(r.status, 0) << b.args[0];
    EXPECT_TRUE(has(r.out, b.says)) << r.out;
  }
  r = h.simctl({"disks"});
  EXPECT_TRUE(has(r.out, "sdd"));
  EXPECT_FALSE(has(r.out, "sdf")) << r.out;
  EXPECT_EQ("0\n", h.simctl({"netlink", "held"}).out) << "no command is held";
  EXPECT_EQ("0\n", h.simctl({"disk", "delay-held"}).out) << "no request is held";
}

// An MBR on the image at boot gives partitions: devices of their own whose
// I/O lands at their start on the disk.
TEST(SimE2e, PartitionsAreDevicesOfTheirOwn) {
  SimHost h({"--disk", "sdb:64M"}, false);
  {
    std::fstream img(h.image("sdb"), std::ios::in | std::ios::out | std::ios::binary);
    unsigned char mbr[512] = {};
    auto entry = [&](int i, uint32_t start, uint32_t n) {
      unsigned char* e = mbr + 446 + 16 * i;
      e[4] = 0x83;
      memcpy(e + 8, &start, 4);
      memcpy(e + 12, &n, 4);
    };
    entry(0, 2048, 32768);
    entry(1, 34816, 96256);
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
    img.write(reinterpret_cast<char*>(mbr), sizeof mbr);
  }
  h.start();
  auto r = h.exec({"sh", "-c", "cat /proc/partitions /sys/class/block/sdb2/start; ls /dev"});
  EXPECT_TRUE(has(r.out, "   8       17      16384 sdb1\n   8       18      48128 sdb2\n")) << r.out;
  EXPECT_TRUE(has(r.out, "34816\n")) << r.out;
  EXPECT_TRUE(has(r.out, "sdb1\nsdb2\n")) << r.out;
  r = h.exec({prog("simtest_nbd"), "write", "sdb1", "0", "4096", "0x42"});
  EXPECT_EQ(r.out, "ok\n");
  r = h.exec({prog("simtest_nbd"), "read", "sdb", std::to_string(2048 * 512), "4096", "0x42"});
  EXPECT_EQ(r.out, "ok\n");
}

// A disk's SCSI commands held from the console: an SG_IO inside the host
// ends as the rule says (answered, failed as a lost path, timed out at the
// time-out it gave when the rule honours it, or after the whole hold when
// not), and off answers at once again.
TEST(SimE2e, ScsiDelayHoldsADisksCommands) {
  SimHost h({"--lun", std::string("sdc:16M:") + kGuid});
  const std::string sg = prog("simtest_sg");
  const std::string answered = "status 0 host 0 driver 0 UVO\n";
  struct {
    std::vector<std::string> rule;
    std::string timeout_ms, want;
  } cases[] = {
      {{"0", "fail"}, "1000", "status 0 host 1 driver 0 -\n"},
      {{"-1"}, "200", "status 0 host 0 driver 6 -\n"},
      {{"-1", "fail", "honour"}, "200", "status 0 host 0 driver 6 -\n"},
      {{"300", "ignore"}, "50", answered},
      {{"300", "fail", "ignore"}, "50", "status 0 host 1 driver 0 -\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"disk", "scsi-delay", "sdc"};
    args.insert(args.end(), c.rule.begin(), c.rule.end());
    auto r = h.simctl(args);
    ASSERT_EQ(r.status, 0) << r.out;
    r = h.exec({sg, "sdc", c.timeout_ms});
    EXPECT_EQ(r.out, c.want) << c.rule[0] << " " << c.timeout_ms;
  }
  ASSERT_EQ(h.simctl({"disk", "scsi-delay", "sdc", "off"}).status, 0);
  EXPECT_EQ(h.exec({sg, "sdc", "1000"}).out, answered);

  struct {
    std::vector<std::string> args;
    const char* says;
  } bad[] = {
      {{"disk", "scsi-delay", "sdc", "100", "ignore", "ok"}, "ok or fail"},
      {{"disk", "scsi-delay", "sdc", "100", "ignore", "ignore"}, "ok or fail"},
      {{"disk", "scsi-delay", "sdc", "-2"}, "bad delay"},
      {{"disk", "scsi-delay", "sdc", "off", "ok"}, "usage"},
      {{"disk", "scsi-delay", "nosuch", "100"}, "nosuch"},
  };
  for (const auto& b : bad) {
    auto r = h.simctl(b.args);
    EXPECT_NE(r.status, 0) << b.args[3];
    EXPECT_TRUE(has(r.out, b.says)) << r.out;
  }
  EXPECT_EQ(h.exec({sg, "sdc", "1000"}).out, answered) << "a refused rule holds nothing";
}

TEST(SimE2e, WriteErrorReachesTheNbdClientAndHealWorks) {
  SimHost h({"--disk", "sdb:32M"});
  ASSERT_EQ(h.simctl({"disk", "fail", "sdb", "write"}).status, 0);
  auto r = h.exec({prog("simtest_nbd"), "write", "sdb", "4096", "4096", "0x41"});
  EXPECT_EQ(r.out, "errno 5\n");
  r = h.exec({prog("simtest_nbd"), "read", "sdb", "4096", "4096", "0"});
  EXPECT_EQ(r.out, "ok\n");  // reads still work, and nothing was written
  ASSERT_EQ(h.simctl({"disk", "heal", "sdb"}).status, 0);
  r = h.exec({prog("simtest_nbd"), "write", "sdb", "4096", "4096", "0x41"});
  EXPECT_EQ(r.out, "ok\n");
  r = h.exec({prog("simtest_nbd"), "read", "sdb", "4096", "4096", "0x41"});
  EXPECT_EQ(r.out, "ok\n");
  std::ifstream img(h.image("sdb"), std::ios::binary);
  img.seekg(4096);
  char c = 0;
  img.read(&c, 1);
  EXPECT_EQ(c, 'A');
}

TEST(SimE2e, HostileNbdClientDoesNotDisturbAnother) {
  SimHost h({"--disk", "sdb:16M"});
  auto r = h.exec({prog("simtest_nbd"), "hostile", "sdb"});
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(h.simctl({"disks"}).status, 0);  // and simkernel is still there
}

// simkernel is the host's first process: orphans end up its children and it
// must reap them, or the host fills with zombies.
TEST(SimE2e, OrphansAreReaped) {
  SimHost h({"--disk", "sdb:8M"});
  h.exec({"sh", "-c", "for i in 1 2 3 4 5; do (sleep 0.2; exit 3) & done; exit 0"});
  // Done once no orphan runs any more (their command line holds "exit 3")
  // and none is left a zombie.
  std::string zombies, running;
  testsupport::eventually(
      [&] {
        zombies = h.exec({"sh", "-c", "grep -l '^State:.*Z' /proc/[0-9]*/status; true"}).out;
        running = h.exec({"sh", "-c", "grep -l 'exi[t] 3' /proc/[0-9]*/cmdline; true"}).out;
        return zombies.empty() && running.empty();
      },
      std::chrono::seconds(5), std::chrono::milliseconds(100));
  EXPECT_EQ(running, "") << "the orphans have ended";
  EXPECT_EQ(zombies, "");
}

TEST(SimE2e, SyslogAndUdevEvents) {
  SimHost h({"--disk", "sdb:16M"});
  h.exec({"logger", "-t", "simtest", "hello from the host"});
  EXPECT_TRUE(testsupport::eventually([&] { return has(h.simctl({"log"}).out, "hello from the host"); },
                                      std::chrono::seconds(5), std::chrono::milliseconds(100)))
      << h.simctl({"log"}).out;
  EXPECT_TRUE(has(h.read_file("/var/log/messages"), "<13>"));

  // The monitor runs in the background; the disk comes and goes once it listens.
  h.exec({"sh", "-c", prog("simtest_udev") + " 2 </dev/null >/tmp/ev 2>&1 &"});
  EXPECT_TRUE(testsupport::eventually([&] { return has(h.read_file("/tmp/ev"), "listening\n"); },
                                      std::chrono::seconds(10), std::chrono::milliseconds(20)));
  h.exec({"sh", "-c", "simctl disk add sdf 8M; simctl disk remove sdf"});
  EXPECT_TRUE(testsupport::eventually(
      [&] { return has(h.read_file("/tmp/ev"), "add /dev/sdf disk\nremove /dev/sdf disk\n"); },
      std::chrono::seconds(10), std::chrono::milliseconds(20)))
      << h.read_file("/tmp/ev");
}

}  // namespace

namespace {

using testsupport::ExecResult;

std::string machine_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// /etc/issue, /etc/redhat-release and /etc/mtab are this machine's until a
// test writes the host's own, while the host runs or before it starts (a
// symlink such as Debian's /etc/mtab is replaced, not written through).
TEST(SimE2e, DistributionFilesAreTheMachinesUntilATestWritesItsOwn) {
  SimHost h({}, false);
  const std::string mtab = "/dev/sdb1 / ext4 rw 0 0\n/dev/sdc1 /boot ext4 rw 0 0\n";
  h.write_file("/etc/mtab", mtab);
  h.start();
  ExecResult r = h.exec({"cat", "/etc/issue"});
  EXPECT_EQ(r.out, machine_file("/etc/issue"));
  EXPECT_EQ(h.exec({"cat", "/etc/mtab"}).out, mtab);

  h.write_file("/etc/issue", "\\S\nKernel \\r on an \\m\n");
  h.write_file("/etc/redhat-release", "Red Hat Enterprise Linux Server release 6.4 (Santiago)\n");
  h.write_file("/etc/mtab", "/dev/sdd2 / ext4 rw 0 0\n");
  r = h.exec({"sh", "-c", "head -n1 /etc/issue /etc/redhat-release /etc/mtab"});
  EXPECT_EQ(r.out,
            "==> /etc/issue <==\n\\S\n\n"
            "==> /etc/redhat-release <==\nRed Hat Enterprise Linux Server release 6.4 (Santiago)\n\n"
            "==> /etc/mtab <==\n/dev/sdd2 / ext4 rw 0 0\n");
  // What the host was given stays over a reboot.
  h.stop();
  h.start();
  EXPECT_EQ(h.exec({"cat", "/etc/mtab"}).out, "/dev/sdd2 / ext4 rw 0 0\n");
}

}  // namespace
