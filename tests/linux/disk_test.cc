// Simulated disks: user I/O, fault injection, removal, renaming,
// partitions, and the SCSI model behind SG_IO.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "internal.h"
#include "sim_env.h"

#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/notifier.h>
#include <linux/reboot.h>

namespace {

// The text the SCSI model serves as a disk's GUID when the disk is built with it; guid_of must
// read back exactly these 36 characters.
const char kGuid[] = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Deterministic bytes seed + 7·i mod 256 (seed 3 gives 3, 10, 17, …), so data from different
// writes can be told apart.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i * 7);
  return v;
}

TEST(DiskTest, UserIoWritesTheImageAndReadsItBack) {
  simtest::Disk disk("sdb", 8 << 20);
  ASSERT_EQ(disk.add_result(), 0);
  // Larger than one bio (512 KiB) and not page-aligned in memory.
  std::vector<uint8_t> buf = pattern(1 << 20, 3);
  // Copying to &src[1] makes the user buffer start at an odd address, as the comment above
  // requires.
  std::vector<uint8_t> src(buf.size() + 1);
  memcpy(&src[1], buf.data(), buf.size());
  ASSERT_EQ(simk::user_io("sdb", true, 65536, &src[1], buf.size()), 0);
  EXPECT_EQ(disk.read_image(65536, buf.size()), buf);
  std::vector<uint8_t> back(buf.size());
  ASSERT_EQ(simk::user_io("sdb", false, 65536, back.data(), back.size()), 0);
  EXPECT_EQ(back, buf);
  EXPECT_EQ(simk::user_flush("sdb"), 0);
  // Offset 8 << 20 is the disk's size, so the read starts at its end and gets -EIO.
  EXPECT_EQ(simk::user_io("sdb", false, 8 << 20, back.data(), 4096), -EIO) << "past the end";
  EXPECT_EQ(simk::user_io("nosuch", false, 0, back.data(), 4096), -ENXIO);
}

TEST(DiskTest, UnalignedUserIoPatchesTheSectorsAround) {
  simtest::Disk disk("sdr", 1 << 20);
  std::vector<uint8_t> base = pattern(2048, 5);
  disk.write_image(0, base);
  uint8_t piece[3] = {0xee, 0xef, 0xf0};
  // Offset 1000 is not a sector multiple: bytes 1000..1002 lie inside sector 1 (512..1023), so the
  // write must patch that sector and keep its other bytes from base.
  ASSERT_EQ(simk::user_io("sdr", true, 1000, piece, sizeof(piece)), 0);
  memcpy(&base[1000], piece, sizeof(piece));
  EXPECT_EQ(disk.read_image(0, 2048), base);
  uint8_t back[5];
  // Bytes 999..1003 cover one old byte, the three new bytes and one more old byte.
  ASSERT_EQ(simk::user_io("sdr", false, 999, back, sizeof(back)), 0);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 5), std::vector<uint8_t>(&base[999], &base[1004]));
}

TEST(DiskTest, FaultInjectionGivesEioAndHealRestores) {
  simtest::Disk disk("sdc", 1 << 20);
  ASSERT_EQ(disk.add_result(), 0);
  std::vector<uint8_t> buf(4096, 1);
  struct Case {
    const char *what;
    void (*inject)();
    int read, write;
  } cases[] = {
      {"read", [] { simk::disk_fail("sdc", simk::kFailRead); }, -EIO, 0},
      {"write", [] { simk::disk_fail("sdc", simk::kFailWrite); }, 0, -EIO},
      {"all", [] { simk::disk_fail("sdc", simk::kFailAll); }, -EIO, -EIO},
      {"offline", [] { simk::disk_offline("sdc"); }, -EIO, -EIO},
  };
  for (const Case &c : cases) {
    c.inject();
    EXPECT_EQ(simk::user_io("sdc", false, 0, buf.data(), buf.size()), c.read) << c.what;
    EXPECT_EQ(simk::user_io("sdc", true, 0, buf.data(), buf.size()), c.write) << c.what;
    // Healing before the next case clears both the fail mode and offline, so the cases do not
    // build on each other.
    ASSERT_EQ(simk::disk_heal("sdc"), 0);
    EXPECT_EQ(simk::user_io("sdc", false, 0, buf.data(), buf.size()), 0) << c.what;
    EXPECT_EQ(simk::user_io("sdc", true, 0, buf.data(), buf.size()), 0) << c.what;
  }
  auto info = simk::disks();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].fail, simk::kFailNone);
  EXPECT_FALSE(info[0].offline);
}

