// The module's control path against its own lifecycle: commands that wait
// behind a Stop, records that name the wrong disk, a second protection of a
// protected disk, threads that cannot start.  Every test ends with the
// module unloaded and the disks read again, so a queue left hooked to the
// module's code shows as a fault.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "module_fixture.h"

namespace {

const char kOtherG[] = "70000000-1111-2222-3333-444455556666";   // another LUN

// Add Protection answers an error as its 32-bit two's complement.
uint32_t AddError(int err) { return static_cast<uint32_t>(-err); }

class LifecycleTest : public ModuleTest {
 protected:
  size_t Count(const std::string& what) {
    std::string log = simk::dmesg();
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
    return n;
  }
  bool LogShows(const std::string& what, size_t more_than = 0) {
    return testsupport::eventually([&] { return Count(what) > more_than; }, std::chrono::seconds(10),
                                   std::chrono::milliseconds(2));
  }
  // After the module is gone, both disks answer as plain disks.
  void UnloadAndReadBoth() {
    ASSERT_EQ(0, simk::module_unload());
    EXPECT_EQ(0, Read("sdb", 0, 4096));
    EXPECT_EQ(0, Write("sdb", 4096, Pattern(4096, 77)));
    EXPECT_EQ(0, Read("sdc", 0, 4096));
  }
  // A write reaches both disks.
  void ExpectMirrored(uint64_t off, uint8_t seed) {
    std::string data = Pattern(65536, seed);
    ASSERT_EQ(0, Write("sdb", off, data));
    EXPECT_EQ(data, Region("sdb", off, data.size()));
    EXPECT_EQ(data, Region("sdc", off, data.size())) << "mirrored";
  }
};

// ------------------------------------------------- a command behind a Stop

// An Add (re-opening a lost primary, or not) sent while a Stop drains
// writes waits for the Stop and must then act on a live protection: the one
// the Stop removed has given its queues back and no one would take them
// back again.
class AddBehindStop : public LifecycleTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AddBehindStop, ActsOnANewProtection) {
  const bool primary_lost = GetParam();
  Protect(4, "sdc");
  {
    std::lock_guard<std::mutex> l(g_gate.m);
    g_gate.pick = [](struct bio* b) { return bio_data_dir(b) == WRITE ? Gate::kHold : Gate::kPass; };
  }
  std::atomic<int> wrote{1};
  std::thread writer([&] { wrote = Write("sdb", 0, Pattern(65536, 3)); });
  ASSERT_TRUE(testsupport::eventually([&] { return g_gate.Held() == 1; }, std::chrono::seconds(5),
                                      std::chrono::milliseconds(1)));
  if (primary_lost) {
    ASSERT_EQ(0u, Send(HM_NL_CMD_UPDATE_HMDEV, nlc::FaultyBody(Key(), 'p')).hdr.retcode);
    ASSERT_TRUE(WaitBit(HM_DEV_LOST, true, 5));
  }
  size_t waits = Count("waiting to stop");
  std::atomic<uint32_t> stop_rc{99}, add_rc{99};
  std::thread stopper([&] { stop_rc = Send(HM_NL_CMD_STOP_PROTECT, nlc::Type2Body(Key()), 20000).hdr.retcode; });
  ASSERT_TRUE(LogShows("waiting to stop", waits)) << "the Stop drains the held write";
  size_t found = Count("create_hmdev dev already exist");
  std::thread adder([&] {
    nlc::Volume p = Primary(), m = Mirror();
    add_rc = Send(HM_NL_CMD_ADD_PROTECT, nlc::AddBody(p, &m), 20000).hdr.retcode;
  });
  ASSERT_TRUE(LogShows("create_hmdev dev already exist", found)) << "the Add found the protection being stopped";
  g_gate.Release();
  writer.join();
  stopper.join();
  adder.join();
  if (!primary_lost) {
    EXPECT_EQ(0, wrote.load());  // else failed with its primary
  }
  EXPECT_EQ(0u, stop_rc.load());
  EXPECT_EQ(0u, add_rc.load());

