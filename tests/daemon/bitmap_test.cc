// Bitmap files: the geometry, the bytes written, reuse of an existing file,
// the free-space test, and a full file system.
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "hm_bitmap.h"
#include "hm_registry.h"
#include "hm_sys.h"
#include "namespaces.h"

namespace {

// What was synced, by path: the daemon's fsync calls land here first.
std::mutex synced_mu;
std::vector<std::string> synced;

}  // namespace

extern "C" int fsync(int fd) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n > 0) {
    std::lock_guard<std::mutex> l(synced_mu);
    synced.push_back(std::string(target, n));
  }
  return (int)syscall(SYS_fsync, fd);
}

namespace {

TEST(BitmapGeometry, Table) {
  struct {
    uint64_t size, chunks, bytes, length, space;
  } cases[] = {
      {107374182400ull, 204800, 25600, 29696, 58},
      {1073741824ull, 2048, 256, 4352, 9},
      {524287, 0, 0, 4096, 8},
      {(1ull << 19) * 9 + 100, 9, 2, 4098, 9},
  };
  for (auto& c : cases) {
    hm_bitmap_geometry g = hm_bitmap_geometry_of(c.size);
    EXPECT_EQ(g.chunks, c.chunks) << c.size;
    EXPECT_EQ(g.bitmap_bytes, c.bytes) << c.size;
    EXPECT_EQ(g.length, c.length) << c.size;
    EXPECT_EQ(g.space, c.space) << c.size;
  }
}

// The identity a file carries is read the same by the module and the
// daemon: only a whole GUID text gives one, any other key leaves zeros.
TEST(BitmapIdentity, Table) {
  guid_t sig_only = {};
  sig_only.data1 = 0x5d3f2a10;
  guid_t full = {0x6c3f1b2a, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0xab}};
  guid_t none = {};
  struct {
    const char* key;
    int rc;
    guid_t id;
  } cases[] = {
      {"5d3f2a10-0000-0000-0000-000000000000", 0, sig_only},
      {"6c3f1b2a-1111-2222-3333-4444555566ab", 0, full},
      {"6C3F1B2A-1111-2222-3333-4444555566AB", 0, full},
      {"5d3f2a10-0000-0000-0000-00000000000", -1, none},
      {"5d3f2a10-0000-0000-0000-0000000000000", -1, none},
      {"5d3f2a10-0000-0000-0000+000000000000", -1, none},
      {"5d3f2a1g-0000-0000-0000-000000000000", -1, none},
      {"", -1, none},
  };
  for (const auto& c : cases) {
    guid_t id;
    memset(&id, 0x5a, sizeof(id));
    EXPECT_EQ(hm_bitmap_identity(c.key, &id), c.rc) << c.key;
    EXPECT_EQ(memcmp(&id, &c.id, sizeof(id)), 0) << c.key;
  }
}

class BitmapTest : public fake::Host {
 protected:
  void SetUp() override {
    fake::Host::SetUp();
    add_disk("sdb", {fake::sig_guid(0x5d3f2a10), 1073741824, 2, false, 0x5d3f2a10});
    add_disk("sdc", {"6c3f1b2a-1111-2222-3333-444455556666", 2147483648ull, 2, true, 0});
    dev = add_protection("/dev/sdb", 0x5d3f2a10, "/dev/sdc", "6c3f1b2a-1111-2222-3333-444455556666");
  }
  std::string file() const { return "boot/vyrbitmap/hm_5d3f2a10-0000-0000-0000-000000000000.bitmap"; }
  struct hmdev* dev = nullptr;
};

TEST_F(BitmapTest, WritesSuperblockZerosAndBlank) {
  ASSERT_EQ(hmdev_bitmap_init(dev), 0);
  EXPECT_GT(dev->bitmap_fd, 0);
  std::string f = read(file());
  ASSERT_EQ(f.size(), 4353u);
  bitmap_super_t sb;
  memcpy(&sb, f.data(), sizeof(sb));
  EXPECT_EQ(memcmp(f.data(), "bitm", 4), 0);
  EXPECT_EQ(sb.version, 3u);
  EXPECT_EQ(sb.bp_off, 1u);
  EXPECT_EQ(sb.chunksize, 524288u);
  EXPECT_EQ(sb.state, 0u);
  EXPECT_EQ(sb.sync_size, 0u);
  uint32_t sig = 0x5d3f2a10;
  EXPECT_EQ(f.substr(8, 16), std::string(reinterpret_cast<const char*>(&sig), 4) + std::string(12, '\0'))
      << "uuid: the protection's identity, the guid_t of its primary's GUID text";
  EXPECT_EQ(f.substr(48, 256 - 48), std::string(256 - 48, '\0')) << "daemon_sleep and pad";
  EXPECT_EQ(f.substr(256, 4352 - 256), std::string(4352 - 256, '\0'));
  EXPECT_EQ(f[4352], ' ');
}

