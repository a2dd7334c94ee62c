// The copy while control commands and writes arrive: a resync asked while a
// run is alive, writes counted in while Initialize writes its pages, a
// member that fails under a run, and zelmird's resync asked again and again
// under writes.  The gate forces each interleaving.
#include "module_fixture.h"

namespace {

const uint64_t kChunks = kSize / kChunkBytes;
const uint64_t kChunkSectors = kChunkBytes / 512;

void Poke(const std::string& img, uint64_t off, const std::string& bytes) {
  int fd = open(img.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ((ssize_t)bytes.size(), pwrite(fd, bytes.data(), bytes.size(), off));
  close(fd);
}

// The copy is over as zelmird reads it: none running, none asked, and the
// last one of its kind (HM_INITIALIZE_FINISHED, HM_RECOVERY_FINISHED) done.
bool CopyDone(const nlc::Reply& s, int finished_bit = HM_INITIALIZE_FINISHED) {
  return s.got && s.hdr.retcode == 0 && !s.status.sync_on &&
         !(s.status.status & ((1 << HM_INITIALIZE_ON) | (1 << HM_RECOVERY_ON))) &&
         (s.status.status & (1 << finished_bit));
}

int ChunksDiffering(const std::string& p, const std::string& m) {
  int differ = 0;
  for (uint64_t c = 0; c * kChunkBytes < p.size(); c++) {
    size_t len = std::min<size_t>(kChunkBytes, p.size() - c * kChunkBytes);
    if (m.size() < c * kChunkBytes + len || p.compare(c * kChunkBytes, len, m, c * kChunkBytes, len) != 0)
      differ++;
  }
  return differ;
}

// zelmird's resync: Cancel Initialize, then Initialize, while the run that
// copied the disk waits for the mirror writes of its last chunk.  The run
// must walk again (an operator resyncs because the mirror differs), not
// take the new Initialize for its own and call it finished.  Without the
// Cancel the same holds.
class ResyncWhileLastUnitsWait : public ModuleTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ResyncWhileLastUnitsWait, CopiesTheDiskAgain) {
  const bool cancel = GetParam();
  Protect(0, "sdc");
  {
    std::lock_guard<std::mutex> l(g_gate.m);
    g_gate.pick = [](struct bio* b) {
      return bio_data_dir(b) == WRITE && b->bi_sector >= (kChunks - 1) * kChunkSectors ? Gate::kHold
                                                                                         : Gate::kPass;
    };
  }
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_INITIALIZE));
  // Every unit of the last chunk waits at the mirror.
  const size_t units = kChunkBytes / (64 * 1024);   // copy units of 64 KiB
  ASSERT_TRUE(testsupport::eventually([&] { return g_gate.Held() == units; }, std::chrono::seconds(30),
                                      std::chrono::milliseconds(1)));
  Poke(ImagePath("sdc"), 5 * kChunkBytes + 100, "DIFF");
  if (cancel) {
    EXPECT_EQ(0u, Cmd(HM_NL_CMD_CANCEL_INITIALIZE));
  }
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_INITIALIZE));
  g_gate.Release();
  ASSERT_TRUE(testsupport::eventually([&] { return CopyDone(Status()); }, std::chrono::seconds(60),
                                      std::chrono::milliseconds(2)));
  nlc::Reply s = Status();
  EXPECT_EQ(1u << HM_INITIALIZE_FINISHED, s.status.status & 0xFFFF);
  EXPECT_EQ(0u, s.status.chunk_needed);
  EXPECT_EQ(4u, kt::BitmapState(Bitmap()) & 0xF);
  EXPECT_EQ(0, ChunksDiffering(ReadFile(ImagePath("sdb")), ReadFile(ImagePath("sdc"))));
}

INSTANTIATE_TEST_SUITE_P(CancelFirst, ResyncWhileLastUnitsWait, ::testing::Bool());