  // The Add made a protection of its own, which works and stops cleanly.
  nlc::Reply s = Status();
  ASSERT_EQ(0u, s.hdr.retcode) << "the Add's protection is listed";
  EXPECT_EQ(2, s.status.nr_vol);
  EXPECT_FALSE(s.status.status & (1u << HM_DEV_STOPPED));
  ExpectMirrored(8 * kChunkBytes, 5);
  EXPECT_NE(0, Read("sdc", 0, 512)) << "guarded";
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_STOP_PROTECT));
  EXPECT_EQ(2u, Status().hdr.retcode);
  EXPECT_EQ(0, Read("sdc", 0, 512)) << "the guard went with the protection";
  EXPECT_EQ(0, Write("sdb", 0, Pattern(4096, 6)));

  // The disks can be protected again, and nothing of the module stays on
  // their queues after it is gone.
  ASSERT_EQ(0u, Add().hdr.retcode);
  ExpectMirrored(9 * kChunkBytes, 7);
  EXPECT_FALSE(Status().status.status & (1u << HM_DEV_LOST));
  UnloadAndReadBoth();
}

INSTANTIATE_TEST_SUITE_P(PrimaryLost, AddBehindStop, ::testing::Bool());

// ------------------------------------------------- records and members

struct RecordCase {
  const char* what;
  std::string mirror_uuid;
  std::string mirror_path;
  uint32_t want;
};

// Add requests on a running protection whose mirror record is not its
// mirror: each is refused with its reason and leaves the protection as it
// was.
TEST_F(LifecycleTest, AddNamingAnotherMirrorIsRefused) {
  AddDisk("sdd", 48, kOtherG);
  Protect(4);
  const RecordCase cases[] = {
      {"the mirror record carries the primary's key", kPG, "/dev/sdc", AddError(EINVAL)},
      {"the mirror record carries the primary's key and path", kPG, "/dev/sdb", AddError(EINVAL)},
      {"another LUN in place of the mirror", kOtherG, "/dev/sdd", AddError(EEXIST)},
  };
  for (const auto& c : cases) {
    nlc::Volume p = Primary(), m = Mirror();
    m.uuid = c.mirror_uuid;
    m.path = c.mirror_path;
    size_t refusals = Count("refused");
    EXPECT_EQ(c.want, Send(HM_NL_CMD_ADD_PROTECT, nlc::AddBody(p, &m)).hdr.retcode) << c.what;
    EXPECT_GT(Count("refused"), refusals) << c.what << ": the log says why";
    nlc::Reply s = Status();
    ASSERT_EQ(0u, s.hdr.retcode) << c.what;
    EXPECT_EQ(2, s.status.nr_vol) << c.what;
    EXPECT_TRUE(s.status.primary.status & (1u << In_Sync)) << c.what;
    EXPECT_TRUE(s.status.mirror.status & (1u << In_Sync)) << c.what;
  }
  ExpectMirrored(2 * kChunkBytes, 11);
  EXPECT_EQ(std::string(65536, '\0'), Region("sdd", 2 * kChunkBytes, 65536)) << "the other LUN is untouched";
  EXPECT_EQ(0, Read("sdd", 0, 512)) << "and not guarded";
  UnloadAndReadBoth();
}

// The first Add of a key whose two records share one identity makes nothing.
TEST_F(LifecycleTest, AddWithOneIdentityTwiceMakesNothing) {
  Disks();
  WriteBitmap(4);
  Load();
  nlc::Volume p = Primary(), m = Mirror();
  m.uuid = kPG;
  EXPECT_EQ(AddError(EINVAL), Send(HM_NL_CMD_ADD_PROTECT, nlc::AddBody(p, &m)).hdr.retcode);
  EXPECT_EQ(2u, Status().hdr.retcode);
  ASSERT_EQ(0u, Add().hdr.retcode);
  ExpectMirrored(kChunkBytes, 12);
  UnloadAndReadBoth();
}

// A registry line that names one GUID twice: the primary is taken once,
// the mirror refused; the unload frees each member once.
TEST_F(LifecycleTest, RegistryLineWithOneGuidTwice) {
  Disks();
  WriteBitmap(4);
  WriteFile("/boot/hmdevs.reg", kt::RegistryLine("/dev/sdb", kPG, "/dev/sdc", kPG));
  Load();
  nlc::Reply s = Status();
  ASSERT_EQ(0u, s.hdr.retcode);
  EXPECT_EQ(1, s.status.nr_vol);
  EXPECT_EQ(0u, s.status.mirror.status);
  ASSERT_EQ(0u, Add().hdr.retcode) << "the real mirror joins";
  EXPECT_EQ(2, Status().status.nr_vol);
  ExpectMirrored(kChunkBytes, 13);
  UnloadAndReadBoth();
}

// ------------------------------------------------- a second key on a disk