// A request held until the rule is lifted: it is held (the count says so)
// while the disk's image stays as it was and another disk's I/O goes on;
// lifting the rule runs or fails it, and the disk answers at once again.
TEST(DiskTest, DelayUntilOffHoldsOnlyThatDisk) {
  simtest::Disk slow("sdt", 1 << 20), other("sdu", 1 << 20);
  ASSERT_EQ(slow.add_result(), 0);
  ASSERT_EQ(other.add_result(), 0);
  struct Case {
    bool fail;
    int result;
    uint8_t on_image;
  } cases[] = {{false, 0, 0x5a}, {true, -EIO, 0}};
  for (const Case &c : cases) {
    // The region is reset to zero so each case starts from the same image.
    slow.write_image(8192, std::vector<uint8_t>(4096, 0));
    // A time of -1 holds the request until disk_delay_off, and the third argument chooses whether
    // it fails when released.
    ASSERT_EQ(simk::disk_delay("sdt", -1, c.fail), 0);
    std::vector<uint8_t> buf(4096, 0x5a);
    // The value 1 marks "not yet answered"; the cases expect 0 or -EIO.
    std::atomic<int> result{1};
    std::thread writer([&] { result = simk::user_io("sdt", true, 8192, buf.data(), buf.size()); });
    // Waiting for the held count makes sure the write has reached the delay before the image and
    // the other disk are checked.
    ASSERT_TRUE(testsupport::eventually([] { return simk::disk_delay_held() == 1; }));
    EXPECT_EQ(slow.read_image(8192, 4096), std::vector<uint8_t>(4096, 0)) << c.fail;
    std::vector<uint8_t> o(4096, 7);
    EXPECT_EQ(simk::user_io("sdu", true, 0, o.data(), o.size()), 0) << "another disk goes on";
    EXPECT_EQ(result.load(), 1) << "still held";
    // Lifting the rule releases the held write, so the join and the checks of its result come
    // after this.
    ASSERT_EQ(simk::disk_delay_off("sdt"), 0);
    writer.join();
    EXPECT_EQ(result.load(), c.result) << c.fail;
    EXPECT_EQ(slow.read_image(8192, 4096), std::vector<uint8_t>(4096, c.on_image)) << c.fail;
    EXPECT_EQ(simk::disk_delay_held(), 0);
    EXPECT_EQ(simk::user_io("sdt", false, 0, buf.data(), buf.size()), 0) << "lifted: at once";
  }
  // An unknown disk gives -ENXIO, and a time below -1 gives -EINVAL.
  EXPECT_EQ(simk::disk_delay("nosuch", 10, false), -ENXIO);
  EXPECT_EQ(simk::disk_delay("sdt", -2, false), -EINVAL);
}

// A kernel runs its reboot chain once user space has gone, and user space
// does not come back before the next boot.  A user request sent before the
// chain began may still be on its way into a stacked driver (a module's
// hook, here one the test holds): the chain waits until it has been sent,
// so no user write reaches a driver after a notifier has let go of it.
std::atomic<bool> g_hold_submit{false}, g_submit_held{false}, g_submitted{false};
std::atomic<int> g_chain_saw{-1};	// whether the held write had been sent
::make_request_fn *g_disk_fn;

