// qorcd's job list and timer on a clock the test moves.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "qor_jobs.h"

namespace {

using agenttest::FakeClock;
using testsupport::eventually;

constexpr int64_t kStart = 1000;        // monotonic seconds at each test's start
constexpr int64_t kWall = 1700000000;   // wall-clock seconds at the same moment

std::mutex fired_mu;
std::vector<std::string> fired;

// Callbacks: each records the job's key (or "heartbeat") and answers as its
// name says.
int record(job_status* job) {
  std::lock_guard<std::mutex> l(fired_mu);
  if (job == nullptr)
    fired.push_back("heartbeat");
  else
    fired.push_back(job->type == JOB_GROUP_CDP ? job->group_name : job->local_guid);
  return 0;
}
int refuse(job_status* job) {
  record(job);
  return -1;
}

std::vector<std::string> take_fired() {
  std::lock_guard<std::mutex> l(fired_mu);
  std::vector<std::string> out;
  out.swap(fired);
  return out;
}

job_status* make(int type, const char* key, int64_t next, uint32_t interval, uint32_t backoff = 0,
                 job_callback cb = record) {
  job_status* job = _alloc_job_status();
  job->type = type;
  job->callback = cb;
  job->next_time = next;
  job->interval = interval;
  job->backoff = backoff;
  if (type == JOB_DISK_CDP) snprintf(job->local_guid, sizeof(job->local_guid), "%s", key);
  if (type == JOB_GROUP_CDP) snprintf(job->group_name, sizeof(job->group_name), "%s", key);
  return job;
}

int64_t now() { return job_now(); }

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::install(kStart, kWall);
    service_signals_init();
    jobs_free_all();
    // Wake-ups left by earlier tests are used up.
    timer_wake();
    timer_wait(0);
    scan_wake();
    scan_wait_until(0);
    take_fired();
    libtest::take_syslog();
  }
  void TearDown() override {
    jobs_free_all();
    FakeClock::uninstall();
  }
};

TEST_F(JobsTest, DueJobsFireOncePerPassInTheOrderAdded) {
  ASSERT_EQ(0, job_add(make(JOB_DISK_CDP, "late", kStart + 50, 600)));
  ASSERT_EQ(0, job_add(make(JOB_GROUP_CDP, "g1", 0, 300)));
  ASSERT_EQ(0, job_add(make(JOB_DISK_CDP, "d1", kStart, 60)));
  ASSERT_EQ(0, job_add(make(JOB_DISK_CDP, "d2", kStart - 5000, 60)));

  // "late" is not due; the wake time is the earliest next due time.
  EXPECT_EQ(kStart + 50, timer_pass());
  EXPECT_EQ((std::vector<std::string>{"g1", "d1", "d2"}), take_fired());
  // Fired jobs count from the firing: not due again in this second, however
  // far behind they were.
  EXPECT_EQ(kStart + 50, timer_pass());
  EXPECT_TRUE(take_fired().empty());

  FakeClock::advance(60);
  EXPECT_EQ(kStart + 120, timer_pass());
  EXPECT_EQ((std::vector<std::string>{"late", "d1", "d2"}), take_fired());
}

TEST_F(JobsTest, ALatePassShiftsTheSchedule) {
  ASSERT_EQ(0, job_add(make(JOB_DISK_CDP, "d", kStart + 100, 600)));
  FakeClock::advance(130);
  timer_pass();
  EXPECT_EQ(1u, take_fired().size());
  FakeClock::advance(599);
  timer_pass();
  EXPECT_TRUE(take_fired().empty());
  FakeClock::advance(1);
  timer_pass();
  EXPECT_EQ(1u, take_fired().size());
}

TEST_F(JobsTest, WithoutJobsTheTimerSleeps600Seconds) {
  EXPECT_EQ(kStart + 600, timer_pass());
  ASSERT_EQ(0, job_add(make(JOB_DISK_CDP, "d", kStart + 7200, 3600)));
  EXPECT_EQ(kStart + 600, timer_pass());
}