// A disk whose queue carries one protection's hook is no member of another:
// the Add is refused and makes nothing, and the first protection goes on.
TEST_F(LifecycleTest, SecondKeyOnAProtectedDiskIsRefused) {
  AddDisk("sdd", 48, kOtherG);
  Protect(4);
  const char kSecond[] = "77777777-0000-0000-0000-000000000000";
  struct Case {
    const char* what;
    std::string primary, mirror, mirror_uuid;
  };
  const Case cases[] = {
      {"the primary of another protection as primary", "/dev/sdb", "/dev/sdd", kOtherG},
      {"the mirror of another protection as primary", "/dev/sdc", "/dev/sdd", kOtherG},
      {"the primary of another protection as mirror", "/dev/sdd", "/dev/sdb", "88888888-0000-0000-0000-000000000000"},
  };
  nlc::Volume second;
  second.uuid = kSecond;
  for (const auto& c : cases) {
    nlc::Volume p, m;
    p.uuid = kSecond;
    p.path = c.primary;
    p.sectors = kSectors;
    m.uuid = c.mirror_uuid;
    m.path = c.mirror;
    m.sectors = kSectors;
    EXPECT_EQ(AddError(EBUSY), Send(HM_NL_CMD_ADD_PROTECT, nlc::AddBody(p, &m)).hdr.retcode) << c.what;
    EXPECT_EQ(2u, Send(HM_NL_CMD_GET_STATUS, nlc::Type2Body(second)).hdr.retcode) << c.what << ": nothing made";
    ASSERT_EQ(0, Read("sdb", 0, 4096)) << c.what;
  }
  ExpectMirrored(4 * kChunkBytes, 14);
  EXPECT_EQ(0, Read("sdd", 0, 512)) << "sdd is no member";
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_STOP_PROTECT));
  EXPECT_EQ(0, Write("sdb", 0, Pattern(4096, 15)));
  UnloadAndReadBoth();
}

// ------------------------------------------------- a mirror taken by another protection

// A protection whose mirror another holder had keeps the disk as a failed
// member it never hooked (here no bitmap lets its threads start, so no
// release forgets the disk).  Once the holder lets go, another protection
// takes the disk for its mirror and guards it; the first one's next Add,
// which re-opens its failed member, must not give the disk's own function
// back to the queue the other protection hooked.
TEST_F(LifecycleTest, FailedMirrorGivesBackNoHookOfAnotherProtection) {
  Disks();
  AddDisk("sdd", 48, kOtherG);
  Load();
  ASSERT_EQ(0, simk::disk_hold("sdc", true));
  ASSERT_EQ(0u, Add().hdr.retcode);
  ASSERT_EQ(2u, Status().status.mirror.status) << "the held mirror is a failed member";
  ASSERT_EQ(0, simk::disk_hold("sdc", false));

  nlc::Volume p, m = Mirror();
  p.uuid = "77777777-0000-0000-0000-000000000000";
  p.path = "/dev/sdd";
  p.sectors = kSectors;
  ASSERT_EQ(0u, Send(HM_NL_CMD_ADD_PROTECT, nlc::AddBody(p, &m)).hdr.retcode);
  ASSERT_NE(0, Read("sdc", 0, 512)) << "the second protection guards sdc";

  WriteBitmap(4);
  EXPECT_TRUE(Add().got);
  EXPECT_NE(0, Read("sdc", 0, 512)) << "sdc is still guarded after the first protection's Add";
  EXPECT_EQ(std::string::npos, simk::dmesg().find("recovery origin make_request func for dev '/dev/sdc'"));
}

// ------------------------------------------------- threads that cannot start

// An Add whose threads cannot be started says so; the writes the primary
// takes meanwhile reach it alone, and the Add that starts the protection
// copies them.
TEST_F(LifecycleTest, ThreadsThatCannotStartAreReportedAndCopiedAfter) {
  Disks();
  WriteBitmap(4);
  Load();
  for (unsigned long nth : {1ul, 2ul}) {
    SCOPED_TRACE(nth == 1 ? "the copy thread" : "the bitmap thread");
    ASSERT_EQ(0, simk::fail_nth("kthread_create", nth));
    EXPECT_EQ(AddError(ENOMEM), Add().hdr.retcode) << "the Add says the protection does not run";
    nlc::Reply s = Status();
    ASSERT_EQ(0u, s.hdr.retcode);
    EXPECT_TRUE(s.status.status & (1u << HM_RECOVERY_NEEDED)) << "the status says the mirror misses writes";
    std::string data = Pattern(65536, static_cast<uint8_t>(20 + nth));
    uint64_t off = (2 + nth) * kChunkBytes;
    ASSERT_EQ(0, Write("sdb", off, data));
    EXPECT_EQ(std::string(65536, '\0'), Region("sdc", off, data.size())) << "the primary alone took it";
    ASSERT_EQ(0u, Add().hdr.retcode);
    ASSERT_TRUE(WaitBit(HM_RECOVERY_FINISHED, true, 60));
    EXPECT_EQ(data, Region("sdc", off, data.size())) << "copied once the protection runs";
    if (nth == 1) {
      EXPECT_EQ(0u, Cmd(HM_NL_CMD_STOP_PROTECT));
      EXPECT_EQ(2u, Status().hdr.retcode);
    }
  }
  ExpectMirrored(6 * kChunkBytes, 23);
  UnloadAndReadBoth();
}