// Installed as the disk queue's make_request_fn: it reports that it has a bio, spins while
// g_hold_submit is set, forwards to the saved function, and only then sets g_submitted.
int HoldingMakeRequest(struct request_queue *q, struct bio *b) {
  g_submit_held = true;
  while (g_hold_submit.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int r = g_disk_fn(q, b);
  g_submitted = true;
  return r;
}

// Reboot notifier that stores 1 if the held write had been forwarded when the chain reached it and
// 0 if not; -1 means it has not run.
int NoteChain(struct notifier_block *, unsigned long, void *) {
  g_chain_saw = g_submitted.load() ? 1 : 0;
  return NOTIFY_DONE;
}

TEST(DiskTest, UserIoEndsWhereTheRebootChainBegins) {
  simtest::Disk disk("sdw", 1 << 20);
  ASSERT_EQ(disk.add_result(), 0);
  struct block_device *bdev = simlinux::bdev_lookup("sdw");
  ASSERT_NE(bdev, nullptr);
  struct request_queue *q = bdev_get_queue(bdev);
  g_disk_fn = q->make_request_fn;
  // The hook is installed for this test only; the original function is put back before the test
  // ends.
  q->make_request_fn = HoldingMakeRequest;
  g_hold_submit = true;
  std::vector<uint8_t> data = pattern(4096, 9);
  std::atomic<int> sent_before{1};
  std::thread writer([&] { sent_before = simk::user_io("sdw", true, 0, data.data(), data.size()); });
  // This wait makes the write enter the hook before the reboot chain starts, so it counts as sent
  // before the chain.
  ASSERT_TRUE(testsupport::eventually([] { return g_submit_held.load(); }));
  struct notifier_block nb = {NoteChain, NULL, 0};
  register_reboot_notifier(&nb);
  // reboot_notify waits for the held write, so it runs on its own thread; on this thread it would
  // block the test.
  std::thread chain([] { simk::reboot_notify(); });
  // Once user space is marked gone, every user request from here on is a late one.
  ASSERT_TRUE(testsupport::eventually([] { return simlinux::user_space_gone(); }));

  std::vector<uint8_t> late = pattern(4096, 10);
  EXPECT_EQ(simk::user_io("sdw", true, 4096, late.data(), late.size()), -ESHUTDOWN);
  EXPECT_EQ(simk::user_io("sdw", false, 0, late.data(), late.size()), -ESHUTDOWN);
  EXPECT_EQ(simk::user_flush("sdw"), -ESHUTDOWN);
  // The notifier must not have run while the earlier write is still held in the hook.
  EXPECT_EQ(g_chain_saw.load(), -1) << "the chain waits for the write on its way";
  // Releasing the hook lets the write reach the disk, and after that the chain runs its notifiers.
  g_hold_submit = false;
  chain.join();
  writer.join();
  EXPECT_EQ(g_chain_saw.load(), 1) << "the chain ran after the write was sent";
  EXPECT_EQ(sent_before.load(), 0);
  EXPECT_EQ(disk.read_image(0, 4096), data);
  EXPECT_EQ(disk.read_image(4096, 4096), std::vector<uint8_t>(4096, 0)) << "the late write refused";
  EXPECT_EQ(simk::user_io("sdw", false, 0, late.data(), late.size()), -ESHUTDOWN) << "until the next boot";

  unregister_reboot_notifier(&nb);
  q->make_request_fn = g_disk_fn;
  // Drops the reference that bdev_lookup took.
  bdput(bdev);
  simlinux::user_space_start();  // as the next boot: the tests after this one do user I/O
}

// A timed delay answers no sooner than its time, then as the rule said; a
// rule lifted meanwhile does not cut a timed hold short.
TEST(DiskTest, TimedDelayAnswersAfterItsTime) {
  simtest::Disk disk("sdv", 1 << 20);
  ASSERT_EQ(disk.add_result(), 0);
  std::vector<uint8_t> buf(4096, 3);
  for (bool fail : {false, true}) {
    // Each request waits 150 ms, then succeeds or gets -EIO depending on fail.
    ASSERT_EQ(simk::disk_delay("sdv", 150, fail), 0);
    auto start = std::chrono::steady_clock::now();
    int rc = simk::user_io("sdv", false, 0, buf.data(), buf.size());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(rc, fail ? -EIO : 0);
    ASSERT_EQ(simk::disk_delay_off("sdv"), 0);
  }
  // A request already in its timed hold when the rule is lifted still waits the full 150 ms.
  ASSERT_EQ(simk::disk_delay("sdv", 150, false), 0);
  std::atomic<int> result{1};
  auto start = std::chrono::steady_clock::now();
  std::thread reader([&] { result = simk::user_io("sdv", false, 0, buf.data(), buf.size()); });
  ASSERT_TRUE(testsupport::eventually([] { return simk::disk_delay_held() == 1; }));
  ASSERT_EQ(simk::disk_delay_off("sdv"), 0);
  reader.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(result.load(), 0);
}

// A barrier (a flush) is done only after what the disk took before it,
// even a write held by a delay after the rule was lifted.
TEST(DiskTest, BarrierWaitsForEarlierRequests) {
  simtest::Disk disk("sdw", 1 << 20);
  ASSERT_EQ(disk.add_result(), 0);
  std::vector<uint8_t> buf(4096, 0x77);
  // The write is held for 300 ms, so it is still in progress when the flush below is issued.
  ASSERT_EQ(simk::disk_delay("sdw", 300, false), 0);
  std::atomic<int> result{1};
  std::thread writer([&] { result = simk::user_io("sdw", true, 4096, buf.data(), buf.size()); });
  ASSERT_TRUE(testsupport::eventually([] { return simk::disk_delay_held() == 1; }));
  // Lifting the rule does not end the timed hold, so the write is still pending when the flush is
  // issued.
  ASSERT_EQ(simk::disk_delay_off("sdw"), 0);
  // The flush returns only after the held write is done, so the image check that follows can rely
  // on the written data.
  EXPECT_EQ(simk::user_flush("sdw"), 0);
  // The write's data is what the barrier promises; the writer's own thread may
  // not yet have stored the answer it got, so that is read after the join.
  EXPECT_EQ(disk.read_image(4096, 4096), buf) << "the flush ended before the write it followed";
  writer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(simk::user_flush("sdw"), 0) << "nothing before it: at once";
}

TEST(DiskTest, RemoveFailsFurtherIoAndRenameKeepsData) {
  std::vector<uint8_t> data = pattern(4096, 9);
  {
    simtest::Disk disk("sdd", 1 << 20);
    ASSERT_EQ(simk::user_io("sdd", true, 4096, data.data(), data.size()), 0);
    // Renaming keeps the image; the old name then gives -ENXIO.
    ASSERT_EQ(simk::disk_rename("sdd", "sde"), 0);
    EXPECT_EQ(simk::user_io("sdd", false, 4096, data.data(), 4096), -ENXIO);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(simk::user_io("sde", false, 4096, back.data(), back.size()), 0);
    EXPECT_EQ(back, data);
    auto info = simk::disks();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].name, "sde");
    EXPECT_EQ(simk::disk_remove("sde"), 0);
    EXPECT_EQ(simk::user_io("sde", false, 0, back.data(), 4096), -ENXIO);
    EXPECT_TRUE(simk::disks().empty());
  }
}

