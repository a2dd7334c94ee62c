// Bounded calls on disks: a call that answers hands its result over, one
// that does not is given up at its deadline and keeps the disk from any
// other call until it returns, while other disks are called as usual.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "host/host.h"
#include "log_capture.h"
#include "qor_disk_call.h"

namespace {

using testsupport::eventually;

// A disk that answers only when the test lets it.  Shared with the call's
// work, which may outlive the test's scope.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;

  void pass() {
    std::unique_lock<std::mutex> l(mu);
    ++entered;
    cv.wait(l, [this] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  int count() {
    std::lock_guard<std::mutex> l(mu);
    return entered;
  }
};

TEST(DiskCall, AnAnswerInTimeIsHandedOver) {
  auto value = std::make_shared<int>(0);
  EXPECT_TRUE(qor_disk_call("/dev/test-a", [value] { *value = 42; }));
  EXPECT_EQ(42, *value);
  // Over whole: the disk takes the next call at once.
  EXPECT_FALSE(qor_disk_call_outstanding("/dev/test-a"));
  EXPECT_TRUE(qor_disk_call("/dev/test-a", [value] { *value = 7; }));
  EXPECT_EQ(7, *value);
}

TEST(DiskCall, ADiskThatDoesNotAnswerHoldsOneCallAndNothingElse) {
  libtest::take_syslog();
  auto gate = std::make_shared<Gate>();
  auto calls = std::make_shared<int>(0);
  {
    QorDiskCall hung("/dev/test-hung", [gate, calls] {
      gate->pass();
      ++*calls;
    });
    ASSERT_TRUE(hung.started());
    ASSERT_TRUE(eventually([&] { return gate->count() == 1; }));
    // A deadline that has passed gives the call up at once.
    EXPECT_FALSE(hung.wait(hl_monotonic_ms()));
    EXPECT_TRUE(libtest::syslog_contains("Disk /dev/test-hung has not answered within"));
  }  // its owner gone, the call goes on
  ASSERT_TRUE(qor_disk_call_outstanding("/dev/test-hung"));

  // The same disk takes no second call while the first is out: refused at
  // once, its work never run.
  QorDiskCall again("/dev/test-hung", [calls] { ++*calls; });
  EXPECT_FALSE(again.started());
  EXPECT_FALSE(again.wait(hl_monotonic_ms() + 60000));

  // Another disk is called as usual meanwhile.
  auto value = std::make_shared<int>(0);
  EXPECT_TRUE(qor_disk_call("/dev/test-well", [value] { *value = 1; }));
  EXPECT_EQ(1, *value);

  // Once the disk answers, it is free again and its lateness is told.
  gate->release();
  ASSERT_TRUE(eventually([] { return !qor_disk_call_outstanding("/dev/test-hung"); }));
  EXPECT_TRUE(eventually([] { return libtest::syslog_contains("Disk /dev/test-hung answered after"); }));
  EXPECT_EQ(1, gate->count());
  EXPECT_EQ(1, *calls);
  EXPECT_TRUE(qor_disk_call("/dev/test-hung", [calls] { ++*calls; }));
  EXPECT_EQ(2, *calls);
}

TEST(DiskCall, TwoCallsAtOnceOnADiskThatAnswersBothRun) {
  // Two scans at once: the second call waits for the first in flight
  // instead of taking the disk for one that does not answer.
  auto gate = std::make_shared<Gate>();
  auto calls = std::make_shared<int>(0);
  QorDiskCall first("/dev/test-busy", [gate, calls] {
    gate->pass();
    ++*calls;
  });
  ASSERT_TRUE(eventually([&] { return gate->count() == 1; }));
  bool second_done = false;
  std::thread second([&] { second_done = qor_disk_call("/dev/test-busy", [calls] { ++*calls; }); });
  gate->release();
  second.join();
  EXPECT_TRUE(first.wait(hl_monotonic_ms() + 30000));
  EXPECT_TRUE(second_done);
  EXPECT_EQ(2, *calls);
}

TEST(DiskCall, CallsOnManyDisksShareOneDeadline) {
  // Started together, each hung one is given up at the common deadline
  // while those that answered are taken.
  auto gate = std::make_shared<Gate>();
  struct Disk {
    std::string path;
    bool hangs;
    std::shared_ptr<int> value;
    std::unique_ptr<QorDiskCall> call;
  };
  std::vector<Disk> disks;
  for (int i = 0; i < 6; ++i) {
    Disk d{"/dev/test-many" + std::to_string(i), i % 2 == 1, std::make_shared<int>(0), nullptr};
    const bool hangs = d.hangs;
    d.call = std::make_unique<QorDiskCall>(d.path.c_str(), [gate, v = d.value, hangs, i] {
      if (hangs) gate->pass();
      *v = i + 100;
    });
    disks.push_back(std::move(d));
  }
  ASSERT_TRUE(eventually([&] { return gate->count() == 3; }));
  const int64_t deadline = hl_monotonic_ms() + 2000;
  for (size_t i = 0; i < disks.size(); ++i) {
    SCOPED_TRACE(disks[i].path);
    EXPECT_EQ(!disks[i].hangs, disks[i].call->wait(deadline));
    if (!disks[i].hangs) {
      EXPECT_EQ(static_cast<int>(i) + 100, *disks[i].value);
    }
  }
  gate->release();
  for (const Disk& d : disks) {
    EXPECT_TRUE(eventually([&] { return !qor_disk_call_outstanding(d.path.c_str()); })) << d.path;
  }
}

}  // namespace