// Initialize marks every chunk and writes every page from the control path
// while the hmd thread sends writes.  A write that counts in after the walk
// passed its chunk finds it in use and sets no bit itself: it must still
// not be acknowledged before its chunk's bit is on disk.  The mirror is
// locked, so the write reaches the primary only.
TEST_F(ModuleTest, WriteDuringInitializeWaitsForItsBitOnDisk) {
  Protect(4, "bitmap");
  ASSERT_EQ(0u, Cmd(HM_NL_CMD_LOCK_MIRROR_RDEV));
  {
    std::lock_guard<std::mutex> l(g_gate.m);
    g_gate.pick = [](struct bio* b) { return bio_data_dir(b) == WRITE ? Gate::kHold : Gate::kPass; };
  }
  std::atomic<int> init_ret{-1};
  std::thread init([&] { init_ret = static_cast<int>(Cmd(HM_NL_CMD_INITIALIZE)); });
  std::atomic<bool> done{false};
  std::atomic<int> result{1};
  std::atomic<bool> bit_at_return{false};
  std::thread writer;
  struct Join {
    std::thread& a;
    std::thread& b;
    ~Join() {
      g_gate.Release();
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } join{init, writer};
  // Initialize's page writes are held: its walk is over.
  ASSERT_TRUE(testsupport::eventually([&] { return g_gate.Held() > 0; }, std::chrono::seconds(10),
                                      std::chrono::milliseconds(1)));
  writer = std::thread([&] {
    result = Write("sdb", 7 * kChunkBytes, Pattern(4096, 3));
    bit_at_return = kt::BitmapBit(Bitmap(), 7);
    done = true;
  });
  // A write acknowledged meanwhile must find its bit in the file; one that
  // waits for the page writes is acknowledged after they are released.
  if (testsupport::eventually([&] { return done.load(); }, std::chrono::seconds(2), std::chrono::milliseconds(1))) {
    EXPECT_TRUE(bit_at_return.load()) << "acknowledged before chunk 7's bit was on disk";
  }
  g_gate.Release();
  writer.join();
  init.join();
  EXPECT_EQ(0, result.load());
  EXPECT_TRUE(bit_at_return.load());
  EXPECT_EQ(0, init_ret.load());
  EXPECT_EQ(1u, kt::BitmapState(Bitmap()) & 0xF);
}

// Initialize holds the protection's control lock while it marks and writes
// every page; status requests are answered meanwhile, whatever it waits for.
TEST_F(ModuleTest, StatusIsAnsweredWhileInitializeWaitsForItsPages) {
  Protect(4, "bitmap");
  {
    std::lock_guard<std::mutex> l(g_gate.m);
    g_gate.pick = [](struct bio* b) { return bio_data_dir(b) == WRITE ? Gate::kHold : Gate::kPass; };
  }
  std::atomic<int> init_ret{-1};
  std::thread init([&] { init_ret = static_cast<int>(Cmd(HM_NL_CMD_INITIALIZE)); });
  struct Join {
    std::thread& t;
    ~Join() {
      g_gate.Release();
      if (t.joinable()) t.join();
    }
  } join{init};
  ASSERT_TRUE(testsupport::eventually([&] { return g_gate.Held() > 0; }, std::chrono::seconds(10),
                                      std::chrono::milliseconds(1)));
  nlc::Reply s = Status();
  EXPECT_TRUE(s.got);
  EXPECT_EQ(0u, s.hdr.retcode);
  EXPECT_EQ(kChunks, s.status.chunk_needed) << "the marks are seen before the pages are on disk";
  EXPECT_EQ(-1, init_ret.load()) << "Initialize answered before its pages were written";
  g_gate.Release();
  init.join();
  EXPECT_EQ(0, init_ret.load());
}

// A mirror that failed comes back (Add Protection re-opens it and
// test-reads it) after an Initialize asked while it was failed.  A run
// starts while the test read is in flight; its writes to the mirror fail,
// and then the test read fails too.  The run copied nothing: it must not
// say finished.
TEST_F(ModuleTest, RunThatCopiedNothingToAReturningMirrorDoesNotSayFinished) {
  Protect(4, "sdc");
  ASSERT_EQ(0u, Send(HM_NL_CMD_UPDATE_HMDEV, nlc::FaultyBody(Key(), 'm')).hdr.retcode);
  ASSERT_TRUE(testsupport::eventually(
      [] { return simk::dmesg().find("rdev: /dev/sdc? release\n") != std::string::npos; },
      std::chrono::seconds(10), std::chrono::milliseconds(5)));
  ASSERT_EQ(0, Write("sdb", 3 * kChunkBytes, Pattern(8192, 9)));
  ASSERT_EQ(0u, Cmd(HM_NL_CMD_INITIALIZE));
  std::atomic<int> failed_writes{0};
  {
    std::lock_guard<std::mutex> l(g_gate.m);
    g_gate.pick = [&](struct bio* b) {
      if (bio_data_dir(b) == WRITE) {
        failed_writes++;
        return Gate::kFail;
      }
      return b->bi_sector == 0 ? Gate::kHold : Gate::kPass;
    };
  }
  std::atomic<int> add_ret{-1};
  std::thread add([&] {
    auto t = nlc::UnixTransport(dir_ + "/run", 4000);
    nlc::Volume p = Primary(), m = Mirror();
    add_ret = static_cast<int>(
        nlc::Exchange(*t, nlc::Message(HM_NL_CMD_ADD_PROTECT, nlc::AddBody(p, &m), HM_NL_MAGIC, 4000), 60000)
            .hdr.retcode);
  });
  struct Join {
    std::thread& t;
    ~Join() {
      g_gate.Release();
      if (t.joinable()) t.join();
    }
  } join{add};
  // The test read waits; the copy thread's next look (within its period)
  // finds the mirror usable and starts a run, whose writes fail.
  ASSERT_TRUE(testsupport::eventually([&] { return g_gate.Held() == 1; }, std::chrono::seconds(10),
                                      std::chrono::milliseconds(1)));
  ASSERT_TRUE(testsupport::eventually([&] { return failed_writes > 0; }, std::chrono::seconds(30),
                                      std::chrono::milliseconds(2)));
  ASSERT_TRUE(testsupport::eventually([&] { return !Status().status.sync_on; }, std::chrono::seconds(30),
                                      std::chrono::milliseconds(2)));
  nlc::Reply s = Status();
  EXPECT_FALSE(s.status.status & (1 << HM_INITIALIZE_FINISHED)) << "the run copied nothing";
  EXPECT_TRUE(s.status.status & (1 << HM_INITIALIZE_ON)) << "the copy is still owed";
  EXPECT_EQ(1u, kt::BitmapState(Bitmap()) & 0xF);

  ASSERT_EQ(0, simk::disk_fail("sdc", simk::kFailRead));
  g_gate.Release();
  add.join();
  EXPECT_EQ(0, add_ret.load());
  EXPECT_TRUE(Status().status.mirror.status & (1 << 1)) << "the mirror failed its test read";
  ASSERT_EQ(0, simk::disk_heal("sdc"));
  ASSERT_TRUE(testsupport::eventually([&] { return Add().hdr.retcode == 0 && (Status().status.mirror.status & (1 << 2)); },
                                      std::chrono::seconds(20), std::chrono::milliseconds(5)));
  ASSERT_TRUE(testsupport::eventually([&] { return CopyDone(Status()); }, std::chrono::seconds(60),
                                      std::chrono::milliseconds(2)));
  EXPECT_EQ(0u, Status().status.chunk_needed);
  EXPECT_EQ(0, ChunksDiffering(ReadFile(ImagePath("sdb")), ReadFile(ImagePath("sdc"))));
}

// A disk whose size is not a whole number of chunks (nor of pages): the
// last chunk is shorter, and its last unit shorter than a page.  A full
// copy and a recovery of that chunk both reach the last sector.
TEST_F(ModuleTest, DiskEndingInsideItsLastChunkIsCopiedToItsLastSector) {
  const uint64_t size = kSize - kChunkBytes / 2 - 3 * 512;
  AddDisk("sdb", 16, "", Pattern(size, 17), size);
  AddDisk("sdc", 32, kMG, "", size);
  WriteBitmap(0, size / 512);
  Load();
  ASSERT_EQ(0u, Add().hdr.retcode);
  ASSERT_EQ(0u, Cmd(HM_NL_CMD_INITIALIZE));
  ASSERT_TRUE(testsupport::eventually([&] { return CopyDone(Status()); }, std::chrono::seconds(60),
                                      std::chrono::milliseconds(2)));
  EXPECT_EQ(0u, Status().status.chunk_needed);
  EXPECT_EQ(ReadFile(ImagePath("sdb")), ReadFile(ImagePath("sdc")));

  ASSERT_EQ(0u, Cmd(HM_NL_CMD_LOCK_MIRROR_RDEV));
  std::string tail = Pattern(2048 + 512, 23);
  ASSERT_EQ(0, Write("sdb", size - tail.size(), tail));
  EXPECT_NE(tail, Region("sdc", size - tail.size(), tail.size()));
  ASSERT_EQ(0u, Cmd(HM_NL_CMD_UNLOCK_MIRROR_RDEV));
  ASSERT_TRUE(testsupport::eventually([&] { return CopyDone(Status(), HM_RECOVERY_FINISHED); }, std::chrono::seconds(60),
                                      std::chrono::milliseconds(2)));
  EXPECT_EQ(0u, Status().status.chunk_needed);
  EXPECT_EQ(ReadFile(ImagePath("sdb")), ReadFile(ImagePath("sdc")));
}

// A disk smaller than a page.  Its member, unplugged and plugged back in
// under another name, is re-opened with a test read: that read must stay
// within the disk, or the member stays Faulty for good and nothing is
// mirrored again.  The member comes back in sync and is copied whole.
TEST_F(ModuleTest, DiskSmallerThanAPageComesBackAfterItsMemberIsReplugged) {
  struct Case {
    const char* what;
    uint64_t size;
    bool primary;  // which member is unplugged
  } cases[] = {
      {"one sector, mirror", 512, false},
      {"seven sectors, mirror", 7 * 512, false},
      {"one sector, primary", 512, true},
      {"a page and a sector, mirror", 4096 + 512, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddDisk("sdb", 16, "", Pattern(c.size, 3), c.size);
    AddDisk("sdc", 32, kMG, "", c.size);
    WriteBitmap(0, c.size / 512);
    Load();
    ASSERT_EQ(0u, Add().hdr.retcode);
    ASSERT_EQ(0u, Cmd(HM_NL_CMD_INITIALIZE));
    ASSERT_TRUE(testsupport::eventually([&] { return CopyDone(Status()); }, std::chrono::seconds(30),
                                        std::chrono::milliseconds(2)));
    ASSERT_EQ(ReadFile(ImagePath("sdb")), ReadFile(ImagePath("sdc")));

    ASSERT_EQ(0, simk::disk_remove(c.primary ? "sdb" : "sdc"));
    nlc::Reply s = Status();
    ASSERT_TRUE((c.primary ? s.status.primary : s.status.mirror).status & (1 << Faulty));
    AddDisk("sdd", 48, c.primary ? "" : kMG, Pattern(c.size, 9), c.size);
    nlc::Volume p = Primary(), m = Mirror();
    (c.primary ? p : m).path = "/dev/sdd";
    EXPECT_EQ(0u, Send(HM_NL_CMD_ADD_PROTECT, nlc::AddBody(p, &m)).hdr.retcode);
    const std::string primary = c.primary ? "sdd" : "sdb", mirror = c.primary ? "sdc" : "sdd";
    // The last sector; on a disk of one it is sector 0, which carries the
    // signature: the data carries it already.
    std::string data = Pattern(512, 41);
    for (int i = 0; i < 4; i++) data[440 + i] = static_cast<char>(kSig >> (8 * i));
    EXPECT_EQ(0, Write(primary, c.size - 512, data));
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          nlc::Reply s = Status();
          return s.hdr.retcode == 0 && (s.status.primary.status & (1 << In_Sync)) &&
                 (s.status.mirror.status & (1 << In_Sync)) &&
                 !(s.status.status & ((1ull << HM_RECOVERY_NEEDED) | (1ull << HM_RECOVERY_ON))) &&
                 s.status.chunk_needed == 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20)))
        << "mirror status " << std::hex << Status().status.mirror.status;
    EXPECT_TRUE(data == Region(mirror, c.size - 512, 512)) << "written after the member came back";
    EXPECT_TRUE(ReadFile(ImagePath(primary)) == ReadFile(ImagePath(mirror))) << "copied whole";
    EXPECT_EQ(std::string::npos, simk::dmesg().find("beyond end of device"));
    EXPECT_EQ(0, simk::module_unload());
    for (const char* d : {"sdb", "sdc", "sdd"}) simk::disk_remove(d);
  }
}