// As a SCSI disk's index: a removed disk that a holder has open keeps its
// name and device number until the holder lets go, while its node is gone
// and the disk is no longer up; one nobody holds frees them at once.
TEST(DiskTest, RemovedDiskKeepsItsNameAndNumberWhileHeldOpen) {
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held open" : "not held");
    simtest::Disk disk("sdh", 1 << 20);
    simtest::Disk other("sdk", 1 << 20);
    ASSERT_EQ(disk.add_result(), 0);
    // Describes the same disk so it can be added again; its minor is copied from the live report
    // below.
    simk::DiskSpec spec{"sdh", disk.image(), 1 << 20, 8, 0, ""};
    for (const auto &d : simk::disks())
      if (d.name == "sdh") spec.minor = d.minor;
    // When not held, f is nullptr, and IS_ERR(nullptr) is false, so the assert passes in both
    // cases.
    struct file *f = held ? filp_open("/dev/sdh", O_RDONLY, 0) : nullptr;
    ASSERT_FALSE(IS_ERR(f));
    // The gendisk is reached through the open file's inode, so its GENHD_FL_UP flag can be checked
    // after the node is gone.
    struct gendisk *gd = f ? f->f_dentry->d_inode->i_bdev->bd_disk : nullptr;
    if (gd) EXPECT_TRUE(gd->flags & GENHD_FL_UP);

    ASSERT_EQ(simk::disk_remove("sdh"), 0);
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(simk::user_io("sdh", false, 0, buf.data(), buf.size()), -ENXIO) << "its node is gone";
    auto kept = simk::held_disks();
    ASSERT_EQ(kept.size(), held ? 1u : 0u);
    // Same minor with another name and image, so a clash on the number is tested apart from a
    // clash on the name.
    simk::DiskSpec same_number = spec;
    same_number.name = "sdj";
    same_number.image = other.image();
    if (!held) {
      // Both are free at once.
      EXPECT_EQ(simk::disk_rename("sdk", "sdh"), 0);
      EXPECT_EQ(simk::disk_rename("sdh", "sdk"), 0);
      // Adding with the same name and minor succeeds, so the number was freed too.
      EXPECT_EQ(simk::disk_add(spec), 0);
      continue;
    }
    EXPECT_EQ(kept[0].name, "sdh");
    EXPECT_EQ(kept[0].minor, spec.minor);
    EXPECT_FALSE(gd->flags & GENHD_FL_UP) << "deleted";
    EXPECT_EQ(simk::disk_add(spec), -EEXIST) << "its name";
    EXPECT_EQ(simk::disk_add(same_number), -EEXIST) << "its number";
    // Renaming onto a held name is refused just as an add is.
    EXPECT_EQ(simk::disk_rename("sdk", "sdh"), -EEXIST);
    // Closing the only holder releases both the name and the number.
    filp_close(f, NULL);
    EXPECT_TRUE(simk::held_disks().empty()) << "the last holder let go";
    EXPECT_EQ(simk::disk_add(spec), 0);
  }
}

