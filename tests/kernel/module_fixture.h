// The fixture of the module tests: the loaded module in-process, simulated
// disks on temporary images, netlink datagrams to the kernel's endpoint,
// block I/O through simk::user_io, and the gate that stands between the
// module and one disk.  Each test runs in its own process (ctest), inside a
// mount namespace of its own with a tmpfs over /boot, so the module's fixed
// paths never reach this machine's files.  Included by one file of each test
// program.
#ifndef ZELMIR_TESTS_KERNEL_MODULE_FIXTURE_H
#define ZELMIR_TESTS_KERNEL_MODULE_FIXTURE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bitmap_file.h"
#include "eventually.h"
#include "hm_nl.h"
#include "nl_client.h"
#include "namespaces.h"
#include "sim/kernel.h"
// Last: the emulation's internal header brings the kernel's own headers.
#include "internal.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kPG[] = "5fa1c2d3-0000-0000-0000-000000000000";   // primary's signature GUID
const uint32_t kSig = 0x5fa1c2d3;
const char kMG[] = "60000000-1111-2222-3333-444455556666";   // the mirror LUN
const uint64_t kSize = 16ULL << 20;
const uint64_t kSectors = kSize / 512;
const uint64_t kChunkBytes = kt::kChunk;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), data.size());
}

std::string Pattern(size_t len, uint8_t seed) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

// Stands between the module and a disk's driver.  The module keeps the
// function a queue had when it opened the disk (or created the bitmap on
// it), so every clone, copy read and bitmap page write it sends there passes
// through here: the bios the test picks are held until it releases them,
// failed, or refused as a queue without an ordered mode refuses a barrier.
// One gate per test process.
struct Gate {
  enum Verdict { kPass, kHold, kFail, kRefuse };
  struct request_queue* q = nullptr;
  ::make_request_fn* fn = nullptr;
  ::unplug_fn* unplug = nullptr;
  std::mutex m;
  std::vector<struct bio*> held;
  std::function<Verdict(struct bio*)> pick;
  // Unplugs made by a copy thread: it unplugs the members before each sleep
  // in which it waits for requests in flight.
  std::atomic<int> copy_unplugs{0};

  static int MakeRequest(struct request_queue* q, struct bio* b);
  static void Unplug(struct request_queue* q);
  void Install(struct request_queue* queue) {
    q = queue;
    fn = q->make_request_fn;
    unplug = q->unplug_fn;
    q->make_request_fn = MakeRequest;
    q->unplug_fn = Unplug;
  }
  size_t Held() {
    std::lock_guard<std::mutex> l(m);
    return held.size();
  }
  // Lets every held bio go on to the driver and picks nothing more.
  void Release() {
    std::vector<struct bio*> go;
    {
      std::lock_guard<std::mutex> l(m);
      pick = nullptr;
      go.swap(held);
    }
    for (struct bio* b : go) fn(q, b);
    if (unplug) unplug(q);
  }
};
Gate g_gate;

int Gate::MakeRequest(struct request_queue* q, struct bio* b) {
  Verdict v = kPass;
  {
    std::lock_guard<std::mutex> l(g_gate.m);
    if (g_gate.pick) v = g_gate.pick(b);
    if (v == kHold) {
      g_gate.held.push_back(b);
      return 0;
    }
  }
  if (v == kFail) {
    b->bi_size = 0;
    bio_endio(b, -EIO);
    return 0;
  }
  if (v == kRefuse) {
    bio_endio(b, -EOPNOTSUPP);
    return 0;
  }
  return g_gate.fn(q, b);
}

void Gate::Unplug(struct request_queue* q) {
  if (strncmp(current->comm, "hmsync_", 7) == 0) g_gate.copy_unplugs++;
  if (g_gate.unplug) g_gate.unplug(q);
}

// Random writes of 4 to 64 KiB to the primary, one thread for each request
// in flight, until stopped; paused, they wait between writes.  Stopping lets
// the bios the gate holds go first, so no writer waits on them.
struct RandomWriters {
  std::atomic<bool> run{true}, pause{false};
  std::atomic<long> writes{0}, failed{0};
  std::vector<std::thread> ts;