// The mirror fails under a running copy.  The hmd thread refuses to release
// it while the loop is on; the loop, going off, wakes that thread, so the
// release follows at once rather than at the thread's next period (10 s).
TEST_F(ModuleTest, MirrorFailedUnderACopyIsReleasedWhenTheLoopGoesOff) {
  Protect(0, "sdc");
  ASSERT_EQ(0u, Send(HM_NL_CMD_SET_SYNC_SPEED_MAX, nlc::SpeedBody(Key(), 2000)).hdr.retcode);
  ASSERT_EQ(0u, Cmd(HM_NL_CMD_INITIALIZE));
  ASSERT_TRUE(testsupport::eventually([&] { return Status().status.sector_synced > 0; }, std::chrono::seconds(10),
                                      std::chrono::milliseconds(2)));
  {
    std::lock_guard<std::mutex> l(g_gate.m);
    g_gate.pick = [](struct bio* b) { return bio_data_dir(b) == WRITE ? Gate::kFail : Gate::kPass; };
  }
  ASSERT_TRUE(testsupport::eventually([&] { return (Status().status.mirror.status >> Faulty) & 1; },
                                      std::chrono::seconds(10), std::chrono::milliseconds(1)));
  ASSERT_TRUE(testsupport::eventually([&] { return !Status().status.sync_on; }, std::chrono::seconds(10),
                                      std::chrono::milliseconds(1)));
  EXPECT_TRUE(testsupport::eventually(
      [] { return simk::dmesg().find("rdev: /dev/sdc? release\n") != std::string::npos; },
      std::chrono::seconds(5), std::chrono::milliseconds(5)))
      << "released at once, not at the hmd thread's next period";
  nlc::Reply s = Status();
  EXPECT_TRUE(s.status.status & (1 << HM_INITIALIZE_ON)) << "the copy is still owed";
  EXPECT_FALSE(s.status.status & (1 << HM_INITIALIZE_FINISHED));
}

