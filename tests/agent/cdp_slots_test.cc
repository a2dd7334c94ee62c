// One mark per slot of a CDP schedule's wall-clock grid, on a clock the
// test moves in tenths of a second: the monotonic and the wall clock a
// fraction of a second apart, as a host's are, the schedule set again or
// the worker started again in the second of a firing.  The schedule is set
// as the handlers set it (the start worked out from the console start and
// the wall clock now) and read back as the configuration reader does.
#include <gtest/gtest.h>

#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "log_capture.h"
#include "qor_cdp.h"
#include "qor_jobs.h"
#include "qor_model.h"

namespace {

using agenttest::FakeClock;

constexpr int64_t kNs = 1000000000;
constexpr int64_t kTenth = kNs / 10;
constexpr int64_t kMono = 5000;
constexpr int64_t kWall = 1700000000;
constexpr uint32_t kInterval = 600;
constexpr uint64_t kCon = kWall - 1000;  // a console start in the past
constexpr int64_t kSlot = kWall + 200;   // its grid's first boundary after kWall

std::mutex fires_mu;
std::vector<int64_t> fires;  // the wall clock of each firing, ns

int count_fire(job_status*) {
  std::lock_guard<std::mutex> l(fires_mu);
  fires.push_back(FakeClock::wall_ns());
  return 0;
}

// How many firings fell on the slot that begins at `slot` (wall seconds),
// and whether any came before its boundary.
struct SlotMarks {
  int count = 0;
  bool early = false;
};

class CdpSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_signals_init();
    libtest::take_syslog();
  }
  void TearDown() override {
    jobs_free_all();
    FakeClock::uninstall();
  }

  // A fresh worker's clocks: the monotonic one at kMono + mono_frac, the wall
  // one at kWall + wall_frac (tenths of a second), and no job.
  void begin(int mono_tenths, int wall_tenths) {
    jobs_free_all();
    FakeClock::install(kMono, kWall);
    FakeClock::advance_ns(mono_tenths * kTenth);
    FakeClock::set_wall_ns(kWall * kNs + wall_tenths * kTenth);
    timer_pass();
    std::lock_guard<std::mutex> l(fires_mu);
    fires.clear();
    stored_ = 0;
  }

  // SET_CDP_SCHEDULE of the same schedule: the start aligned on the wall
  // clock now, stored, and the job registered in place of the disk's.
  void set_schedule() { register_schedule(work_out(kInterval)); }
  // A handler's two steps apart: the start worked out on the wall clock
  // now, and the job registered later (the configuration lock waited for,
  // the file written).
  cdpsch work_out(uint32_t interval) {
    cdpsch sch = schedule(qor_sched_start(kCon, interval, qor_clock()->wall_now()));
    sch.interval = interval;
    return sch;
  }
  void register_schedule(const cdpsch& sch) {
    stored_ = sch.start_time;
    ASSERT_EQ(0, _register_for_cdpsch(&sch));
    count_firings();
  }
  // The same for a group of that name.
  void register_group(const cdpsch& sch) {
    backup_group grp{};
    grp.name = const_cast<char*>("L");
    INIT_LIST_HEAD(&grp.members);
    grp.con_start_time = sch.con_start_time;
    grp.start_time = sch.start_time;
    grp.interval = sch.interval;
    ASSERT_EQ(0, _register_for_grpsch(&grp));
    job_update(JOB_GROUP_CDP, "L", [](job_status* j) { j->callback = count_fire; });
  }
  // The working process killed and started again: the jobs are gone, the
  // stored start read back as the configuration reader does.
  void restart() {
    jobs_free_all();
    cdpsch sch = schedule(qor_cfg_start(kCon, stored_, kInterval, qor_clock()->wall_now()));
    ASSERT_EQ(0, _register_for_cdpsch(&sch));
    count_firings();
  }

  // The clock on by a tenth of a second, and a pass of the timer.
  void tick() {
    FakeClock::advance_ns(kTenth);
    timer_pass();
  }
  // Ticks until the wall clock reads `at` (ns) or later.
  void run_to(int64_t at) {
    while (FakeClock::wall_ns() < at) tick();
  }
  // The clock straight to `at` (ns) with one pass, then ticks: nothing is
  // due in between.
  void jump_to(int64_t at) {
    FakeClock::advance_ns(at - FakeClock::wall_ns());
    timer_pass();
  }
  // The clock on through the slot and the one `next` seconds after it: the
  // slot marked `first_marks` times, the next once, neither early, and
  // nothing else.
  void expect_marks_through(int64_t next, int first_marks) {
    run_to((kSlot + 3) * kNs);
    jump_to((kSlot + next - 2) * kNs);
    run_to((kSlot + next + 3) * kNs);
    const SlotMarks first = marks_of(kSlot), then = marks_of(kSlot + next);
    EXPECT_EQ(first_marks, first.count) << all_fires();
    EXPECT_EQ(1, then.count) << all_fires();
    EXPECT_FALSE(first.early || then.early) << all_fires();
    EXPECT_EQ(static_cast<size_t>(first_marks + 1), fired()) << all_fires();
  }
  size_t fired() {
    std::lock_guard<std::mutex> l(fires_mu);
    return fires.size();
  }
  SlotMarks marks_of(int64_t slot) {
    std::lock_guard<std::mutex> l(fires_mu);
    SlotMarks m;
    for (int64_t at : fires) {
      // A firing belongs to the slot whose neighbourhood holds it: up to a
      // second early, or a few late (a job registered late fires at once).
      if (at >= (slot - 1) * kNs && at < (slot + 5) * kNs) {
        m.count++;
        if (at < slot * kNs) m.early = true;
      }
    }
    return m;
  }
  std::string all_fires() {
    std::lock_guard<std::mutex> l(fires_mu);
    std::string out;
    char buf[32];
    for (int64_t at : fires) {
      // Seconds from the slot's boundary.
      snprintf(buf, sizeof(buf), "%+.1f ", static_cast<double>(at - kSlot * kNs) / kNs);
      out += buf;
    }
    return "fired at " + out;
  }

 private:
  static cdpsch schedule(uint64_t start) {
    cdpsch sch{};
    sch.local_guid = const_cast<char*>("L");
    sch.mirror_guid = const_cast<char*>("M");
    sch.con_start_time = kCon;
    sch.start_time = start;
    sch.interval = kInterval;
    return sch;
  }
  // The test counts the firings in place of the mark thread.
  static void count_firings() {
    job_update(JOB_DISK_CDP, "L", [](job_status* j) { j->callback = count_fire; });
  }
  uint64_t stored_ = 0;
};

