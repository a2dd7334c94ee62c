// mirctl against a running zelmird and the real module on simulated hosts.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "hm_unix.h"
#include "simhost.h"

namespace {

using testsupport::ExecResult;
using testsupport::SimHost;

const std::string kMirrorGuid = "6f1d2c3b-aaaa-bbbb-cccc-0123456789ab";
const std::string kSmallGuid = "7a2e3d4c-1111-2222-3333-abcdefabcdef";
const char kMirctl[] = "/usr/local/zelmir/bin/mirctl";
const char kZelmird[] = "/usr/local/zelmir/bin/zelmird";

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

// The run of characters from @set that follows @key in @out ("" when none).
std::string token_after(const std::string& out, const std::string& key,
                        const char* set) {
  size_t at = out.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return out.substr(at, out.find_first_not_of(set, at) - at);
}

// The disk signature (bytes 440 to 443) of a host's disk, read from its image.
uint32_t image_signature(const SimHost& h, const std::string& disk) {
  uint32_t sig = 0xffffffffu;
  int fd = open(h.image(disk).c_str(), O_RDONLY);
  if (fd >= 0) {
    if (pread(fd, &sig, sizeof(sig), 440) != sizeof(sig)) sig = 0xffffffffu;
    close(fd);
  }
  return sig;
}

// Writes @bytes at @offset of a host's disk image, from outside the host (a
// clone, a restored snapshot, another system's data).
bool write_image(const SimHost& h, const std::string& disk, off_t offset, const std::string& bytes) {
  int fd = open(h.image(disk).c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool ok = pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

std::string sector0_of(const SimHost& h, const std::string& disk) {
  std::string s(512, '\0');
  int fd = open(h.image(disk).c_str(), O_RDONLY);
  if (fd >= 0) {
    if (pread(fd, s.data(), s.size(), 0) != static_cast<ssize_t>(s.size())) s.clear();
    close(fd);
  }
  return s;
}

std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof(v)); }

class MirctlHost : public ::testing::Test {
 protected:
  explicit MirctlHost(const std::vector<std::string>& disks) : h_(disks) {}

  // What the package places besides the programs, then the daemon, until
  // it serves.
  void SetUp() override {
    ExecResult r = h_.exec({"mkdir", "-p", "/usr/local/zelmir/conf", "/boot/vyrbitmap"});
    ASSERT_EQ(r.status, 0) << r.out;
    r = h_.exec({kZelmird});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(testsupport::eventually(
        [&] { return h_.exec({"test", "-S", "/var/run/hm_unix"}).status == 0; },
        std::chrono::seconds(10)))
        << "zelmird does not serve";
  }

  ExecResult mirctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kMirctl};
    argv.insert(argv.end(), args.begin(), args.end());
    return h_.exec(argv);
  }

  // Runs a command and checks one line of its output and its exit status.
  void expect(const std::vector<std::string>& args, const std::string& line,
              int status = 0) {
    ExecResult r = mirctl(args);
    EXPECT_NE(r.out.find(line), std::string::npos)
        << "mirctl " << join(args) << "\nwanted: " << line << "\ngot:\n" << r.out;
    EXPECT_EQ(r.status, status) << "mirctl " << join(args);
  }

  // Polls the status of the primary until its copy has finished.
  bool wait_sync_finished(const std::string& primary) {
    return testsupport::eventually(
        [&] {
          ExecResult r = mirctl({"disk", "stat", primary});
          return r.out.find("Sync Status:\tSync Finished") != std::string::npos;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(500));
  }

  SimHost h_;
};

// A plain disk, a LUN as large, a smaller LUN and a second plain disk.
class MirctlWords : public MirctlHost {
 protected:
  MirctlWords()
      : MirctlHost({"--disk", "sdb:16M", "--lun", "sdc:16M:" + kMirrorGuid, "--lun",
                    "sdd:8M:" + kSmallGuid, "--disk", "sde:16M"}) {}
};

struct Row {
  std::vector<std::string> args;
  std::string line;  // expected somewhere in the output
  int status;
};

