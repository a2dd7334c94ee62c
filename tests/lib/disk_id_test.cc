// GUID records and texts; what the lookups refuse before touching a disk.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "disk_id_internal.h"
#include "log_capture.h"
#include "mirapi/disk_id.h"

namespace {

// signature_to_uuid writes the 32-bit signature as eight lowercase hex digits, zero-padded on the
// left, in the first group, and zeros in every other group; for example, 0xa becomes
// "0000000a-0000-0000-0000-000000000000".
TEST(LibGuidText, SignatureGuid) {
  struct Case {
    uint32_t sig;
    const char* text;
  } cases[] = {
      {0x1234abcd, "1234abcd-0000-0000-0000-000000000000"},
      {0, "00000000-0000-0000-0000-000000000000"},
      {0xffffffff, "ffffffff-0000-0000-0000-000000000000"},
      {0xa, "0000000a-0000-0000-0000-000000000000"},
  };
  for (const auto& c : cases) {
    char buf[HM_GUID_BUF_LEN];
    // The call hands back the caller's own buffer, so it can be used directly in an expression.
    EXPECT_EQ(signature_to_uuid(c.sig, buf), buf);
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(LibGuidText, RecordToTextAndBack) {
  guid_t g = {0x3f2a9c10, 0x77ab, 0x4c1e, {0x9d, 0x2b, 0x5e, 0x6f, 0x7a, 0x8b, 0x9c, 0x0d}};
  char buf[64];
  // The 'Z' fill makes a missing terminator fail the STREQ below instead of passing by chance on
  // zeroed stack.
  memset(buf, 'Z', sizeof(buf));
  // 37 bytes is the exact fit: 36 characters of text plus the terminator.
  ASSERT_EQ(guid_to_string(&g, buf, 37), buf);
  EXPECT_STREQ(buf, "3f2a9c10-77ab-4c1e-9d2b-5e6f7a8b9c0d");

  guid_t back;
  // The 0xee fill makes any field the parser leaves unwritten differ from g in the memcmp.
  memset(&back, 0xee, sizeof(back));
  // Uppercase hex parses into the same record that lowercase text prints from.
  ASSERT_EQ(string_to_guid("3F2A9C10-77AB-4C1E-9D2B-5E6F7A8B9C0D", &back), 0);
  EXPECT_EQ(memcmp(&back, &g, sizeof(g)), 0);
}

// Any buffer under 37 bytes is refused with a null result, and the buffer is left as it was.
TEST(LibGuidText, BufferAndTextLimits) {
  guid_t g = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  char buf[64];
  struct Case {
    int size;
    bool ok;
  } sizes[] = {{32, false}, {33, false}, {36, false}, {37, true}, {64, true}};
  for (const auto& c : sizes) {
    memset(buf, 'Z', sizeof(buf));
    char* r = guid_to_string(&g, buf, c.size);
    EXPECT_EQ(r != nullptr, c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(buf[0], 'Z') << c.size;   // nothing cut is handed back
    }
  }

  guid_t out;
  EXPECT_EQ(string_to_guid("1234abcd-0000-0000-0000-0000000", &out), -1);   // 31 characters
  // The last group has only eight of its twelve digits here, yet the parse succeeds and data1
  // comes from the first group.
  EXPECT_EQ(string_to_guid("1234abcd-0000-0000-0000-00000000", &out), 0);   // 32
  EXPECT_EQ(out.data1, 0x1234abcdu);
  EXPECT_EQ(string_to_guid(nullptr, &out), -1);
}

// Signature 0 and a null or empty GUID text count as no identity, so the lookup fails without
// writing the path.
TEST(LibDiskLookup, SignatureZeroIsNoIdentity) {
  char path[HM_NAME_LEN] = "untouched";
  EXPECT_EQ(find_disk_by_signature(0, path), -1);
  EXPECT_STREQ(path, "untouched");
  EXPECT_EQ(find_disk_by_uuid(nullptr, path), -1);
  EXPECT_EQ(find_disk_by_uuid("", path), -1);
}

// A sysfs device directory counts as a partition only when it holds a "partition" file; a
// directory that does not exist counts as none.
TEST(LibDiskLookup, PartitionsAreKnownByTheirSysfsAttribute) {
  char dir[] = "/tmp/libtest-sysfs-dev-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  EXPECT_FALSE(mirapi::sysfs_is_partition(dir));
  std::string attr = std::string(dir) + "/partition";
  FILE* f = fopen(attr.c_str(), "w");
  fputs("1\n", f);
  fclose(f);
  EXPECT_TRUE(mirapi::sysfs_is_partition(dir));
  // The attribute file goes first because rmdir only removes an empty directory.
  unlink(attr.c_str());
  rmdir(dir);
  EXPECT_FALSE(mirapi::sysfs_is_partition("/nonexistent/zelmir"));
}

// A regular file of 1024 zero bytes is refused by the read, the write and the sector-0 read alike,
// and the refusal is logged.
TEST(LibDiskSignature, RefusesWhatIsNoBlockDevice) {
  char path[] = "/tmp/libtest-disk-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  char zeros[1024] = {};
  ASSERT_EQ(write(fd, zeros, sizeof(zeros)), 1024);
  close(fd);
  uint32_t sig = 5;
  EXPECT_EQ(get_volume_signature(path, &sig), -1);
  // A failed read leaves the caller's value unchanged.
  EXPECT_EQ(sig, 5u);
  EXPECT_EQ(write_volume_signature(path, 0x11223344), -1);
  unsigned char sector[HM_SECTOR0_SIZE];
  EXPECT_EQ(read_volume_sector0(path, sector), -1);
  EXPECT_TRUE(libtest::syslog_contains("is not a block device"));
  EXPECT_EQ(get_volume_signature("/nonexistent/zelmir-disk", &sig), -1);
  unlink(path);

  char buf[HM_GUID_BUF_LEN];
  // Each null argument is refused on its own.
  EXPECT_EQ(get_guid_by_name(nullptr, buf), -1);
  EXPECT_EQ(get_guid_by_name("/dev/sdb", nullptr), -1);
}

// The rule the agent and mirctl share before four bytes go to byte 440.
TEST(LibDiskSignature, SectorZeroThatTakesASignature) {
  // A sector takes a signature when every byte outside 440..443 is zero, or when 0x55 0xaa sits at
  // 510; so 439 and 444 just outside the signature both refuse it, and byte 0 is allowed only with
  // the table mark.
  struct Case {
    const char* what;
    int at;            // a byte set to 0xab, -1 for none
    bool table;        // 0x55 0xaa at 510
    int takes;
  } cases[] = {
      {"empty", -1, false, 1},
      {"a signature already there", 441, false, 1},
      {"a partition table with boot code", 0, true, 1},
      {"data in front of the signature", 439, false, 0},
      {"data right after it", 444, false, 0},
      {"data at the start", 0, false, 0},
      {"data where a table ends", 511, false, 0},
  };
  for (const Case& c : cases) {
    unsigned char sector[HM_SECTOR0_SIZE] = {};
    if (c.at >= 0) sector[c.at] = 0xab;
    if (c.table) {
      sector[510] = 0x55;
      sector[511] = 0xaa;
    }
    EXPECT_EQ(hm_sector0_takes_signature(sector), c.takes) << c.what;
  }
}

// A file of the given size standing in for a disk.
class ShortDisk : public ::testing::Test {
 protected:
  // The helper unlinks the previous file, then creates a new one of exactly size bytes and returns
  // its read-write descriptor.
  int make(size_t size) {
    unlink(path_);
    strcpy(path_, "/tmp/libtest-short-XXXXXX");
    int fd = mkstemp(path_);
    std::string bytes(size, '\0');
    // The bytes cd ab 34 12 at 440 read back little-endian as 0x1234abcd; a file shorter than 444
    // bytes gets none.
    if (size >= 444) memcpy(&bytes[440], "\xcd\xab\x34\x12", 4);
    EXPECT_EQ(write(fd, bytes.data(), size), static_cast<ssize_t>(size));
    return fd;
  }
  void TearDown() override { unlink(path_); }
  char path_[64] = "/tmp/libtest-short-XXXXXX";
};

// With 442 bytes, a 4-byte read at 440 gets 2; signature_at must still return -EIO and name the
// "read" step.
TEST_F(ShortDisk, ShortReadIsAnErrorEvenWithErrnoZero) {
  int fd = make(442);
  uint32_t sig = 0;
  const char* step = "";
  // errno is cleared so the -EIO cannot come from a stale errno.
  errno = 0;
  EXPECT_EQ(mirapi::signature_at(fd, &sig, false, &step), -EIO);
  EXPECT_STREQ(step, "read");
  close(fd);

  fd = make(1024);
  EXPECT_EQ(mirapi::signature_at(fd, &sig, false, &step), 0);
  EXPECT_EQ(sig, 0x1234abcdu);
  close(fd);
}

TEST_F(ShortDisk, ShortWriteIsAnErrorEvenWithErrnoZero) {
  int fd = make(0);
  // A file size limit of 442 bytes lets only 2 of the 4 bytes through.
  struct rlimit old;
  // With a cap of 442 bytes, a 4-byte write at 440 stores 2; SIG_IGN makes the write come back
  // short instead of the signal ending the process.
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit lim = old;
  lim.rlim_cur = 442;
  signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &lim);
  uint32_t sig = 0x11223344;
  const char* step = "";
  errno = 0;
  int rc = mirapi::signature_at(fd, &sig, true, &step);
  // The cap is lifted right after the call so later writes in the test process are not limited.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(rc, -EIO);
  EXPECT_STREQ(step, "write");
  close(fd);

  // On a read-only descriptor the write fails, and signature_at passes the -EBADF through.
  int ro = open(path_, O_RDONLY);
  EXPECT_EQ(mirapi::signature_at(ro, &sig, true, &step), -EBADF);
  close(ro);
}

}  // namespace