TEST_F(JobsTest, HeartbeatBackoffSeries) {
  // interval 5 plus half the backoff: 5, 6, 7, 9, 13, 21, 37, 69 seconds.
  const struct {
    uint32_t backoff;
    int64_t period;
  } cases[] = {{1, 5}, {2, 6}, {4, 7}, {8, 9}, {16, 13}, {32, 21}, {64, 37}, {128, 69}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backoff);
    jobs_free_all();
    ASSERT_EQ(0, job_add(make(JOB_HEARTBEAT, nullptr, 0, 5, c.backoff)));
    EXPECT_EQ(now() + c.period, timer_pass());
    EXPECT_EQ((std::vector<std::string>{"heartbeat"}), take_fired());
  }
}

// A wait on a thread of its own; done tells when it returned.
struct Background {
  std::atomic<bool> done{false};
  std::thread t;
  explicit Background(std::function<void()> fn) : t([this, fn] {
    fn();
    done = true;
  }) {}
  ~Background() {
    // Never leave the thread blocked: move the clock past any wake time.
    if (!done) FakeClock::advance(100000);
    t.join();
  }
};

TEST_F(JobsTest, HeartbeatTickWakesTheClientScan) {
  ASSERT_EQ(0, job_add(make(JOB_HEARTBEAT, nullptr, 0, 5, 1)));
  timer_pass();
  // The scan was asked for: its wait returns without sleeping.
  const int waits = FakeClock::waits();
  Background scan([] { scan_wait_until(job_now() + 600); });
  EXPECT_TRUE(eventually([&] { return scan.done.load(); }));
  EXPECT_EQ(waits, FakeClock::waits());
}

TEST_F(JobsTest, AScanAskedForDuringAScanComesAfterIt) {
  // Asked while the scan thread was busy scanning, not yet waiting.
  scan_wake();
  Background scan([] { scan_wait_until(job_now() + 600); });
  EXPECT_TRUE(eventually([&] { return scan.done.load(); }));
}

TEST_F(JobsTest, DeletedJobsAreFreedAndNeverFire) {
  ASSERT_EQ(0, job_add(make(JOB_DISK_CDP, "d", 0, 60)));
  ASSERT_EQ(0, job_add(make(JOB_HEARTBEAT, nullptr, 0, 5, 1)));
  jobs_mark_deleted();
  // Gone for every search at once, before the timer frees them.
  EXPECT_EQ(0, find_cdp_job("d"));
  EXPECT_EQ(0, heartbeat_is_healthy());
  EXPECT_EQ(0, job_exists(JOB_HEARTBEAT, nullptr));

  // A host withdrawn and taken under management again before the next pass
  // gets its heartbeat back.
  job_status* fresh = make(JOB_HEARTBEAT, nullptr, 0, 5, 1);
  ASSERT_EQ(0, job_add_unique(fresh));

  EXPECT_EQ(now() + 5, timer_pass());
  EXPECT_EQ((std::vector<std::string>{"heartbeat"}), take_fired());
  EXPECT_EQ(1, heartbeat_is_healthy());
}

TEST_F(JobsTest, FailedCallbacksAndUnknownTypesAreLogged) {
  ASSERT_EQ(0, job_add(make(JOB_DISK_CDP, "d", 0, 60, 0, refuse)));
  ASSERT_EQ(0, job_add(make(3, "x", 0, 60)));
  timer_pass();
  EXPECT_EQ((std::vector<std::string>{"d"}), take_fired());
  int failures = 0;
  for (const auto& line : libtest::take_syslog()) {
    if (line.text.find("Failed to process job") != std::string::npos) failures++;
  }
  EXPECT_EQ(2, failures);
}