TEST_F(MirctlWords, EveryWordAgainstTheDaemon) {
  const Row refused[] = {
      {{"disk", "list"}, "Disk:\t/dev/sdb\n", 0},
      {{"disk", "list"}, "UVO ZELSolution Guid: " + kMirrorGuid, 0},
      {{"disk", "protect", "primary=/dev/sdc", "mirror=/dev/sdd"},
       "primary volume: /dev/sdc must not come from ZELSolution", 0},
      {{"disk", "protect", "primary=/dev/sdb", "mirror=/dev/sde"},
       "mirror volume: /dev/sde not come from ZELSolution", 0},
      {{"disk", "protect", "primary=/dev/sdb", "mirror=/dev/sdd"},
       "Failed:\nprimary: /dev/sdb size: 16777216 Bytes\nmirror: /dev/sdd size: 8388608 Bytes too small", 0},
      {{"disk", "protect", "primary=/dev/sdb", "mirror=/dev/sdx"}, "mirror disk /dev/sdx not exist", 0},
      {{"disk", "protect", "primary=/dev/sdb"}, "tool mirctl must use like:", 0},
  };
  for (const Row& r : refused) expect(r.args, r.line, r.status);
  // No refused protect may have signed a disk.
  EXPECT_EQ(image_signature(h_, "sdb"), 0u);
  EXPECT_EQ(image_signature(h_, "sdc"), 0u);

  ExecResult p = mirctl({"disk", "protect", "primary=/dev/sdb", "mirror=/dev/sdc"});
  EXPECT_NE(p.out.find("add protect: primary=/dev/sdb mirror=/dev/sdc success"), std::string::npos)
      << p.out;
  std::string changed = token_after(p.out, "check_volume_signature /dev/sdb signature change to: ",
                                    "0123456789abcdef");
  ASSERT_FALSE(changed.empty()) << p.out;
  uint32_t sig = static_cast<uint32_t>(std::stoul(changed, nullptr, 16));
  EXPECT_NE(sig, 0u);
  EXPECT_EQ(image_signature(h_, "sdb"), sig);

  const Row protected_rows[] = {
      {{"disk", "protect", "primary=/dev/sdb", "mirror=/dev/sdc"},
       "add protect: primary=/dev/sdb mirror=/dev/sdc failed: Primary volume is already in protection", 0},
      {{"disk", "protect", "primary=/dev/sde", "mirror=/dev/sdc"},
       "add protect: primary=/dev/sde mirror=/dev/sdc failed: Primary volume is already in protection", 0},
      {{"disk", "stat", "/dev/sdb"}, "cmd: GET_STATUS success", 0},
      {{"disk", "stat", "/dev/sdb"}, "Sync Status:\tUnSync", 0},
      {{"disk", "stat", "/dev/sde"}, "cmd: GET_STATUS failed: Volume not in protection", 0},
      {{"disk", "statall"}, "Run Status: \tRunning", 0},
      {{"disk", "stopsync", "/dev/sdb"}, "cmd: DISK_STOP_SYNC failed: Hmdev not in syncing", 0},
      {{"disk", "sync", "/dev/sdb", "speed=200000"}, "wrong arg: speed=200000: the speed is in KB/s", 0},
      {{"disk", "sync", "/dev/sdb", "speed=65535"}, "param: speed=65535", 0},
  };
  for (const Row& r : protected_rows) expect(r.args, r.line, r.status);
  ASSERT_TRUE(wait_sync_finished("/dev/sdb"));

  const Row rest[] = {
      {{"disk", "stat", "/dev/sdb"}, "Sync Percent:\t100%", 0},
      {{"disk", "sync", "/dev/sdb"}, "cmd: DISK_SYNC success", 0},
      {{"disk", "resync", "/dev/sdb"}, "cmd: DISK_RESYNC success", 0},
      {{"disk", "fail", "sdc"}, "cmd: UN_CMD_DISK_FAIL success", 0},
      {{"disk", "up", "sdc"}, "cmd: UN_CMD_DISK_UP success", 0},
      {{"disk", "del", "sdc"}, "cmd: UN_CMD_DISK_DEL success", 0},
      {{"disk", "add", "sdc"}, "cmd: UN_CMD_DISK_ADD success", 0},
      {{"disk", "update", "/dev/sdb"}, "update disk /dev/sdb success", 0},
      {{"disk", "update", "/dev/sdc"}, "update disk /dev/sdc success", 0},
      {{"zelmird", "debugon"}, "do cmd UN_CMD_ZELMIRD_DEBUG_ON success", 0},
      {{"zelmird", "debugoff"}, "do cmd UN_CMD_ZELMIRD_DEBUG_OFF success", 0},
      {{"zelmird", "debug", "3"}, "do cmd UN_CMD_ZELMIRD_DEBUG_SET success", 0},
      {{"zelmird", "debug", "8"}, "debug level must be in range [0, 7]", 0},
      {{"disk", "frobnicate"}, "wrong arg: frobnicate", 255},
      {{"disk", "list", "-v"}, "zel-linux-hostmirror version:\t1.5-99", 0},
  };
  for (const Row& r : rest) expect(r.args, r.line, r.status);
  ASSERT_TRUE(wait_sync_finished("/dev/sdb"));

  ExecResult st = mirctl({"disk", "stat", "/dev/sdb"});
  std::string index = token_after(st.out, "Index ID:\t", "0123456789");
  ASSERT_FALSE(index.empty()) << st.out;
  const Row unprotect[] = {
      {{"disk", "unprotect", "IndexID=x"}, "wrong arg: IndexID=x", 0},
      {{"disk", "unprotect", "IndexID=" + index}, "index_cmd send unprotect cmd\ncmd: CANCEL_DISK_PROTECT success", 0},
      {{"disk", "unprotect", "/dev/sdb"}, "cmd: CANCEL_DISK_PROTECT failed: Volume not in protection", 0},
      {{"disk", "unprotect", "IndexID=" + index}, "cmd: GET_HMDEV_INFO failed: Hmdev not found", 0},
  };
  for (const Row& r : unprotect) expect(r.args, r.line, r.status);

  // Protected again after the unprotect, then unprotected by its path.
  expect({"disk", "protect", "primary=/dev/sdb", "mirror=/dev/sdc"},
         "add protect: primary=/dev/sdb mirror=/dev/sdc success");
  expect({"disk", "unprotect", "/dev/sdb"}, "cmd: CANCEL_DISK_PROTECT success");

  ExecResult k = h_.exec({"sh", "-c", "kill $(cat /var/run/zelmir.pid)"});
  ASSERT_EQ(k.status, 0) << k.out;
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        ExecResult r = mirctl({"disk", "statall"});
        return r.out.find(": make sure zelmird is running") != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(200)));
}