// zelmird's resync (Cancel Initialize, wait until the position stops
// moving, Initialize) asked again and again while copies run, under random
// writes at queue depth 32.  Bounded: at most kResyncs, asked within 40 seconds.
// Once the writes stop and the status says the full copy is done, nothing
// waits for a copy and the mirror equals the primary.
TEST_F(ModuleTest, ResyncAskedAgainAndAgainUnderWritesEndsEqual) {
  Protect(4);
  ASSERT_EQ(0u, Send(HM_NL_CMD_SET_SYNC_SPEED_MAX, nlc::SpeedBody(Key(), 16000)).hdr.retcode);
  const int kDepth = 32, kResyncs = 30;
  RandomWriters w(kDepth, 300);

  std::mt19937 rng(5);
  const auto deadline = Clock::now() + std::chrono::seconds(40);
  int resyncs = 0, mid_copy = 0;
  ASSERT_EQ(0u, Cmd(HM_NL_CMD_INITIALIZE));
  while (resyncs < kResyncs && Clock::now() < deadline) {
    // Somewhere into the copy (it may end first, or crawl under the writes).
    uint64_t target = rng() % kSectors;
    if (testsupport::eventually(
            [&] {
              nlc::Reply r = Status();
              return r.status.sector_synced >= target || !(r.status.status & (1 << HM_INITIALIZE_ON));
            },
            std::chrono::seconds(5), std::chrono::milliseconds(2)) &&
        Status().status.sync_on) {
      mid_copy++;
    }
    ASSERT_EQ(0u, Cmd(HM_NL_CMD_CANCEL_INITIALIZE));
    // As zelmird waits: until the position reads the same three times.
    uint64_t last = ~0ULL;
    int same = 0;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          uint64_t now = Status().status.sector_synced;
          same = now == last ? same + 1 : 0;
          last = now;
          return same >= 2;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10)));
    ASSERT_EQ(0u, Cmd(HM_NL_CMD_INITIALIZE));
    resyncs++;
  }
  w.Stop();
  EXPECT_EQ(0, w.failed.load());
  ASSERT_TRUE(testsupport::eventually([&] { return CopyDone(Status()); }, std::chrono::seconds(60),
                                      std::chrono::milliseconds(2)));
  nlc::Reply s = Status();
  int differ = ChunksDiffering(ReadFile(ImagePath("sdb")), ReadFile(ImagePath("sdc")));
  printf("resync workload: %d resyncs asked (%d while a copy ran), %ld writes, chunk_needed %u at the end, "
         "%d chunks differ\n",
         resyncs, mid_copy, w.writes.load(), s.status.chunk_needed, differ);
  EXPECT_GE(resyncs, 10);
  EXPECT_EQ(1u << HM_INITIALIZE_FINISHED, s.status.status & 0xFFFF);
  EXPECT_EQ(0u, s.status.chunk_needed);
  EXPECT_EQ(0, differ);
}

}  // namespace