TEST_F(JobsTest, FiringIsLogged) {
  ASSERT_EQ(0, job_add(make(JOB_GROUP_CDP, "nightly", 0, 60)));
  job_status* disk = make(JOB_DISK_CDP, "LOCAL", 0, 60);
  snprintf(disk->mirror_guid, sizeof(disk->mirror_guid), "MIRROR");
  ASSERT_EQ(0, job_add(disk));
  ASSERT_EQ(0, job_add(make(3, "x", 0, 60)));
  timer_pass();
  EXPECT_TRUE(libtest::syslog_contains("Background task: CDP task for group nightly fired!"));
  EXPECT_TRUE(libtest::syslog_contains("Background task: CDP task for disk LOCAL - MIRROR fired!"));
  EXPECT_TRUE(libtest::syslog_contains("Unkown job type: 3"));
}

TEST_F(JobsTest, RefusedJobs) {
  EXPECT_EQ(-1, job_add(nullptr));
  job_status* zero = make(JOB_DISK_CDP, "d", 0, 0);
  EXPECT_EQ(-1, job_add(zero));
  EXPECT_EQ(-1, job_replace(zero));
  EXPECT_EQ(-1, job_add_unique(zero));
  EXPECT_TRUE(libtest::syslog_contains("interval is 0"));
  EXPECT_EQ(0, find_cdp_job("d"));
  job_free(zero);
  // Nothing in the list keeps the timer from sleeping.
  EXPECT_EQ(kStart + 600, timer_pass());
}

TEST_F(JobsTest, OneJobPerSchedule) {
  EXPECT_EQ(0, job_replace(make(JOB_DISK_CDP, "d", 0, 60)));
  EXPECT_EQ(1, job_replace(make(JOB_DISK_CDP, "d", 0, 120)));
  EXPECT_EQ(0, job_replace(make(JOB_DISK_CDP, "e", 0, 60)));
  EXPECT_EQ(0, job_replace(make(JOB_GROUP_CDP, "d", 0, 60)));  // a group of that name is another key
  timer_pass();
  EXPECT_EQ((std::vector<std::string>{"d", "e", "d"}), take_fired());
  // The replacement, not the first job, is the one in the list.
  EXPECT_EQ(kStart + 60, timer_pass());
  int64_t interval = 0;
  job_update(JOB_DISK_CDP, "d", [&](job_status* j) { interval = j->interval; });
  EXPECT_EQ(120, interval);

  EXPECT_EQ(1, job_remove_key(JOB_DISK_CDP, "d"));
  EXPECT_EQ(0, job_remove_key(JOB_DISK_CDP, "d"));
  EXPECT_EQ(0, find_cdp_job("d"));
  EXPECT_EQ(1, find_cdp_job("e"));
  EXPECT_EQ(1, find_grp_job("d"));
  EXPECT_EQ(0, find_cdp_job(nullptr));
  EXPECT_EQ(0, find_grp_job(nullptr));
}

TEST_F(JobsTest, OneHeartbeat) {
  job_status* first = make(JOB_HEARTBEAT, nullptr, 0, 5, 1);
  job_status* second = make(JOB_HEARTBEAT, nullptr, 0, 5, 1);
  EXPECT_EQ(0, job_add_unique(first));
  EXPECT_EQ(1, job_add_unique(second));
  job_free(second);
  EXPECT_EQ(1, heartbeat_is_healthy());
  EXPECT_EQ(1, job_update(JOB_HEARTBEAT, nullptr, [](job_status* j) { j->backoff = 2; }));
  EXPECT_EQ(0, heartbeat_is_healthy());
  EXPECT_EQ(0, job_update(JOB_DISK_CDP, "none", [](job_status*) { FAIL(); }));
}