TEST(DiskTest, RemovalWhileIoIsInFlightFailsItCleanly) {
  simtest::Disk disk("sds", 4 << 20);
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, eio{0}, gone{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      std::vector<uint8_t> buf(65536, (uint8_t)t);
      while (!stop) {
        int r = simk::user_io("sds", t % 2, (uint64_t)t * 65536, buf.data(), buf.size());
        (r == 0 ? ok : r == -EIO ? eio : r == -ENXIO ? gone : other)++;
        // Each thread stops at its first -ENXIO, so gone can reach at most 4, and it reaches 4
        // only if every thread saw the removal.
        if (r == -ENXIO) break;
      }
    });
  while (ok < 20) std::this_thread::yield();
  EXPECT_EQ(simk::disk_remove("sds"), 0);
  for (auto &th : threads) th.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(gone.load(), 4) << "every thread sees the disk go";
}

TEST(DiskTest, PartitionsComeFromTheMbrsPrimaryEntries) {
  // Two primary MBR entries given as {start sector, sector count}.
  simtest::Disk disk("sdf", 16 << 20, "", simtest::mbr({{2048, 8192}, {10240, 4096}}));
  ASSERT_EQ(disk.add_result(), 0);
  auto info = simk::disks();
  ASSERT_EQ(info.size(), 1u);
  ASSERT_EQ(info[0].parts.size(), 2u);
  EXPECT_EQ(info[0].parts[0].name, "sdf1");
  EXPECT_EQ(info[0].parts[0].start_sect, 2048u);
  EXPECT_EQ(info[0].parts[0].nr_sects, 8192u);
  EXPECT_EQ(info[0].parts[1].name, "sdf2");
  // A partition's minor is the disk's minor plus its number, so the second one is + 2.
  EXPECT_EQ(info[0].parts[1].minor, info[0].minor + 2);
  std::vector<uint8_t> data = pattern(4096, 1);
  ASSERT_EQ(simk::user_io("sdf2", true, 0, data.data(), data.size()), 0);
  // Offset 0 in sdf2 is disk sector 10240, which is byte 10240 × 512 of the image.
  EXPECT_EQ(disk.read_image(10240ull * 512, 4096), data);
  // sdf2 is 4096 sectors long, so offset 4096 × 512 is its end and gets -EIO, although the disk
  // has room there.
  EXPECT_EQ(simk::user_io("sdf2", true, 4096ull * 512, data.data(), 4096), -EIO)
      << "past the partition's end";
}

TEST(DiskTest, DiskChangesAreReported) {
  int calls = 0;
  // Registers the change callback; passing nullptr below removes it.
  simk::on_disks_changed([&calls] { calls++; });
  {
    simtest::Disk disk("sdg", 1 << 20);
    simk::disk_rename("sdg", "sdg");
  }
  simk::on_disks_changed(nullptr);
  EXPECT_EQ(calls, 2);   // add and remove; a rename to the same name changes nothing
}