// Two plain disks and a LUN.
class MirctlMarkUpdate : public MirctlHost {
 protected:
  MirctlMarkUpdate()
      : MirctlHost({"--disk", "sdb:64M", "--lun", "sdc:64M:" + kMirrorGuid, "--disk", "sde:64M"}) {}
};

TEST_F(MirctlMarkUpdate, MarkSignsAndProtectKeepsSignaturesUnique) {
  expect({"disk", "mark", "/dev/sde", "Signature=1a2b3c4d"}, "");
  EXPECT_EQ(image_signature(h_, "sde"), 0x1a2b3c4du);
  expect({"disk", "list"}, "Disk identifier: 0x1a2b3c4d");
  expect({"disk", "mark", "/dev/sde", "Signature=zz"}, "wrong arg: Signature=zz");
  expect({"disk", "mark", "/dev/sde"}, "tool mirctl must use like:");
  EXPECT_EQ(image_signature(h_, "sde"), 0x1a2b3c4du);

  // Mark refuses a signature another disk carries: it would name neither.
  expect({"disk", "mark", "/dev/sdb", "Signature=1a2b3c4d"},
         "cmd: mark Failed: signature 1a2b3c4d is already on /dev/sde: /dev/sdb not changed");
  EXPECT_EQ(image_signature(h_, "sdb"), 0u);
  expect({"disk", "mark", "/dev/sde", "Signature=1a2b3c4d"}, "");  // its own: nothing else has it

  // sdb, a clone of sde's sector 0; protect must give it one of its own.
  ASSERT_TRUE(write_image(h_, "sdb", 440, le32(0x1a2b3c4d)));
  ExecResult p = mirctl({"disk", "protect", "primary=/dev/sdb", "mirror=/dev/sdc"});
  EXPECT_NE(p.out.find("check_volume_signature /dev/sdb signature change to: "), std::string::npos)
      << p.out;
  EXPECT_NE(p.out.find("add protect: primary=/dev/sdb mirror=/dev/sdc success"), std::string::npos)
      << p.out;
  uint32_t sig = image_signature(h_, "sdb");
  EXPECT_NE(sig, 0x1a2b3c4du);
  EXPECT_NE(sig, 0u);
  EXPECT_EQ(image_signature(h_, "sde"), 0x1a2b3c4du);
  // A protected primary keeps its registered signature whatever is written.
  expect({"disk", "mark", "/dev/sdb", "Signature=99"},
         "cmd: mark Failed to write volume: /dev/sdb signature");
  EXPECT_EQ(image_signature(h_, "sdb"), sig);
  // The mirror is guarded now: its signature cannot be written, and says so.
  expect({"disk", "mark", "/dev/sdc", "Signature=99"},
         "cmd: mark Failed to write volume: /dev/sdc signature");
  // It holds what the primary's sector 0 got: the primary's signature.
  EXPECT_EQ(image_signature(h_, "sdc"), sig);
}