TEST_F(JobsTest, StartTimesConvertOnceToTheMonotonicClock) {
  const struct {
    int64_t from_now;  // start time minus wall-clock now
  } cases[] = {{3600}, {0}, {-90}, {-kWall}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from_now);
    EXPECT_EQ(kStart + c.from_now, job_due_from_wall(static_cast<uint64_t>(kWall + c.from_now)));
  }

  // A schedule an hour away with interval 600 fires at 3600 and then every
  // 600 seconds, also with the wall clock set back meanwhile.
  ASSERT_EQ(0, job_add(make(JOB_DISK_CDP, "d", job_due_from_wall(kWall + 3600), 600)));
  FakeClock::set_wall(kWall - 86400);
  FakeClock::advance(3599);
  timer_pass();
  EXPECT_TRUE(take_fired().empty());
  FakeClock::advance(1);
  EXPECT_EQ(now() + 600, timer_pass());
  EXPECT_EQ(1u, take_fired().size());
  FakeClock::advance(600);
  timer_pass();
  EXPECT_EQ(1u, take_fired().size());
}

struct Waiter : Background {
  explicit Waiter(int64_t wake) : Background([wake] { timer_wait(wake); }) {}
};

// A CDP job of a schedule starting at start (wall clock) every interval,
// registered as the CDP code does: converted once to the monotonic clock.
job_status* scheduled(int type, const char* key, uint64_t start, uint32_t interval) {
  job_status* job = make(type, key, job_due_from_wall(start), interval);
  job->start_time = start;
  return job;
}

// Due times of a schedule's job, seconds from now.
int64_t due_in(int type, const char* key) {
  int64_t due = 0;
  EXPECT_EQ(1, job_update(type, key, [&](job_status* j) { due = j->next_time; }));
  return due - now();
}

// qorcd started while the wall clock read 1970: its schedules of today are
// decades away until the clock is put right, and then on their grid again.
TEST_F(JobsTest, AWallClockSetForwardBringsFarSchedulesBack) {
  FakeClock::set_wall(1);
  timer_pass();  // the lead of this clock is known
  ASSERT_EQ(0, job_add(scheduled(JOB_DISK_CDP, "d", kWall - 1000, 600)));   // started
  ASSERT_EQ(0, job_add(scheduled(JOB_GROUP_CDP, "g", kWall + 3600, 600)));  // still to come
  ASSERT_EQ(0, job_add(scheduled(JOB_DISK_CDP, "near", 301, 600)));         // due on this clock
  EXPECT_EQ(kWall - 1000 - 1, due_in(JOB_DISK_CDP, "d"));
  timer_pass();
  EXPECT_TRUE(take_fired().empty());

  FakeClock::set_wall(kWall);
  timer_pass();
  // The started one is due at once: the next boundary of its grid is 200
  // seconds on, and the pass fired nothing early.
  EXPECT_TRUE(take_fired().empty());
  EXPECT_EQ(200, due_in(JOB_DISK_CDP, "d"));
  EXPECT_EQ(3600, due_in(JOB_GROUP_CDP, "g"));
  // Due within one interval already: left as it was.
  EXPECT_EQ(300, due_in(JOB_DISK_CDP, "near"));
  FakeClock::advance(200);
  timer_pass();
  EXPECT_EQ((std::vector<std::string>{"d"}), take_fired());
  // Six intervals on: one mark each.
  int marks = 0;
  for (int i = 0; i < 6; i++) {
    FakeClock::advance(600);
    timer_pass();
    for (const std::string& f : take_fired()) marks += f == "d";
  }
  EXPECT_EQ(6, marks);
}

TEST_F(JobsTest, AWallClockSetBackOrMovedWithTheMonotonicOneMovesNoSchedule) {
  timer_pass();
  ASSERT_EQ(0, job_add(scheduled(JOB_DISK_CDP, "d", kWall + 7200, 600)));
  FakeClock::set_wall(kWall - 20 * 365 * 86400LL);
  timer_pass();
  EXPECT_EQ(7200, due_in(JOB_DISK_CDP, "d"));
  // Both clocks ten years on: the job fires once, then every interval.
  FakeClock::advance(10 * 365 * 86400LL);
  timer_pass();
  EXPECT_EQ((std::vector<std::string>{"d"}), take_fired());
  EXPECT_EQ(600, due_in(JOB_DISK_CDP, "d"));
  // A step of a second is the two clocks read in whole seconds.
  ASSERT_EQ(0, job_add(scheduled(JOB_DISK_CDP, "far", qor_clock()->wall_now() + 7200, 600)));
  FakeClock::set_wall(qor_clock()->wall_now() + 1);
  timer_pass();
  EXPECT_EQ(7200, due_in(JOB_DISK_CDP, "far"));
}