// SG_IO helpers.
struct Scsi {
  // Sense buffer, zeroed before each command, so checks of it read only what the model wrote.
  uint8_t sense[32];
  simk::SgIo io;
  int ret;
  // Fills an SgIo that points at the caller's data and at this object's sense buffer, then runs
  // sg_io at once; ret holds its return, and the outcome fields stay in io.
  Scsi(const std::string &dev, std::vector<uint8_t> cdb, std::vector<uint8_t> *data, int dir,
       uint32_t timeout_ms = 0) {
    memset(sense, 0, sizeof(sense));
    io.timeout_ms = timeout_ms;
    // cdb is the constructor's own copy, so io.cdb is valid only until the constructor returns,
    // after sg_io has finished with it.
    io.cdb = cdb.data();
    io.cdb_len = (uint8_t)cdb.size();
    io.dxfer_direction = dir;
    io.dxferp = data ? data->data() : nullptr;
    io.dxfer_len = data ? (uint32_t)data->size() : 0;
    io.sbp = sense;
    io.mx_sb_len = sizeof(sense);
    ret = simk::sg_io(dev, io);
  }
};
// These values match the Linux sg interface's SG_DXFER_FROM_DEV, SG_DXFER_TO_DEV and
// SG_DXFER_NONE.
constexpr int kFromDev = -3, kToDev = -2, kNone = -1;

std::vector<uint8_t> inquiry(const std::string &dev) {
  std::vector<uint8_t> d(98);
  // Standard INQUIRY with allocation length 0x62, which is 98, the buffer's size.
  Scsi s(dev, {0x12, 0, 0, 0, 0x62, 0}, &d, kFromDev);
  EXPECT_EQ(s.ret, 0);
  EXPECT_EQ(s.io.status, 0);
  return d;
}

// The GUID as the library reads it: the first type-1 designator, its text
// at designator byte 13; "" when the page does not hold one.
std::string guid_of(const std::string &dev, int *page_len = nullptr) {
  std::vector<uint8_t> d(256);
  // INQUIRY with the EVPD bit for page 0x83 (device identification) and allocation length 0xFC,
  // which is 252.
  Scsi s(dev, {0x12, 1, 0x83, 0, 0xFC, 0}, &d, kFromDev);
  if (s.ret || s.io.status) return "";
  // Page length is big-endian in bytes 2-3; the designator list starts after the 4-byte header.
  int len = (d[2] << 8) | d[3];
  if (page_len) *page_len = len;
  // More than 252 bytes of page would not fit in the 256-byte buffer after the header, so the page
  // is refused.
  if (len > 252) return "";
  const uint8_t *list = &d[4];
  // Each designator has a 4-byte header with its length in byte 3, so the next one starts at off +
  // 4 + that length.
  for (int off = 0; off + 3 < len; off += 4 + list[off + 3]) {
    // The low nibble of header byte 1 is the designator type; only type 1 is read.
    if ((list[off + 1] & 0x0f) != 1) continue;
    // The 36 characters at designator byte 13 need 13 + 36 = 49 bytes inside the page.
    if (len < off + 49) return "";
    std::string g((const char *)list + off + 13, 36);
    for (char c : g)
      if (!(c == '-' || isalnum((unsigned char)c))) return "";
    return g;
  }
  return "";
}

TEST(ScsiTest, LunAnswersWithItsProductAndGuid) {
  simtest::Disk lun("sdn", 64 << 20, kGuid);
  ASSERT_EQ(lun.add_result(), 0);
  auto d = inquiry("sdn");
  // Standard INQUIRY data carries the vendor in 8 bytes at offset 8 and the product in 16 bytes at
  // offset 16, both padded with spaces.
  EXPECT_EQ(std::string((char *)&d[8], 8), "UVO     ");
  EXPECT_EQ(std::string((char *)&d[16], 16), "ZELSolution     ");
  EXPECT_EQ(guid_of("sdn"), kGuid);

  std::vector<uint8_t> pages(16);
  // Supported-pages VPD page: its length is in byte 3 and the page codes follow from byte 4; 0x83
  // must be among them.
  Scsi p("sdn", {0x12, 1, 0x00, 0, 16, 0}, &pages, kFromDev);
  EXPECT_EQ(pages[1], 0x00);
  EXPECT_NE(std::string((char *)&pages[4], pages[3]).find('\x83'), std::string::npos);

  std::vector<uint8_t> cap(32);
  // READ CAPACITY(16) (opcode 0x9E, service action 0x10, allocation length 32) returns the last
  // LBA as 8 big-endian bytes, then the block length as 4 bytes.
  Scsi c("sdn", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0}, &cap, kFromDev);
  ASSERT_EQ(c.io.status, 0);
  uint64_t last = 0;
  for (int i = 0; i < 8; i++) last = last << 8 | cap[i];
  uint32_t blk = (cap[8] << 24) | (cap[9] << 16) | (cap[10] << 8) | cap[11];
  // With 512-byte blocks, 64 MiB gives a last LBA of 131071, and (131071 + 1) × 512 = 64 << 20.
  EXPECT_EQ((last + 1) * blk, 64ull << 20);

  // TEST UNIT READY: no data, status 0 when ready.
  Scsi t("sdn", {0, 0, 0, 0, 0, 0}, nullptr, kNone);
  EXPECT_EQ(t.io.status, 0);
}