// ------------------------------------------------- a bitmap that cannot be installed

// An Add whose bitmap cannot be installed (an allocation fails while the
// file is read) leaves a protection that does not run: the writes the
// primary takes meanwhile reach it alone, and its bitmap never sees them.
// The status says the mirror misses writes, and the Add that installs the
// bitmap copies them before the copy is said finished.  Each allocation of
// the Add is failed in turn; those that leave the primary open without a
// bitmap are the ones checked.
TEST_F(LifecycleTest, BitmapThatCannotBeInstalledIsOwedACopy) {
  Disks();
  WriteBitmap(4);
  Load();
  int checked = 0;
  for (unsigned long nth = 1; nth < 400; nth++) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    unsigned long before = simk::site_calls("alloc");
    ASSERT_EQ(0, simk::fail_nth("alloc", nth));
    Add();
    bool failed_one = simk::site_calls("alloc") - before >= nth;
    ASSERT_EQ(0, simk::fail_nth("alloc", 0));
    if (!failed_one) break;  // the whole Add ran past it: the walk is over
    nlc::Reply s = Status();
    if (s.hdr.retcode == 0 && !s.status.bitmap_status && (s.status.primary.status & (1u << In_Sync))) {
      checked++;
      EXPECT_TRUE(s.status.status & (1u << HM_RECOVERY_NEEDED)) << "the status says the mirror misses writes";
      std::string data = Pattern(65536, static_cast<uint8_t>(nth));
      uint64_t off = (1 + nth % 6) * kChunkBytes;
      ASSERT_EQ(0, Write("sdb", off, data));
      ASSERT_NE(data, Region("sdc", off, data.size())) << "the primary alone took it";
      ASSERT_EQ(0u, Add().hdr.retcode);
      ASSERT_NE(0, Status().status.bitmap_status);
      ASSERT_TRUE(WaitBit(HM_RECOVERY_FINISHED, true, 30)) << "chunks needed: " << Status().status.chunk_needed;
      EXPECT_EQ(data, Region("sdc", off, data.size())) << "copied once the protection runs";
    }
    // The next allocation from the same start: no protection, a clean file.
    Cmd(HM_NL_CMD_STOP_PROTECT);
    Cmd(HM_NL_CMD_DEL_PROTECT);
    ASSERT_EQ(2u, Status().hdr.retcode);
    WriteBitmap(4);
  }
  EXPECT_GT(checked, 0) << "no allocation left the primary open without its bitmap";
  UnloadAndReadBoth();
}

// ------------------------------------------------- cycles under I/O

// Stop, Del and Add again and again while three threads write and read
// the primary: no request fails, every command answers 0, and each Add
// leaves a protection that runs.
TEST_F(LifecycleTest, StopDelAddCyclesUnderIo) {
  Protect(4);
  std::atomic<bool> run{true};
  std::atomic<long> ios{0}, failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; t++) {
    ts.emplace_back([&, t] {
      std::string d = Pattern(65536, static_cast<uint8_t>(40 + t));
      for (uint64_t i = 0; run; i++) {
        uint64_t off = ((i * 7 + t * 13) % 200) * 65536;
        int r = (i % 4 == 3) ? Read("sdb", off, 65536) : Write("sdb", off, d);
        if (r != 0) failed++;
        ios++;
      }
    });
  }
  const int kCycles = 15;
  for (int c = 0; c < kCycles && !HasFailure(); c++) {
    long before = ios.load();
    ASSERT_TRUE(testsupport::eventually([&] { return ios.load() >= before + 20; }, std::chrono::seconds(30),
                                        std::chrono::milliseconds(1)));
    EXPECT_EQ(0u, Cmd(HM_NL_CMD_STOP_PROTECT)) << "cycle " << c;
    if (Status().hdr.retcode == 0) {
      EXPECT_EQ(0u, Cmd(HM_NL_CMD_DEL_PROTECT)) << "cycle " << c;
    }
    EXPECT_EQ(2u, Status().hdr.retcode) << "cycle " << c;
    EXPECT_EQ(0u, Add().hdr.retcode) << "cycle " << c;
    nlc::Reply s = Status();
    EXPECT_EQ(0u, s.hdr.retcode) << "cycle " << c;
    EXPECT_EQ(2, s.status.nr_vol) << "cycle " << c;
  }
  run = false;
  for (auto& t : ts) t.join();
  printf("cycles: %d, %ld requests\n", kCycles, ios.load());
  EXPECT_EQ(0, failed.load()) << "no request failed";
  ExpectMirrored(220 * 65536, 50);
  UnloadAndReadBoth();
}