// A CDP job as the CDP code makes it: its first slot is its start.
job_status* slotted(uint64_t con, uint64_t start, uint32_t interval) {
  job_status* job = scheduled(JOB_DISK_CDP, "d", start, interval);
  job->con_start_time = con;
  job->slot = start;
  return job;
}

// What a schedule's job set again takes over from the job it replaces,
// with the older job's slot S = kWall + 200 on the grid of a console start
// 1000 seconds ago, every 600 seconds.
TEST_F(JobsTest, AJobSetAgainTakesOverTheSlotsOfTheJobItReplaces) {
  constexpr int64_t kS = kWall + 200;
  constexpr uint64_t kCon = kWall - 1000;
  const struct {
    const char* what;
    bool fired;          // the older job marked S (the clocks at S then)
    int64_t wall_step;   // the wall clock set by this after that
    uint64_t con, start; // the new schedule
    uint32_t interval;
    int64_t due;         // the new job due in, seconds from S
  } cases[] = {
      {"worked out before the firing, registered after", true, 0, kCon, kS, 600, 600},
      {"the same, after the firing", true, 0, kCon, kS + 600, 600, 600},
      {"after the boundary, before the firing", false, 0, kCon, kS + 600, 600, 0},
      {"console start moved later on the grid", false, 0, kS + 6000, kS + 6000, 600, 6000},
      {"console start moved earlier, nothing marked", false, 0, kS - 600, kS - 600, 600, -600},
      {"a new interval whose first slot is marked", true, 0, kCon, kS, 300, 300},
      {"a new grid after the marked slot", true, 0, kS + 50, kS + 50, 300, 50},
      {"the same, the wall clock set back a day", true, -86400, kCon, kS - 86400 + 600, 600, 600},
      {"a new interval, the wall clock set back a day", true, -86400, kCon, kS - 86400 + 300, 300, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    jobs_free_all();
    FakeClock::install(kStart, kWall);
    ASSERT_EQ(0, job_replace(slotted(kCon, kS, 600)));
    FakeClock::advance(200);
    if (c.fired) {
      timer_pass();
      ASSERT_EQ((std::vector<std::string>{"d"}), take_fired());
    }
    if (c.wall_step != 0) FakeClock::set_wall(qor_clock()->wall_now() + c.wall_step);
    ASSERT_EQ(1, job_replace(slotted(c.con, c.start, c.interval)));
    EXPECT_EQ(c.due, due_in(JOB_DISK_CDP, "d"));
  }

  // A start worked out before the firing, registered after it for the
  // disk's relationship now to another mirror: that mirror is marked for
  // the slot too.
  jobs_free_all();
  FakeClock::install(kStart, kWall);
  ASSERT_EQ(0, job_replace(slotted(kCon, kS, 600)));
  FakeClock::advance(200);
  timer_pass();
  ASSERT_EQ((std::vector<std::string>{"d"}), take_fired());
  job_status* moved = slotted(kCon, kS, 600);
  snprintf(moved->mirror_guid, sizeof(moved->mirror_guid), "OTHER");
  ASSERT_EQ(1, job_replace(moved));
  EXPECT_EQ(0, due_in(JOB_DISK_CDP, "d"));
}

// A pass late by more than an interval marks the last slot the wall clock
// has reached: a start worked out on that slot is not marked again.
TEST_F(JobsTest, ALatePassRecordsTheLastSlotReached) {
  constexpr int64_t kS = kWall + 200;
  ASSERT_EQ(0, job_replace(slotted(kWall - 1000, kS, 600)));
  FakeClock::advance(200 + 900);
  timer_pass();
  ASSERT_EQ(1u, take_fired().size());
  uint64_t marked = 0, slot = 0;
  job_update(JOB_DISK_CDP, "d", [&](job_status* j) {
    marked = j->marked_slot;
    slot = j->slot;
  });
  EXPECT_EQ(static_cast<uint64_t>(kS + 600), marked);
  EXPECT_EQ(static_cast<uint64_t>(kS + 1200), slot);
  ASSERT_EQ(1, job_replace(slotted(kWall - 1000, kS + 600, 600)));
  EXPECT_EQ(600, due_in(JOB_DISK_CDP, "d"));
}

TEST_F(JobsTest, AWallClockSetForwardEndsTheTimersWait) {
  const int waits = FakeClock::waits();
  Waiter w(kStart + 600);
  ASSERT_TRUE(eventually([&] { return FakeClock::waits() > waits; }));
  FakeClock::set_wall(kWall - 86400);
  // Set back: seen (a second wait began), and waited on.
  ASSERT_TRUE(eventually([&] { return FakeClock::waits() > waits + 1; }));
  EXPECT_FALSE(w.done);
  FakeClock::set_wall(kWall + 86400);
  EXPECT_TRUE(eventually([&] { return w.done.load(); }));
}

TEST_F(JobsTest, TheTimerWaitsUntilItsWakeTime) {
  const int waits = FakeClock::waits();
  Waiter w(kStart + 600);
  ASSERT_TRUE(eventually([&] { return FakeClock::waits() > waits; }));
  EXPECT_EQ(kStart + 600, FakeClock::last_deadline());
  EXPECT_EQ(1, timer_is_running());
  FakeClock::advance(599);
  // The move was seen (a second wait began) without ending the wait.
  ASSERT_TRUE(eventually([&] { return FakeClock::waits() > waits + 1; }));
  EXPECT_FALSE(w.done);
  FakeClock::advance(1);
  EXPECT_TRUE(eventually([&] { return w.done.load(); }));
}

TEST_F(JobsTest, AJobAddedWhileTheTimerWaitsShortensTheWait) {
  const int waits = FakeClock::waits();
  Waiter w(kStart + 600);
  ASSERT_TRUE(eventually([&] { return FakeClock::waits() > waits; }));
  ASSERT_EQ(0, job_add(make(JOB_DISK_CDP, "d", kStart + 10, 60)));
  EXPECT_TRUE(eventually([&] { return w.done.load(); }));
  EXPECT_EQ(kStart + 10, timer_pass());
}

TEST_F(JobsTest, AWakeUpBetweenThePassAndTheWaitIsNotLost) {
  // The timer has walked the list; a job comes before it waits.
  EXPECT_EQ(kStart + 600, timer_pass());
  ASSERT_EQ(0, job_add(make(JOB_DISK_CDP, "d", kStart + 10, 60)));
  const int waits = FakeClock::waits();
  Waiter w(kStart + 600);
  EXPECT_TRUE(eventually([&] { return w.done.load(); }));
  EXPECT_EQ(waits, FakeClock::waits());
}

TEST_F(JobsTest, StartThreadGivesOneMebibyteStacks) {
  static std::atomic<size_t> stack{0};
  static std::atomic<int> detach_result{-1};
  pthread_t tid;
  ASSERT_EQ(0, start_thread(
                   &tid,
                   [](void*) -> void* {
                     pthread_attr_t attr;
                     pthread_getattr_np(pthread_self(), &attr);
                     size_t size = 0;
                     pthread_attr_getstacksize(&attr, &size);
                     int state = -1;
                     pthread_attr_getdetachstate(&attr, &state);
                     pthread_attr_destroy(&attr);
                     detach_result = state;
                     stack = size;
                     return nullptr;
                   },
                   nullptr));
  ASSERT_TRUE(eventually([] { return stack.load() != 0; }));
  EXPECT_EQ(1048576u, stack.load());
  EXPECT_EQ(PTHREAD_CREATE_DETACHED, detach_result.load());
}

}  // namespace