TEST(ScsiTest, PlainDiskHasAnotherVendorAndNoGuid) {
  simtest::Disk disk("sdo", 8 << 20);
  auto d = inquiry("sdo");
  EXPECT_NE(std::string((char *)&d[8], 8), "UVO     ");
  EXPECT_NE(std::string((char *)&d[16], 11), "ZELSolution");
  int len = -1;
  EXPECT_EQ(guid_of("sdo", &len), "");
  // A positive length shows that page 0x83 is served; it just has no type-1 designator.
  EXPECT_GT(len, 0) << "the page exists, without the designator";
}

TEST(ScsiTest, KnobsMakeTheMalformedPagesAndStandby) {
  simtest::Disk lun("sdp", 8 << 20, kGuid);
  int len = 0;
  ASSERT_EQ(simk::scsi_knob("sdp", "vpd_page_len_over"), 0);
  EXPECT_EQ(guid_of("sdp", &len), "");
  // 253 is just past the 252 that guid_of accepts.
  EXPECT_EQ(len, 253);
  ASSERT_EQ(simk::scsi_knob("sdp", "short_designator"), 0);
  EXPECT_EQ(guid_of("sdp"), "");
  ASSERT_EQ(simk::scsi_knob("sdp", "bad_guid_char"), 0);
  EXPECT_EQ(guid_of("sdp"), "");
  // In standby, TEST UNIT READY gets CHECK CONDITION (status 2), with fixed-format sense (0x70),
  // sense key NOT READY (2), and ASC/ASCQ 04h/0Bh.
  ASSERT_EQ(simk::scsi_knob("sdp", "standby"), 0);
  Scsi t("sdp", {0, 0, 0, 0, 0, 0}, nullptr, kNone);
  EXPECT_EQ(t.io.status, 2);
  ASSERT_GE(t.io.sb_len_wr, 14);
  EXPECT_EQ(t.sense[0] & 0x7f, 0x70);
  EXPECT_EQ(t.sense[2] & 0x0f, 0x02);
  EXPECT_EQ(t.sense[12], 0x04);
  EXPECT_EQ(t.sense[13], 0x0B);
  // "none" restores the normal pages, so the GUID reads back again.
  ASSERT_EQ(simk::scsi_knob("sdp", "none"), 0);
  EXPECT_EQ(guid_of("sdp"), kGuid);
  EXPECT_EQ(simk::scsi_knob("sdp", "bogus"), -EINVAL);
}