// ------------------------------------------------- submitters in the hook

// A submitter that has read the module's function off the primary's queue
// and not yet entered it, held there by the emulation while a Stop or the
// unload gives the queue back and removes the protection.
std::atomic<struct request_queue*> g_hold_q{nullptr};
std::atomic<make_request_fn*> g_own_fn{nullptr};
std::atomic<int> g_holding{0};
std::atomic<bool> g_go{false};

void HoldSubmitter(struct request_queue* q, make_request_fn* fn) {
  if (q != g_hold_q.load() || fn == g_own_fn.load()) return;
  int none = 0;
  if (!g_holding.compare_exchange_strong(none, 1)) return;
  while (!g_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class SubmitterInTheHook : public LifecycleTest, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    g_go = true;
    simlinux::set_submit_hook(nullptr);
    LifecycleTest::TearDown();
  }
};

TEST_P(SubmitterInTheHook, ReachesTheProtectionBeforeItGoes) {
  const bool unload = GetParam();
  Disks();
  WriteBitmap(4);
  g_hold_q = DiskQueue("sdb");
  g_own_fn = g_hold_q.load()->make_request_fn;
  Load();
  ASSERT_EQ(0u, Add().hdr.retcode);
  simlinux::set_submit_hook(HoldSubmitter);
  std::atomic<int> rc{1};
  std::thread reader([&] { rc = Read("sdb", 0, 4096); });
  ASSERT_TRUE(testsupport::eventually([&] { return g_holding.load() == 1; }, std::chrono::seconds(5),
                                      std::chrono::milliseconds(1)));
  std::atomic<bool> done{false};
  std::atomic<int> removed{99};
  std::thread remover([&] {
    removed = unload ? simk::module_unload()
                     : static_cast<int>(Send(HM_NL_CMD_STOP_PROTECT, nlc::Type2Body(Key()), 20000).hdr.retcode);
    done = true;
  });
  // The removal either waits for the held submitter or is over.
  ASSERT_TRUE(testsupport::eventually([&] { return done.load() || simlinux::gp_waiters() > 0; },
                                      std::chrono::seconds(10), std::chrono::milliseconds(1)));
  g_go = true;
  reader.join();
  remover.join();
  simlinux::set_submit_hook(nullptr);
  EXPECT_EQ(0, removed.load());
  EXPECT_EQ(0, rc.load()) << "the held read is served";
  if (!unload) {
    EXPECT_EQ(2u, Status().hdr.retcode);
    ASSERT_EQ(0, simk::module_unload());
  }
  EXPECT_EQ(0, Read("sdb", 0, 4096));
  EXPECT_EQ(0, Read("sdc", 0, 4096));
}

INSTANTIATE_TEST_SUITE_P(StopOrUnload, SubmitterInTheHook, ::testing::Bool());

// ------------------------------------------------- a thread freed by a Stop

// The remover held by the emulation where it has just freed the copy
// thread's record, and what the hmd thread logs once it is past the end of
// its marking of every chunk.
std::atomic<int> g_freed_holding{0};
std::atomic<bool> g_freed_go{false};
std::atomic<bool> g_hmd_released{false};