// Phases of the monotonic and the wall clock (tenths of a second past the
// second): each puts the wall clock's boundary at another point of the
// monotonic clock's second.
const struct Phase {
  int mono, wall;
} kPhases[] = {{9, 1}, {1, 9}, {5, 5}, {0, 0}, {3, 7}, {7, 2}};

// At every tenth of a second from 1.5 s before the slot to 1.5 s after it,
// once per run, the same schedule sent again, or the worker started again:
// the slot is marked once, at or after its boundary, and so is the next.
// A worker that died after the boundary but before its firing could not
// mark the slot, and its successor has no record of it: that slot alone
// goes unmarked, as any slot does while no worker runs.
TEST_F(CdpSlotTest, WhatComesInTheSecondOfAFiringMarksNoSlotTwice) {
  const struct {
    const char* what;
    bool restart;
  } events[] = {{"sent again", false}, {"restarted", true}};
  for (const auto& e : events) {
    for (const Phase& p : kPhases) {
      for (int at = -15; at <= 15; at++) {
        SCOPED_TRACE(std::string(e.what) + " at slot " + std::to_string(at) + "/10 s, phase " +
                     std::to_string(p.mono) + "/" + std::to_string(p.wall));
        begin(p.mono, p.wall);
        ASSERT_NO_FATAL_FAILURE(set_schedule());
        jump_to((kSlot - 2) * kNs);
        run_to(kSlot * kNs + at * kTenth);
        const bool died_unmarked =
            e.restart && fired() == 0 && FakeClock::wall_ns() >= kSlot * kNs;
        if (e.restart) {
          ASSERT_NO_FATAL_FAILURE(restart());
        } else {
          ASSERT_NO_FATAL_FAILURE(set_schedule());
        }
        expect_marks_through(kInterval, died_unmarked ? 0 : 1);
      }
    }
  }
}

// A start worked out in the second before the slot and registered only
// after the firing for it: the older job marked the slot, and the new one
// takes the next, on the same grid or on a new interval's.
TEST_F(CdpSlotTest, AStartWorkedOutBeforeAFiringAndRegisteredAfterItIsNotMarkedAgain) {
  const struct {
    const char* what;
    bool group;
    uint32_t interval;  // of the schedule set again
    int64_t next;       // its next mark after the slot, seconds
  } cases[] = {
      {"disk, same schedule", false, kInterval, kInterval},
      {"disk, interval halved", false, kInterval / 2, kInterval / 2},
      {"group, same schedule", true, kInterval, kInterval},
      {"group, interval halved", true, kInterval / 2, kInterval / 2},
  };
  for (const auto& c : cases) {
    for (const Phase& p : kPhases) {
      SCOPED_TRACE(std::string(c.what) + ", phase " + std::to_string(p.mono) + "/" +
                   std::to_string(p.wall));
      begin(p.mono, p.wall);
      cdpsch sch = work_out(kInterval);
      if (c.group) {
        ASSERT_NO_FATAL_FAILURE(register_group(sch));
      } else {
        ASSERT_NO_FATAL_FAILURE(register_schedule(sch));
      }
      jump_to((kSlot - 2) * kNs);
      run_to(kSlot * kNs - 2 * kTenth);
      sch = work_out(c.interval);
      ASSERT_EQ(static_cast<uint64_t>(kSlot), sch.start_time) << "worked out before the slot";
      run_to((kSlot + 2) * kNs);
      ASSERT_EQ(1u, fired()) << "the slot is marked before the job is replaced";
      if (c.group) {
        ASSERT_NO_FATAL_FAILURE(register_group(sch));
      } else {
        ASSERT_NO_FATAL_FAILURE(register_schedule(sch));
      }
      expect_marks_through(c.next, 1);
    }
  }
}

}  // namespace