// A SCSI delay holds the disk's commands, not its reads and writes nor
// another disk's commands; a held command ends as its rule says: answered,
// failed as on a lost path, or timed out at its caller's time-out when the
// rule honours it.  Nothing ended by a failure or a time-out carries data.
TEST(ScsiTest, DelayHoldsCommandsAsItsRuleSays) {
  simtest::Disk lun("sdr", 8 << 20, kGuid), other("sds", 8 << 20);
  ASSERT_EQ(lun.add_result(), 0);
  // Host status values that the model sets for a lost path and for a time-out.
  constexpr uint8_t kNoConnect = 0x01, kTimedOut = 0x06;
  struct Case {
    const char *what;
    long ms;
    bool fail, honour;
    uint32_t timeout_ms;
    bool until_off;		// ends only when the rule is lifted
    uint8_t host, driver;
  } cases[] = {
      {"held until off, answered", -1, false, true, 0, true, 0, 0},
      {"held until off, failed", -1, true, true, 0, true, kNoConnect, 0},
      {"time-out honoured", -1, false, true, 100, false, 0, kTimedOut},
      {"time-out honoured, a failing rule", -1, true, true, 100, false, 0, kTimedOut},
      {"time-out ignored: the whole hold", 300, false, false, 50, false, 0, 0},
      {"a lost path at once", 0, true, true, 0, false, kNoConnect, 0},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(simk::scsi_delay("sdr", c.ms, c.fail, c.honour), 0) << c.what;
    std::vector<uint8_t> d(98, 0);
    std::atomic<bool> done{false};
    // Built on the caller thread, because Scsi issues its command in its constructor and may block
    // there.
    std::unique_ptr<Scsi> s;
    auto start = std::chrono::steady_clock::now();
    std::thread caller([&] {
      s = std::make_unique<Scsi>("sdr", std::vector<uint8_t>{0x12, 0, 0, 0, 0x62, 0}, &d, kFromDev,
                                 c.timeout_ms);
      done = true;
    });
    // Only these cases block until the rule is lifted; the others end on their own.
    if (c.until_off) {
      ASSERT_TRUE(testsupport::eventually([] { return simk::scsi_delay_held() == 1; })) << c.what;
      std::vector<uint8_t> buf(4096);
      EXPECT_EQ(simk::user_io("sdr", false, 0, buf.data(), buf.size()), 0) << "reads go on";
      EXPECT_EQ(inquiry("sds")[0], 0) << "another disk's commands go on";
      EXPECT_FALSE(done.load()) << c.what;
      ASSERT_EQ(simk::scsi_delay_off("sdr"), 0);
    }
    caller.join();
    // For cases that ended on their own, the rule is lifted afterwards so the next case starts
    // clean.
    if (!c.until_off) ASSERT_EQ(simk::scsi_delay_off("sdr"), 0);
    // Failures and time-outs still return 0 from sg_io; the outcome is carried in host_status and
    // driver_status.
    ASSERT_EQ(s->ret, 0) << c.what;
    EXPECT_EQ(s->io.status, 0) << c.what;
    EXPECT_EQ(s->io.host_status, c.host) << c.what;
    EXPECT_EQ(s->io.driver_status, c.driver) << c.what;
    bool answered = !c.host && !c.driver;
    // Only an answered command fills d; otherwise d stays zeroed and resid equals the full 98
    // bytes.
    EXPECT_EQ(std::string((char *)&d[16], 11) == "ZELSolution", answered) << c.what;
    EXPECT_EQ(s->io.resid == 98, !answered) << c.what;
    // When the time-out is ignored, the 50 ms time-out does not cut the 300 ms hold short.
    if (c.ms > 0 && !c.honour)
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.ms)) << c.what;
    EXPECT_EQ(simk::scsi_delay_held(), 0) << c.what;
    EXPECT_EQ(guid_of("sdr"), kGuid) << "lifted: answered at once";
  }
  EXPECT_EQ(simk::scsi_delay("nosuch", 10, false, true), -ENXIO);
  EXPECT_EQ(simk::scsi_delay("sdr", -2, false, true), -EINVAL);
  EXPECT_EQ(simk::scsi_delay_off("nosuch"), -ENXIO);
}

TEST(ScsiTest, ModeSelectIsKeptAndOtherCommandsAreIllegal) {
  simtest::Disk lun("sdq", 8 << 20, kGuid);
  // Sixteen bytes of mode parameter data; cdb byte 8 (0x10) gives the same length.
  std::vector<uint8_t> param = {0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x22, 0x10, 0, 0, 0, 0, 0, 0};
  Scsi m("sdq", {0x55, 0, 0, 0, 0, 0, 0, 0, 0x10, 0}, &param, kToDev);
  EXPECT_EQ(m.io.status, 0);
  // The model keeps the parameter bytes exactly as sent.
  EXPECT_EQ(simk::scsi_last_mode_select("sdq"), param);

  std::vector<uint8_t> d(512);
  Scsi r("sdq", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, &d, kFromDev);   // READ(10)
  // READ(10) through SG_IO is refused with CHECK CONDITION and sense key ILLEGAL REQUEST (5).
  EXPECT_EQ(r.io.status, 2);
  EXPECT_EQ(r.sense[2] & 0x0f, 0x05);

  // An offline disk answers TEST UNIT READY with sense key NOT READY (2); healing it restores
  // normal answers.
  simk::disk_offline("sdq");
  Scsi t("sdq", {0, 0, 0, 0, 0, 0}, nullptr, kNone);
  EXPECT_EQ(t.io.status, 2);
  EXPECT_EQ(t.sense[2] & 0x0f, 0x02);
  simk::disk_heal("sdq");

  // An unknown device fails in sg_io itself with -ENXIO, before any status is set.
  EXPECT_EQ(Scsi("nosuch", {0, 0, 0, 0, 0, 0}, nullptr, kNone).ret, -ENXIO);
}

}  // namespace