void HoldAfterFree(const char* text) {
  if (strncmp(current->comm, "hmd_", 4) == 0 && strstr(text, "RELEASE NOW")) g_hmd_released = true;
  if (!strstr(text, "hm_unregister_thread thread end")) return;
  int none = 0;
  if (!g_freed_holding.compare_exchange_strong(none, 1)) return;
  while (!g_freed_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class ThreadFreedByStop : public LifecycleTest {
 protected:
  void TearDown() override {
    g_freed_go = true;
    g_gate.Release();
    simlinux::set_printk_hook(nullptr);
    LifecycleTest::TearDown();
  }
};

// The primary's loss makes the hmd thread mark every chunk and then wake the
// copy thread.  A Stop whose last reference frees the threads meanwhile
// must leave no waker a record it has freed: the hmd thread, held in its
// marking at the bitmap's page writes, goes on while the remover stands
// right after the copy thread's record went, and must find no thread there.
TEST_F(ThreadFreedByStop, HmdThreadWakesNoFreedCopyThread) {
  Protect(0, "bitmap");
  {
    std::lock_guard<std::mutex> l(g_gate.m);
    g_gate.pick = [](struct bio*) {
      return strncmp(current->comm, "hmd_", 4) == 0 ? Gate::kHold : Gate::kPass;
    };
  }
  ASSERT_EQ(0u, Send(HM_NL_CMD_UPDATE_HMDEV, nlc::FaultyBody(Key(), 'p')).hdr.retcode);
  ASSERT_TRUE(testsupport::eventually([&] { return g_gate.Held() > 0; }, std::chrono::seconds(5),
                                      std::chrono::milliseconds(1)))
      << "the hmd thread marks every chunk";
  g_hmd_released = false;
  simlinux::set_printk_hook(HoldAfterFree);
  std::atomic<uint32_t> stop_rc{99};
  std::thread stopper([&] { stop_rc = Send(HM_NL_CMD_STOP_PROTECT, nlc::Type2Body(Key()), 20000).hdr.retcode; });
  ASSERT_TRUE(testsupport::eventually([&] { return g_freed_holding.load() == 1; }, std::chrono::seconds(10),
                                      std::chrono::milliseconds(1)))
      << "the Stop frees the copy thread while the hmd thread is held";
  EXPECT_FALSE(g_hmd_released.load());
  g_gate.Release();
  // Past its wake-up of the copy thread, the hmd thread gives back the lost primary.
  EXPECT_TRUE(testsupport::eventually([&] { return g_hmd_released.load(); }, std::chrono::seconds(10),
                                      std::chrono::milliseconds(1)));
  g_freed_go = true;
  stopper.join();
  simlinux::set_printk_hook(nullptr);
  EXPECT_EQ(0u, stop_rc.load());
  EXPECT_EQ(2u, Status().hdr.retcode) << "the protection is gone";
  UnloadAndReadBoth();
}

// ------------------------------------------------- a report during unload

// The hmd thread held where it takes the buffer of its report to the user
// server: past any look at the socket it may have taken before, not yet
// sending.
std::atomic<int> g_report_holding{0};
std::atomic<bool> g_report_go{false};

void HoldReport(unsigned int size) {
  if (strncmp(current->comm, "hmd_", 4) != 0 || size != HM_NL_MSG_SIZE) return;
  int none = 0;
  if (!g_report_holding.compare_exchange_strong(none, 1)) return;
  while (!g_report_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class ReportDuringUnload : public LifecycleTest {
 protected:
  void TearDown() override {
    g_report_go = true;
    simlinux::set_alloc_skb_hook(nullptr);
    g_gate.Release();
    LifecycleTest::TearDown();
  }
};

// A failed bitmap page write is told to the user server by the hmd thread,
// which the unload stops only after it has released the netlink socket:
// held while the unload releases it, the thread must send on no socket and
// log that the user server was not told.
TEST_F(ReportDuringUnload, SendsOnNoReleasedSocket) {
  Protect(4, "bitmap");
  auto server = nlc::UnixTransport(dir_ + "/run", 7000);
  ASSERT_TRUE(nlc::Exchange(*server, nlc::Message(HM_NL_CMD_SET_USER_SERVER, {}, HM_NL_MAGIC, 7000)).got);
  {
    std::lock_guard<std::mutex> l(g_gate.m);
    g_gate.pick = [](struct bio* b) { return bio_data_dir(b) == WRITE ? Gate::kFail : Gate::kPass; };
  }
  simlinux::set_alloc_skb_hook(HoldReport);
  std::atomic<int> write_rc{99};
  std::thread writer([&] { write_rc = Write("sdb", 11 * kChunkBytes, Pattern(4096, 53)); });
  ASSERT_TRUE(testsupport::eventually([&] { return g_report_holding.load() == 1; }, std::chrono::seconds(10),
                                      std::chrono::milliseconds(1)))
      << "the hmd thread reports the failed page";
  std::atomic<int> unload_rc{99};
  std::thread unloader([&] { unload_rc = simk::module_unload(); });
  // Past the socket's release, the unload waits for the write the thread holds.
  bool past_release = LogShows("behind writes inprocesswaiting to unload");
  g_report_go = true;
  writer.join();
  unloader.join();
  simlinux::set_alloc_skb_hook(nullptr);
  ASSERT_TRUE(past_release);
  EXPECT_EQ(0, unload_rc.load());
  EXPECT_EQ(0, write_rc.load());
  EXPECT_EQ(1u, Count("user server 7000 not told"));
  uint8_t buf[HM_NL_MSG_SIZE];
  EXPECT_EQ(0, server->Recv(buf, sizeof(buf), 0));
  EXPECT_EQ(0, Read("sdb", 0, 4096));
  EXPECT_EQ(0, Read("sdc", 0, 4096));
}

// ------------------------------------------------- an unload held on a disk

const char kPG2[] = "5fb2c3d4-0000-0000-0000-000000000000";   // B's primary
const char kMG2[] = "61000000-1111-2222-3333-444455556666";   // B's mirror LUN

// Two protections: A (sdb onto sdc), whose copy waits in its drain of a
// write sent to the bare sdb before it was protected, which the disk
// holds; B (sdd onto sde), in sync with a clean bitmap.  The unload waits
// on A.  Whatever the order it takes them in, a write to B meanwhile is on
// B's mirror or its chunk is owed in B's bitmap file: a power cut then
// brings B back copying, never in sync over a mirror without the write.
class UnloadHeldOnADisk : public LifecycleTest, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    simk::disk_delay_off("sdb");
    if (unloader_.joinable()) unloader_.join();
    if (bare_.joinable()) bare_.join();
    LifecycleTest::TearDown();
  }
  nlc::Volume KeyB() {
    nlc::Volume v;
    v.uuid = kPG2;
    v.path = "/dev/sdd";
    return v;
  }
  void AddA() { ASSERT_EQ(0u, Add().hdr.retcode); }
  void AddB() {
    nlc::Volume p = KeyB(), m;
    p.signature = 0x5fb2c3d4;
    p.sectors = kSectors;
    m.uuid = kMG2;
    m.path = "/dev/sde";
    m.sectors = kSectors;
    ASSERT_EQ(0u, Send(HM_NL_CMD_ADD_PROTECT, nlc::AddBody(p, &m)).hdr.retcode);
  }
  std::string BitmapB() { return ReadFile(kt::BitmapPath("/boot/vyrbitmap", kPG2)); }
  // The bit bytes of a bitmap file that owes every chunk.
  std::string AllOwed() { return std::string(kSize / kChunkBytes / 8, '\xff'); }
  // Whether the unload logged that it waits on the protection of @key.
  bool UnloadWaitsOn(const std::string& key) {
    std::string log = simk::dmesg();
    for (size_t at = log.find("hostmirror " + key + " "); at != std::string::npos;
         at = log.find("hostmirror " + key + " ", at + 1)) {
      std::string line = log.substr(at, log.find('\n', at) - at);
      if (line.find("inprocesswaiting to unload") != std::string::npos) return true;
    }
    return false;
  }

  std::thread unloader_, bare_;
};

TEST_P(UnloadHeldOnADisk, LeavesNoOtherProtectionsWriteUnrecorded) {
  const bool a_first = GetParam();  // the protection added last is listed first
  Disks();
  AddDisk("sdd", 48, "");
  AddDisk("sde", 64, kMG2);
  WriteBitmap(0);
  kt::BitmapLayout l;
  l.sectors = kSectors;
  l.state = 4;
  WriteFile(kt::BitmapPath("/boot/vyrbitmap", kPG2), kt::BitmapFile(l));
  Load();
  // A write to the bare sdb that the disk holds.
  ASSERT_EQ(0, simk::disk_delay("sdb", -1, false));
  std::atomic<int> bare_rc{1};
  bare_ = std::thread([&] { bare_rc = Write("sdb", 3 * kChunkBytes, Pattern(4096, 81)); });
  ASSERT_TRUE(testsupport::eventually([] { return simk::disk_delay_held() == 1; }));
  if (a_first) AddB();
  AddA();
  if (!a_first) AddB();
  ASSERT_EQ(0u, Cmd(HM_NL_CMD_INITIALIZE));
  ASSERT_TRUE(testsupport::eventually([] { return simk::disk_delay_held() == 2; }))
      << "A's copy drains the held write first";
  ASSERT_EQ(std::string(AllOwed().size(), '\0'), BitmapB().substr(4096, AllOwed().size())) << "B owes nothing";

  std::atomic<int> unload_rc{99};
  unloader_ = std::thread([&] { unload_rc = simk::module_unload(); });
  ASSERT_TRUE(testsupport::eventually([&] { return UnloadWaitsOn(kPG); }, std::chrono::seconds(10),
                                      std::chrono::milliseconds(5)));
  const std::string data = Pattern(65536, 82);
  ASSERT_EQ(0, Write("sdd", 5 * kChunkBytes, data));
  // What a power cut now would find.
  const bool mirrored = Region("sde", 5 * kChunkBytes, data.size()) == data;
  const std::string bits = BitmapB();
  EXPECT_TRUE(mirrored || kt::BitmapBit(bits, 5)) << "B's write is neither mirrored nor owed";
  if (a_first) {
    EXPECT_TRUE(mirrored) << "B stays protected while the unload waits on A";
  } else {
    EXPECT_FALSE(mirrored) << "B was given back before the unload waited on A";
    EXPECT_EQ(AllOwed(), bits.substr(4096, AllOwed().size())) << "every chunk of B owed";
  }
  EXPECT_TRUE(unloader_.joinable() && unload_rc.load() == 99) << "the unload waits for the held write";

  ASSERT_EQ(0, simk::disk_delay_off("sdb"));
  unloader_.join();
  bare_.join();
  EXPECT_EQ(0, unload_rc.load());
  EXPECT_EQ(0, bare_rc.load());
  EXPECT_EQ(AllOwed(), BitmapB().substr(4096, AllOwed().size())) << "an unload owes every chunk";
  EXPECT_EQ(0, Read("sdc", 0, 4096));
  EXPECT_EQ(0, Read("sde", 0, 4096));
}

INSTANTIATE_TEST_SUITE_P(Order, UnloadHeldOnADisk, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "HeldProtectionFirst" : "HeldProtectionLast");
                         });