TEST_F(BitmapTest, ReusesALargerFileAndKeepsItsTail) {
  std::string old(10000, 'x');
  write(file(), old);
  ASSERT_EQ(hmdev_bitmap_init(dev), 0);
  std::string f = read(file());
  ASSERT_EQ(f.size(), 10000u);
  EXPECT_EQ(f.substr(256, 4352 - 256), std::string(4352 - 256, '\0'));
  EXPECT_EQ(f[4352], ' ');
  EXPECT_EQ(f.substr(4353), old.substr(4353));
}

TEST_F(BitmapTest, MissingDirectoryFails15) {
  std::string d = path("nowhere");
  g_hm_paths.bitmap_dir = d.c_str();
  EXPECT_EQ(hmdev_bitmap_init(dev), -15);
  EXPECT_LE(dev->bitmap_fd, 0);
}

// A /boot with room for the file takes it, however its own block size
// compares with the 512-byte units the file's need is counted in.
TEST_F(BitmapTest, AFileThatFitsIsTakenWhateverTheBlockSize) {
  std::string mnt = path("fits");
  mkdir(mnt.c_str(), 0755);
  std::string out = testsupport::run_isolated(0, [&]() -> std::string {
    std::string why;
    if (!testsupport::mount_tmpfs(mnt, "size=1m", &why)) return why;  // 256 blocks of 4 KiB
    std::string bd = mnt + "/vyrbitmap";
    mkdir(bd.c_str(), 0755);
    g_hm_paths.bitmap_dir = bd.c_str();
    g_hm_paths.boot_dir = mnt.c_str();
    dev->primary->size = 2ull << 40;  // 2 TiB: a file of 516 KiB, 1,032 units of 512 bytes
    int rc = hmdev_bitmap_init(dev);
    return rc == 0 ? std::string("ok") : "a file of half the free space gave " + std::to_string(rc);
  });
  EXPECT_EQ(out, "ok");
}

// A /boot too small for the file: refused by the free-space test, and a file
// system that fills up while the file is written fails cleanly too (the old
// way, a shared mapping over unallocated blocks, died of SIGBUS there).  A
// file the failed call created is gone again; one that was there stays.
TEST_F(BitmapTest, FullBootFailsCleanly) {
  std::string mnt = path("small");
  mkdir(mnt.c_str(), 0755);
  std::string out = testsupport::run_isolated(0, [&]() -> std::string {
    std::string why;
    if (!testsupport::mount_tmpfs(mnt, "size=64k", &why)) return why;
    mkdir((mnt + "/vyrbitmap").c_str(), 0755);
    std::string bd = mnt + "/vyrbitmap";
    g_hm_paths.bitmap_dir = bd.c_str();
    g_hm_paths.boot_dir = mnt.c_str();
    std::string made = bd + "/hm_5d3f2a10-0000-0000-0000-000000000000.bitmap";
    dev->primary->size = 107374182400ull * 1024;  // 100 TiB: a 25 MiB bitmap
    int rc = hmdev_bitmap_init(dev);
    if (rc != -16) return "too little free space gave " + std::to_string(rc);
    if (access(made.c_str(), F_OK) == 0) return std::string("the refused call left its file");
    // The test passes, but the file system cannot hold the file.
    std::string roomy = path("boot");
    g_hm_paths.boot_dir = roomy.c_str();
    rc = hmdev_bitmap_init(dev);
    if (rc != -16) return "a full file system gave " + std::to_string(rc);
    if (access(made.c_str(), F_OK) == 0) return std::string("the failed write left its file");
    // A file of an earlier protect is reused, and kept when the call fails.
    int fd = open(made.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd < 0 || ::write(fd, "old", 3) != 3) return std::string("cannot make the earlier file");
    close(fd);
    rc = hmdev_bitmap_init(dev);
    if (rc != -16) return "a full file system over an earlier file gave " + std::to_string(rc);
    return access(made.c_str(), F_OK) == 0 ? std::string("ok") : std::string("the earlier file is gone");
  });
  EXPECT_EQ(out, "ok");
}

// A new file's name is on disk before the module is handed the file: its
// directory is synced after the file itself.  A file that is reused was
// named before.
TEST_F(BitmapTest, NewFileIsSyncedWithItsDirectory) {
  {
    std::lock_guard<std::mutex> l(synced_mu);
    synced.clear();
  }
  ASSERT_EQ(hmdev_bitmap_init(dev), 0);
  std::string dir_path = path("boot/vyrbitmap");
  std::vector<std::string> seen;
  {
    std::lock_guard<std::mutex> l(synced_mu);
    seen.swap(synced);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], path(file()));
  EXPECT_EQ(seen[1], dir_path);

  ASSERT_EQ(hmdev_bitmap_init(dev), 0);
  {
    std::lock_guard<std::mutex> l(synced_mu);
    seen.swap(synced);
  }
  EXPECT_EQ(seen, std::vector<std::string>{path(file())}) << "reused: the directory is not synced again";
}

}  // namespace