// A primary to be signed whose sector 0 holds data is refused before
// anything is written; a partition table takes the signature in its boot
// code.
TEST_F(MirctlMarkUpdate, ProtectSignsOnlyASectorThatTakesASignature) {
  std::string data(512, '\xab');
  data.replace(440, 4, le32(0));
  std::string table(512, '\0');
  table.replace(446, 16, std::string(16, '\x11'));
  table[510] = '\x55';
  table[511] = '\xaa';
  struct Case {
    const char* what;
    std::string sector;
    bool signed_;
  } cases[] = {{"a whole-disk file system's header", data, false},
               {"a partition table", table, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_image(h_, "sde", 0, c.sector));
    ExecResult p = mirctl({"disk", "protect", "primary=/dev/sde", "mirror=/dev/sdc"});
    if (c.signed_) {
      EXPECT_NE(p.out.find("add protect: primary=/dev/sde mirror=/dev/sdc success"), std::string::npos)
          << p.out;
      std::string now = sector0_of(h_, "sde");
      EXPECT_NE(image_signature(h_, "sde"), 0u);
      EXPECT_EQ(now.substr(0, 440) + now.substr(444), c.sector.substr(0, 440) + c.sector.substr(444));
    } else {
      EXPECT_NE(p.out.find("Failed: \nprimary volume: /dev/sde holds data in its first sector: no "
                           "signature is written there"),
                std::string::npos)
          << p.out;
      EXPECT_NE(p.out.find("cmd: SET_DISK_PROTECT Failed check volume: /dev/sde signature"),
                std::string::npos)
          << p.out;
      EXPECT_EQ(p.out.find("signature change to"), std::string::npos) << p.out;
      EXPECT_EQ(sector0_of(h_, "sde"), c.sector);
    }
  }
}

// A disk beside the primary carries the primary's signature: protect may
// not sign either anew, since the new signature would leave the
// protection's identity to the other one.
TEST_F(MirctlMarkUpdate, ProtectNeverResignsTheIdentityOfAProtection) {
  expect({"disk", "protect", "primary=/dev/sdb", "mirror=/dev/sdc"},
         "add protect: primary=/dev/sdb mirror=/dev/sdc success");
  uint32_t sig = image_signature(h_, "sdb");
  ASSERT_NE(sig, 0u);
  ASSERT_TRUE(write_image(h_, "sde", 440, le32(sig)));
  char hex[16];
  snprintf(hex, sizeof(hex), "%x", sig);
  for (const char* disk : {"/dev/sdb", "/dev/sde"}) {
    ExecResult p = mirctl({"disk", "protect", std::string("primary=") + disk, "mirror=/dev/sdc"});
    EXPECT_NE(p.out.find(std::string("primary volume: ") + disk + " signature " + hex +
                         " is the identity of a protection: it is not changed"),
              std::string::npos)
        << p.out;
    EXPECT_EQ(p.out.find("signature change to"), std::string::npos) << p.out;
  }
  EXPECT_EQ(image_signature(h_, "sdb"), sig);
  EXPECT_EQ(image_signature(h_, "sde"), sig);
}

// A disk named to protect, mark or update that does not answer (its reads
// held, or its SCSI commands held past the prober's bound, with the
// caller's time-out honoured or not) is said to within the prober's bound;
// one whose INQUIRY fails at once (a lost path) cannot be told from a
// storage LUN and is refused with a line too.  Nothing is written or sent.
TEST_F(MirctlMarkUpdate, ACommandNamingADiskThatDoesNotAnswerSaysSo) {
  const std::vector<std::string> protect = {"disk", "protect", "primary=/dev/sdb", "mirror=/dev/sdc"};
  const struct {
    const char* what;
    std::vector<std::string> hold;  // simctl disk ...
    std::vector<std::string> cmd;
    std::string line;
  } cases[] = {
      {"primary's reads held", {"delay", "sdb", "-1"}, protect,
       "cmd: SET_DISK_PROTECT failed: /dev/sdb does not answer now: Try again later"},
      {"mirror's SCSI held, time-out ignored", {"scsi-delay", "sdc", "-1", "ok", "ignore"}, protect,
       "cmd: SET_DISK_PROTECT failed: /dev/sdc does not answer now: Try again later"},
      {"mirror's SCSI held, time-out honoured", {"scsi-delay", "sdc", "-1", "ok", "honour"}, protect,
       "cmd: SET_DISK_PROTECT failed: /dev/sdc does not answer now: Try again later"},
      {"mirror's path lost", {"scsi-delay", "sdc", "0", "fail"}, protect,
       "Failed: \nmirror volume: /dev/sdc does not answer an INQUIRY"},
      {"primary's path lost", {"scsi-delay", "sdb", "0", "fail"}, protect,
       "Failed: \nprimary volume: /dev/sdb does not answer an INQUIRY"},
      {"mark of a disk whose reads are held", {"delay", "sde", "-1"},
       {"disk", "mark", "/dev/sde", "Signature=1234"}, "cmd: mark failed: /dev/sde does not answer now"},
      {"update of a disk whose reads are held", {"delay", "sdb", "-1"}, {"disk", "update", "/dev/sdb"},
       "cmd: update failed: /dev/sdb does not answer now"},
      {"update of a LUN whose path is lost", {"scsi-delay", "sdc", "0", "fail"},
       {"disk", "update", "/dev/sdc"}, "cmd: update failed: /dev/sdc does not answer an INQUIRY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> hold = {"disk"};
    hold.insert(hold.end(), c.hold.begin(), c.hold.end());
    ExecResult r = h_.simctl(hold);
    ASSERT_EQ(r.status, 0) << r.out;
    // timeout(1) turns a command that waits on the disk into a failure
    // rather than a test that never ends.
    std::vector<std::string> argv = {"timeout", "60", kMirctl};
    argv.insert(argv.end(), c.cmd.begin(), c.cmd.end());
    auto start = std::chrono::steady_clock::now();
    r = h_.exec(argv);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_LT(took, 10.0) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("success"), std::string::npos) << r.out;
    ASSERT_EQ(h_.simctl({"disk", c.hold[0], c.hold[1], "off"}).status, 0);
  }
  EXPECT_EQ(image_signature(h_, "sdb"), 0u) << "nothing signed";
  EXPECT_EQ(image_signature(h_, "sde"), 0u) << "nothing marked";
  // Nothing was protected meanwhile: the disks protect now.
  expect(protect, "add protect: primary=/dev/sdb mirror=/dev/sdc success");
}

