// The bounded read of a disk: an answer in time is handed back whole, a disk
// that does not answer costs one wait and is then not read again until its
// read returns, and a late answer never reaches the caller that gave up.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "disk_probe.h"
#include "eventually.h"

namespace {

using testsupport::eventually;

// A read that blocks until the test lets it go, as a disk whose path is gone.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> reads{0};
  void release() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
};

mirapi::probe_fn held_read(std::shared_ptr<gate> g, const char* answer) {
  return [g, answer](const char*, void* out) {
    g->reads++;
    std::unique_lock<std::mutex> lk(g->mu);
    g->cv.wait(lk, [&] { return g->open; });
    strcpy(static_cast<char*>(out), answer);
    return 5;
  };
}

class DiskProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = mirapi::g_disk_probe_limit_ms;
    mirapi::g_disk_probe_limit_ms = 200;
  }
  void TearDown() override { mirapi::g_disk_probe_limit_ms = saved_; }
  int saved_;
};

TEST_F(DiskProbe, AnswerInTimeIsHandedBack) {
  int rc = -1;
  char out[8] = {0};
  ASSERT_EQ(0, mirapi::probe_disk("/dev/probe-a", [](const char*, void* o) { strcpy(static_cast<char*>(o), "sig"); return 7; },
                                  &rc, out, sizeof(out)));
  EXPECT_EQ(7, rc);
  EXPECT_STREQ("sig", out);
  // A record the read writes in place (a size, a signature) lands whole.
  uint64_t size = 0;
  ASSERT_EQ(0, mirapi::probe_disk("/dev/probe-a", [](const char*, void* o) { *static_cast<uint64_t*>(o) = 1073741824; return 0; },
                                  &rc, &size, sizeof(size)));
  EXPECT_EQ(1073741824u, size);
  EXPECT_FALSE(mirapi::probe_outstanding("/dev/probe-a"));
}

TEST_F(DiskProbe, HungDiskCostsOneWaitAndIsNotReadAgainUntilItAnswers) {
  auto g = std::make_shared<gate>();
  int rc = -1;
  char out[16] = "untouched";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-ETIMEDOUT, mirapi::probe_disk("/dev/probe-hung", held_read(g, "late"), &rc, out, sizeof(out)));
  auto waited = std::chrono::steady_clock::now() - t0;
  // The host's clocks count whole milliseconds, so the wait may end up to
  // one short of the limit by the machine's finer clock.
  EXPECT_GE(waited, std::chrono::milliseconds(199));
  EXPECT_LT(waited, std::chrono::seconds(5));
  ASSERT_TRUE(mirapi::probe_outstanding("/dev/probe-hung"));

  // Later callers are told at once, and no second read reaches the disk.
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-ETIMEDOUT, mirapi::probe_disk("/dev/probe-hung", held_read(g, "again"), &rc, out, sizeof(out)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_EQ(1, g->reads.load());

  // Another disk answers meanwhile.
  ASSERT_EQ(0, mirapi::probe_disk("/dev/probe-b", [](const char*, void*) { return 0; }, &rc, nullptr, 0));
  EXPECT_EQ(0, rc);

  // The late answer clears the disk and lands in no caller's buffer.
  g->release();
  ASSERT_TRUE(eventually([] { return !mirapi::probe_outstanding("/dev/probe-hung"); }));
  EXPECT_STREQ("untouched", out);
  EXPECT_EQ(0, mirapi::probe_outstanding_count());

  // Answering again, it is read again.
  ASSERT_EQ(0, mirapi::probe_disk("/dev/probe-hung", held_read(g, "back"), &rc, out, sizeof(out)));
  EXPECT_EQ(5, rc);
  EXPECT_STREQ("back", out);
  EXPECT_EQ(2, g->reads.load());
}

// A read in flight for one caller when a second asks: the second waits for
// it within that read's own time.  Back in time, the disk is healthy and the
// second gets an answer of its own; not back, the disk does not answer for
// either, and the second waits no longer than the first.
TEST_F(DiskProbe, ASecondCallerWaitsForTheReadInFlightWithinItsTime) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the first read comes back" : "the first read hangs");
    const std::string dev = answers ? "/dev/probe-busy" : "/dev/probe-busy-hung";
    auto g = std::make_shared<gate>();
    int first_rc = -1, first = 1;
    std::thread t([&] { first = mirapi::probe_disk(dev.c_str(), held_read(g, "one"), &first_rc, nullptr, 0); });
    ASSERT_TRUE(eventually([&] { return g->reads.load() == 1; }));
    if (answers) std::thread([g] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        g->release();
      }).detach();
    int rc = -1;
    char out[8] = {0};
    auto t0 = std::chrono::steady_clock::now();
    int second = mirapi::probe_disk(dev.c_str(), [](const char*, void* o) { strcpy(static_cast<char*>(o), "two"); return 9; },
                                    &rc, out, sizeof(out));
    auto waited = std::chrono::steady_clock::now() - t0;
    t.join();
    if (answers) {
      EXPECT_EQ(0, first);
      EXPECT_EQ(0, second);
      EXPECT_EQ(9, rc);
      EXPECT_STREQ("two", out);
    } else {
      EXPECT_EQ(-ETIMEDOUT, first);
      EXPECT_EQ(-ETIMEDOUT, second);
      EXPECT_STREQ("", out);
      EXPECT_LT(waited, std::chrono::milliseconds(200 + 150));
      EXPECT_EQ(1, g->reads.load());
      g->release();
      ASSERT_TRUE(eventually([&] { return !mirapi::probe_outstanding(dev.c_str()); }));
    }
  }
}

}  // namespace