  RandomWriters(int depth, unsigned seed) {
    for (int t = 0; t < depth; t++) {
      ts.emplace_back([this, seed, t] {
        std::mt19937 rng(seed + t);
        while (run) {
          if (pause) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
          }
          uint32_t len = 4096u << (rng() % 5);
          uint64_t off = (rng() % (kSize / 4096)) * 4096;
          if (off + len > kSize) off = kSize - len;
          std::string data = Pattern(len, static_cast<uint8_t>(rng()));
          if (simk::user_io("sdb", true, off, data.data(), len) != 0) failed++;
          writes++;
        }
      });
    }
  }
  void Stop() {
    run = false;
    g_gate.Release();
    for (auto& t : ts)
      if (t.joinable()) t.join();
  }
  ~RandomWriters() { Stop(); }
};

struct request_queue* DiskQueue(const std::string& name) {
  struct block_device* bdev = simlinux::bdev_lookup(name);
  if (!bdev) return nullptr;
  struct request_queue* q = bdev_get_queue(bdev);
  bdput(bdev);
  return q;
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    std::string why;
    ASSERT_TRUE(testsupport::private_namespaces(0, &why) &&
                testsupport::mount_tmpfs("/boot", "size=128m", &why))
        << why;
    if (access("/etc/hmdevs.reg", F_OK) == 0) GTEST_SKIP() << "this machine has /etc/hmdevs.reg";
    mkdir("/boot/vyrbitmap", 0755);
    char tmpl[] = "/tmp/kernel_module_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    mkdir((dir_ + "/run").c_str(), 0755);
    ASSERT_EQ(0, simk::boot(dir_ + "/run"));
    booted_ = true;
  }

  void TearDown() override {
    if (booted_ && HasFailure()) {
      std::string log = simk::dmesg();
      if (log.size() > 6000) log = log.substr(log.size() - 6000);
      fprintf(stderr, "---- kernel log (tail) ----\n%s\n", log.c_str());
    }
    if (booted_) simk::shutdown();
    if (!dir_.empty()) (void)!system(("rm -rf " + dir_).c_str());
  }

  std::string ImagePath(const std::string& name) { return dir_ + "/" + name + ".img"; }

  void AddDisk(const std::string& name, unsigned minor, const std::string& guid,
               const std::string& content = "", uint64_t size = kSize) {
    std::string img = ImagePath(name);
    int fd = open(img.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    if (!content.empty()) {
      ASSERT_EQ((ssize_t)content.size(), pwrite(fd, content.data(), content.size(), 0));
    }
    ASSERT_EQ(0, ftruncate(fd, size));
    close(fd);
    simk::DiskSpec d;
    d.name = name;
    d.image = img;
    d.size = size;
    d.major = 8;
    d.minor = minor;
    d.guid = guid;
    ASSERT_EQ(0, simk::disk_add(d));
  }

  void Disks(const std::string& primary_content = "") {
    AddDisk("sdb", 16, "", primary_content);
    AddDisk("sdc", 32, kMG);
  }

  void WriteBitmap(uint32_t state = 0, uint64_t sectors = kSectors) {
    kt::BitmapLayout l;
    l.sectors = sectors;
    l.state = state;
    WriteFile(kt::BitmapPath("/boot/vyrbitmap", kPG), kt::BitmapFile(l));
  }
  std::string Bitmap() { return ReadFile(kt::BitmapPath("/boot/vyrbitmap", kPG)); }

  void Load() { ASSERT_EQ(0, simk::module_load(ZELMIR_SO)); }

  nlc::Reply SendMsg(const nlc::Bytes& msg, int timeout_ms = 5000) {
    auto t = nlc::UnixTransport(dir_ + "/run", ++port_);
    return nlc::Exchange(*t, msg, timeout_ms);
  }
  nlc::Reply Send(uint8_t cmd, const nlc::Bytes& body, int timeout_ms = 5000) {
    return SendMsg(nlc::Message(cmd, body, HM_NL_MAGIC, port_ + 1), timeout_ms);
  }
  // Sends msg and waits until the module's input has returned from it, by
  // when any reply has been sent: true when one came.
  bool Answered(const nlc::Bytes& msg) {
    auto t = nlc::UnixTransport(dir_ + "/run", ++port_);
    unsigned long before = simlinux::netlink_inputs_done();
    EXPECT_TRUE(t->Send(msg));
    EXPECT_TRUE(testsupport::eventually([&] { return simlinux::netlink_inputs_done() > before; },
                                        std::chrono::seconds(5), std::chrono::milliseconds(1)));
    uint8_t buf[4096];
    return t->Recv(buf, sizeof(buf), 0) > 0;
  }

  nlc::Volume Primary() {
    nlc::Volume v;
    v.uuid = kPG;
    v.path = "/dev/sdb";
    v.signature = kSig;
    v.sectors = kSectors;
    return v;
  }
  nlc::Volume Mirror() {
    nlc::Volume v;
    v.uuid = kMG;
    v.path = "/dev/sdc";
    v.sectors = kSectors;
    return v;
  }
  nlc::Volume Key() {
    nlc::Volume v;
    v.uuid = kPG;
    v.path = "/dev/sdb";
    return v;
  }

  nlc::Reply Add() {
    nlc::Volume p = Primary(), m = Mirror();
    return Send(HM_NL_CMD_ADD_PROTECT, nlc::AddBody(p, &m));
  }
  nlc::Reply Status() { return Send(HM_NL_CMD_GET_STATUS, nlc::Type2Body(Key())); }
  uint32_t Cmd(uint8_t cmd) {
    nlc::Reply r = Send(cmd, nlc::Type2Body(Key()));
    EXPECT_TRUE(r.got) << nl_cmd_string[cmd];
    return r.hdr.retcode;
  }

  // Disks, bitmap file, module, Add Protection; the protection runs.  With
  // a gate, it stands on the disk of that name ("bitmap": the file system
  // of the bitmap file) before the module opens it.
  void Protect(uint32_t state = 0, const std::string& gate = "") {
    Disks();
    WriteBitmap(state);
    if (gate == "bitmap") {
      struct file* f = filp_open(kt::BitmapPath("/boot/vyrbitmap", kPG).c_str(), O_RDONLY, 0);
      ASSERT_FALSE(IS_ERR(f));
      g_gate.Install(bdev_get_queue(f->f_dentry->d_inode->i_sb->s_bdev));
      filp_close(f, nullptr);
    } else if (!gate.empty()) {
      struct request_queue* q = DiskQueue(gate);
      ASSERT_NE(nullptr, q);
      g_gate.Install(q);
    }
    Load();
    nlc::Reply r = Add();
    ASSERT_TRUE(r.got);
    ASSERT_EQ(0u, r.hdr.retcode);
    nlc::Reply s = Status();
    ASSERT_EQ(0u, s.hdr.retcode);
    ASSERT_EQ(1, s.status.bitmap_status);
  }

  bool WaitBit(int bit, bool set, int seconds) {
    return testsupport::eventually(
        [&] {
          nlc::Reply s = Status();
          return s.got && s.hdr.retcode == 0 && (((s.status.status >> bit) & 1) != 0) == set;
        },
        std::chrono::seconds(seconds), std::chrono::milliseconds(50));
  }

  int Io(const std::string& disk, bool write, uint64_t off, std::string& buf) {
    return simk::user_io(disk, write, off, buf.data(), static_cast<uint32_t>(buf.size()));
  }
  int Write(const std::string& disk, uint64_t off, const std::string& data) {
    std::string b = data;
    return Io(disk, true, off, b);
  }
  int Read(const std::string& disk, uint64_t off, uint32_t len, std::string* out = nullptr) {
    std::string b(len, '\0');
    int r = Io(disk, false, off, b);
    if (out) *out = b;
    return r;
  }

  std::string Region(const std::string& disk, uint64_t off, size_t len) {
    return ReadFile(ImagePath(disk)).substr(off, len);
  }

  std::string dir_;
  bool booted_ = false;
  // Requests may be sent from several threads at once: each takes a port of
  // its own.
  std::atomic<uint32_t> port_{100};
};

}  // namespace

#endif  // ZELMIR_TESTS_KERNEL_MODULE_FIXTURE_H