TEST_F(MirctlMarkUpdate, UpdateAfterTheMirrorIsRenamed) {
  expect({"disk", "protect", "primary=/dev/sdb", "mirror=/dev/sdc"},
         "add protect: primary=/dev/sdb mirror=/dev/sdc success");
  ExecResult r = h_.simctl({"disk", "rename", "sdc", "sdf"});
  ASSERT_EQ(r.status, 0) << r.out;
  expect({"disk", "update", "/dev/sdf"}, "update disk /dev/sdf success");
  expect({"disk", "stat", "/dev/sdb"}, "/dev/sdf");
  expect({"disk", "update", "/dev/sdc"}, "cmd: update Failed to get volume /dev/sdc guid");
}

// A plain disk, two LUNs and a second plain disk.
class MirctlNamedDisks : public MirctlHost {
 protected:
  MirctlNamedDisks()
      : MirctlHost({"--disk", "sdb:16M", "--lun", "sdd:16M:" + kMirrorGuid, "--lun",
                    "sde:16M:" + kOtherGuid, "--disk", "sdf:16M"}) {}

  static void write_at(const std::string& image, off_t off, uint32_t v) {
    int fd = open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &v, sizeof(v), off), static_cast<ssize_t>(sizeof(v)));
    close(fd);
  }

  static const std::string kOtherGuid;
};

const std::string MirctlNamedDisks::kOtherGuid = "8b3f4e5d-1111-2222-3333-abcdefabcdef";