// ------------------------------------------------- an unload during a release

// The hmd thread held where it releases the failed mirror, past giving its
// queue back, before it forgets the queue; the unload held where it has
// given the primary's queue back, about to look at the mirror's.  Let go
// together, the two meet on the mirror's queue.
std::atomic<int> g_rel_held{0};
std::atomic<bool> g_rel_go{false};

void HoldReleaseAndUnload(const char* text) {
  bool hmd = strncmp(current->comm, "hmd_", 4) == 0 && strstr(text, "RELEASE NOW");
  bool unload = strstr(text, "recovery origin make_request func for dev '/dev/sdb'") != nullptr;
  if (!hmd && !unload) return;
  g_rel_held++;
  while (!g_rel_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class UnloadDuringARelease : public LifecycleTest {
 protected:
  void TearDown() override {
    g_rel_go = true;
    simlinux::set_printk_hook(nullptr);
    LifecycleTest::TearDown();
  }
};

TEST_F(UnloadDuringARelease, MeetsTheReleaseOnTheMirrorsQueueUnderItsLock) {
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    g_rel_held = 0;
    g_rel_go = false;
    if (round == 0) {
      Protect(4);
    } else {
      ASSERT_EQ(0, simk::disk_heal("sdc"));
      Load();
      ASSERT_EQ(0u, Add().hdr.retcode);
    }
    simlinux::set_printk_hook(HoldReleaseAndUnload);
    ASSERT_EQ(0, simk::disk_fail("sdc", simk::kFailWrite));
    EXPECT_EQ(0, Write("sdb", 0, Pattern(4096, 90)));
    ASSERT_TRUE(testsupport::eventually([] { return g_rel_held.load() == 1; }, std::chrono::seconds(10),
                                        std::chrono::milliseconds(1)))
        << "the hmd thread releases the failed mirror";
    std::atomic<int> unload_rc{99};
    std::thread unloader([&] { unload_rc = simk::module_unload(); });
    bool met = testsupport::eventually([] { return g_rel_held.load() == 2; }, std::chrono::seconds(10),
                                       std::chrono::milliseconds(1));
    g_rel_go = true;
    unloader.join();
    simlinux::set_printk_hook(nullptr);
    ASSERT_TRUE(met) << "the unload gives the primary's queue back";
    EXPECT_EQ(0, unload_rc.load());
    EXPECT_EQ(0, Read("sdb", 0, 4096));
    EXPECT_EQ(0, Write("sdb", 4096, Pattern(4096, 91)));
    std::string got;
    EXPECT_EQ(0, Read("sdc", 0, 4096, &got)) << "the mirror answers as a plain disk";
    if (HasFailure()) return;
  }
}

}  // namespace