// A command acts only on the disk it names.  The old mirror LUN of a
// protection, which still holds the primary's sector 0, a plain disk given
// the primary's signature, and a partition whose sector 0 holds it are each
// refused, and the live protection stays; the primary, and for stat the
// current mirror, act.
TEST_F(MirctlNamedDisks, CommandsByPathActOnlyOnTheirOwnDisk) {
  expect({"disk", "protect", "primary=/dev/sdb", "mirror=/dev/sdd"},
         "add protect: primary=/dev/sdb mirror=/dev/sdd success");
  expect({"disk", "sync", "/dev/sdb"}, "cmd: DISK_SYNC success");
  ASSERT_TRUE(wait_sync_finished("/dev/sdb"));
  expect({"disk", "unprotect", "/dev/sdb"}, "cmd: CANCEL_DISK_PROTECT success");
  expect({"disk", "protect", "primary=/dev/sdb", "mirror=/dev/sde"},
         "add protect: primary=/dev/sdb mirror=/dev/sde success");
  uint32_t sig = image_signature(h_, "sdb");
  ASSERT_EQ(image_signature(h_, "sdd"), sig) << "the old mirror holds the primary's sector 0";
  write_at(h_.image("sdf"), 440, sig);
  ASSERT_TRUE(testsupport::write_partition_table(h_.image("sdg"), 2048, 8192));
  write_at(h_.image("sdg"), 2048 * 512 + 440, sig);
  ExecResult r = h_.simctl({"disk", "add", "sdg", "16M"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(h_.exec({"test", "-e", "/dev/sdg1"}).status, 0);

  char hexsig[16];
  snprintf(hexsig, sizeof(hexsig), "%x", sig);
  const Row refused[] = {
      {{"disk", "unprotect", "/dev/sdd"}, "/dev/sdd is a storage LUN: name the protection's primary", 0},
      {{"disk", "stopsync", "/dev/sdd"}, "/dev/sdd is a storage LUN", 0},
      {{"disk", "stat", "/dev/sdd"}, "cmd: GET_STATUS failed: Volume not in protection", 0},
      {{"disk", "unprotect", "/dev/sdf"},
       std::string("the signature ") + hexsig + " of /dev/sdf is on /dev/sdb too", 0},
      {{"disk", "unprotect", "/dev/sdg1"}, "/dev/sdg1 is not a whole disk", 0},
      {{"disk", "resync", "/dev/sdg1"}, "/dev/sdg1 is not a whole disk", 0},
  };
  for (const Row& row : refused) expect(row.args, row.line, row.status);
  r = mirctl({"disk", "stat", "/dev/sdb"});
  EXPECT_EQ(r.out.find("cmd: GET_STATUS success"), std::string::npos) << "the clone names no disk: " << r.out;

  // The plain copy signed anew, the primary and the current mirror act.
  write_at(h_.image("sdf"), 440, sig ^ 0x5a5a5a5au);
  expect({"disk", "stat", "/dev/sdb"}, "/dev/sde");
  expect({"disk", "stat", "/dev/sde"}, "/dev/sde");
  expect({"disk", "unprotect", "/dev/sdb"}, "cmd: CANCEL_DISK_PROTECT success");
}

// A status by path answers from zelmird's view of the disks once it is
// made: a clone plugged in since is seen by the next one, and a clone
// signed anew is read again.
TEST_F(MirctlNamedDisks, StatusByPathSeesAClonePluggedInSince) {
  expect({"disk", "protect", "primary=/dev/sdb", "mirror=/dev/sdd"},
         "add protect: primary=/dev/sdb mirror=/dev/sdd success");
  expect({"disk", "stat", "/dev/sdb"}, "cmd: GET_STATUS success");
  expect({"disk", "stat", "/dev/sdb"}, "cmd: GET_STATUS success");
  uint32_t sig = image_signature(h_, "sdb");
  int fd = open(h_.image("sdg").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  write_at(h_.image("sdg"), 440, sig);
  ExecResult r = h_.simctl({"disk", "add", "sdg", "16M"});
  ASSERT_EQ(r.status, 0) << r.out;
  char hexsig[16];
  snprintf(hexsig, sizeof(hexsig), "%x", sig);
  expect({"disk", "stat", "/dev/sdb"}, std::string("the signature ") + hexsig + " of /dev/sdb is on /dev/sdg too");
  write_at(h_.image("sdg"), 440, sig ^ 0x5a5a5a5au);
  expect({"disk", "stat", "/dev/sdb"}, "cmd: GET_STATUS success");
}

// A protection sdb -> sdc with its copy finished, a plain disk sdd, a disk
// sde with one partition from sector 2048, and a disk sdf whose sector 0
// holds data.
class MirctlBadValues : public MirctlHost {
 protected:
  MirctlBadValues()
      : MirctlHost({"--disk", "sdb:16M", "--lun", "sdc:16M:" + kMirrorGuid, "--disk", "sdd:16M",
                    "--disk", "sdf:16M"}) {}

  void SetUp() override {
    MirctlHost::SetUp();
    ASSERT_TRUE(testsupport::write_partition_table(h_.image("sde"), 2048, 8192));
    ExecResult r = h_.simctl({"disk", "add", "sde", "16M"});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(h_.exec({"test", "-e", "/dev/sde1"}).status, 0);
    ASSERT_TRUE(write_image(h_, "sdf", 0, std::string(512, '\xab')));
    expect({"disk", "protect", "primary=/dev/sdb", "mirror=/dev/sdc"},
           "add protect: primary=/dev/sdb mirror=/dev/sdc success");
    expect({"disk", "sync", "/dev/sdb"}, "cmd: DISK_SYNC success");
    ASSERT_TRUE(wait_sync_finished("/dev/sdb"));
  }

  // What a command may change: every disk's sector 0 (and the partition's),
  // the daemon's files and the protection's status.
  std::vector<std::pair<std::string, std::string>> state() {
    std::vector<std::pair<std::string, std::string>> s;
    for (const char* disk : {"sdb", "sdc", "sdd", "sde", "sdf"}) s.push_back({disk, sector0_of(h_, disk)});
    std::string part(512, '\0');
    int fd = open(h_.image("sde").c_str(), O_RDONLY);
    if (fd < 0 || pread(fd, part.data(), part.size(), 2048 * 512) != 512) part.clear();
    if (fd >= 0) close(fd);
    s.push_back({"sde1", part});
    s.push_back({"hmdev.conf", h_.read_file("/usr/local/zelmir/conf/hmdev.conf")});
    s.push_back({"hmdevs.reg", h_.read_file("/boot/hmdevs.reg")});
    s.push_back({"statall", mirctl({"disk", "statall"}).out});
    return s;
  }
};

// Values that are no signature, speeds out of range, a partition, and the
// mirror of the protection named where its primary must be: each is refused
// with its line (the exit status stays 0) and nothing changes.  fail, up,
// del and add answer success and change nothing either.
TEST_F(MirctlBadValues, RefusedWithTheirLineAndNothingChanged) {
  const std::string not_sig = ": the signature is 1 to 8 hexadecimal digits, 0 to ffffffff";
  const std::string range = ": the speed is in KB/s, from 1 to 65535";
  const std::string mirror_of = "/dev/sdc is the mirror of the protection of /dev/sdb: name its primary";
  const Row rows[] = {
      {{"disk", "mark", "/dev/sdd", "Signature=-1"}, "wrong arg: Signature=-1" + not_sig, 0},
      {{"disk", "mark", "/dev/sdd", "Signature=10000000000000000000000"},
       "wrong arg: Signature=10000000000000000000000" + not_sig, 0},
      {{"disk", "mark", "/dev/sdd", "Signature=100000000"}, "wrong arg: Signature=100000000" + not_sig, 0},
      {{"disk", "mark", "/dev/sdd", "Signature=+12"}, "wrong arg: Signature=+12" + not_sig, 0},
      {{"disk", "mark", "/dev/sdd", "Signature=1a2b 3c"}, "wrong arg: Signature=1a2b 3c" + not_sig, 0},
      {{"disk", "mark", "/dev/sdd", "Signature=0x"}, "wrong arg: Signature=0x" + not_sig, 0},
      {{"disk", "mark", "/dev/sde1", "Signature=22334455"},
       "cmd: mark failed: /dev/sde1 is not a whole disk: name the disk itself", 0},
      {{"disk", "mark", "/dev/sdf", "Signature=22334455"},
       "cmd: mark failed: /dev/sdf holds data in its first sector: no signature is written there", 0},
      {{"disk", "sync", "/dev/sdb", "speed="}, "wrong arg: speed=" + range, 0},
      {{"disk", "sync", "/dev/sdb", "speed=0"}, "wrong arg: speed=0" + range, 0},
      {{"disk", "sync", "/dev/sdb", "speed=65536"}, "wrong arg: speed=65536" + range, 0},
      {{"disk", "sync", "/dev/sdb", "speed=4294967346"}, "wrong arg: speed=4294967346" + range, 0},
      {{"disk", "sync", "/dev/sdb", "speed=abc"}, "wrong arg: speed=abc" + range, 0},
      {{"disk", "sync", "/dev/sdb", "500"}, "wrong arg: 500" + range, 0},
      {{"disk", "unprotect", "/dev/sdc"}, "cmd: CANCEL_DISK_PROTECT failed: " + mirror_of, 0},
      {{"disk", "sync", "/dev/sdc"}, "cmd: DISK_SYNC failed: " + mirror_of, 0},
      {{"disk", "resync", "/dev/sdc"}, "cmd: DISK_RESYNC failed: " + mirror_of, 0},
      {{"disk", "stopsync", "/dev/sdc"}, "cmd: DISK_STOP_SYNC failed: " + mirror_of, 0},
      {{"disk", "unprotect", "/dev/sde1"}, "cmd: CANCEL_DISK_PROTECT failed: /dev/sde1 is not a whole disk", 0},
      {{"disk", "stat", "/dev/sde1"}, "cmd: GET_STATUS failed: /dev/sde1 is not a whole disk", 0},
      {{"disk", "update", "/dev/sde1"}, "cmd: update failed: /dev/sde1 is not a whole disk", 0},
      {{"disk", "fail", "sdc"}, "cmd: UN_CMD_DISK_FAIL success", 0},
      {{"disk", "up", "sdb"}, "cmd: UN_CMD_DISK_UP success", 0},
      {{"disk", "del", "sdc"}, "cmd: UN_CMD_DISK_DEL success", 0},
      {{"disk", "add", "nosuch"}, "cmd: UN_CMD_DISK_ADD success", 0},
  };
  for (const Row& r : rows) {
    const auto before = state();
    expect(r.args, r.line, r.status);
    const auto after = state();
    for (size_t i = 0; i < before.size(); i++)
      EXPECT_TRUE(after[i].second == before[i].second) << "mirctl " << join(r.args) << " changed " << before[i].first;
  }
}

// The mirror's sectors are the module's while it is protected: stat of it
// answers with its protection's status, and resync takes no speed.
TEST_F(MirctlBadValues, StatOfTheMirrorAndResyncWithASpeed) {
  ExecResult r = mirctl({"disk", "stat", "/dev/sdc"});
  EXPECT_NE(r.out.find("cmd: GET_STATUS success"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Name:         \t\t/dev/sdb"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Name:         \t\t/dev/sdc"), std::string::npos) << r.out;
  expect({"disk", "stat", "/dev/sdd"}, "cmd: GET_STATUS failed: Volume not in protection");
  r = mirctl({"disk", "resync", "/dev/sdb", "speed=abc"});
  EXPECT_NE(r.out.find("note: resync takes no speed: speed=abc is not used"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cmd: DISK_RESYNC success"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// The requests mirctl builds from real disks, caught by a stand-in daemon
// inside the host (mirctl_probe).
class MirctlRequests : public ::testing::Test {
 protected:
  MirctlRequests() : h_({"--disk", "sdb:16M", "--lun", "sdc:16M:" + kMirrorGuid}) {}

  void SetUp() override {
    ExecResult r = h_.exec({kMirctl, "disk", "mark", "/dev/sdb", "Signature=5d3f2a10"});
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // The requests of one command, as hex texts.
  std::vector<std::string> requests(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testsupport::test_program("mirctl_probe")};
    argv.insert(argv.end(), args.begin(), args.end());
    ExecResult r = h_.exec(argv);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> reqs;
    for (size_t at = r.out.find("REQ "); at != std::string::npos; at = r.out.find("REQ ", at + 1))
      reqs.push_back(r.out.substr(at + 4, r.out.find('\n', at) - at - 4));
    return reqs;
  }

  SimHost h_;
};

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

template <typename T>
std::string raw(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof(v));
}

std::string head(uint8_t cmd, size_t body_len) {
  hm_header_t h = {};
  h.cmd = cmd;
  h.body_len = static_cast<uint16_t>(body_len);
  return raw(h);
}

hm_un_desc_t desc(uint8_t kind, uint16_t off, uint16_t len) {
  hm_un_desc_t d = {};
  d.kind = kind;
  d.path_off = off;
  d.path_len = len;
  return d;
}

// A primary descriptor as mirctl sends it: the descriptor, 16 zero bytes,
// the path.
std::string primary_request(uint8_t cmd, uint32_t param) {
  hm_un_desc_t d = desc(1, 32, 8);
  d.id.signature = 0x5d3f2a10;
  d.param = param;
  return hex(head(cmd, 40) + raw(d) + std::string(16, '\0') + "/dev/sdb");
}

TEST_F(MirctlRequests, DiskCommandsCarrySignatureAndSpeed) {
  EXPECT_EQ(requests({"disk", "sync", "/dev/sdb", "speed=50"}),
            std::vector<std::string>{primary_request(DISK_SYNC, 50)});
  EXPECT_EQ(requests({"disk", "resync", "/dev/sdb", "speed=50"}),
            std::vector<std::string>{primary_request(DISK_RESYNC, 0)});
  EXPECT_EQ(requests({"disk", "resync", "/dev/sdb", "speed=abc"}),
            std::vector<std::string>{primary_request(DISK_RESYNC, 0)});
  EXPECT_EQ(requests({"disk", "sync", "/dev/sdb", "speed=007", "-d"}),
            std::vector<std::string>{primary_request(DISK_SYNC, 7)});
  for (const char* bad : {"speed=", "speed=0", "speed=65536", "speed=x"})
    EXPECT_EQ(requests({"disk", "sync", "/dev/sdb", bad}), std::vector<std::string>{}) << bad;
  EXPECT_EQ(requests({"disk", "stat", "/dev/sdb"}),
            std::vector<std::string>{primary_request(GET_STATUS, 0)});
  EXPECT_EQ(requests({"disk", "unprotect", "/dev/sdb"}),
            std::vector<std::string>{primary_request(CANCEL_DISK_PROTECT, 0)});
}

TEST_F(MirctlRequests, ProtectAndUpdateBodies) {
  hm_un_protect_req_t p = {};
  p.mode = 1;
  p.primary = desc(1, 36, 8);
  p.primary.id.signature = 0x5d3f2a10;
  p.mirror = desc(2, 44, 8);
  p.mirror.id.g.guid_off = 52;
  p.mirror.id.g.guid_len = 36;
  std::string body = raw(p) + "/dev/sdb/dev/sdc" + kMirrorGuid + std::string(4, '\0');
  EXPECT_EQ(requests({"disk", "protect", "primary=/dev/sdb", "mirror=/dev/sdc"}),
            std::vector<std::string>{hex(head(SET_DISK_PROTECT, body.size()) + body)});

  hm_un_update_req_t u = {};
  u.mode = 1;
  u.disk = desc(2, 16, 8);
  u.disk.id.g.guid_off = 24;
  u.disk.id.g.guid_len = 36;
  body = raw(u) + "/dev/sdc" + kMirrorGuid;
  EXPECT_EQ(requests({"disk", "update", "/dev/sdc"}),
            std::vector<std::string>{hex(head(UN_CMD_UPDATE_DISK, body.size()) + body)});

  u.disk = desc(1, 16, 8);
  u.disk.id.signature = 0x5d3f2a10;
  body = raw(u) + "/dev/sdb";
  EXPECT_EQ(requests({"disk", "update", "/dev/sdb"}),
            std::vector<std::string>{hex(head(UN_CMD_UPDATE_DISK, body.size()) + body)});
}

}  // namespace
