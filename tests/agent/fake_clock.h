// A clock for qorcd's service threads that only moves when a test moves it.
// Installed in place of the host layer's clock; a wait in progress sees a
// move at once.  It keeps nanoseconds, so a test can put the monotonic and
// the wall clock a fraction of a second apart, as a real host's are.
#ifndef ZELMIR_TESTS_AGENT_FAKE_CLOCK_H
#define ZELMIR_TESTS_AGENT_FAKE_CLOCK_H

#include <errno.h>
#include <pthread.h>
#include <stdint.h>

#include <mutex>
#include <set>
#include <utility>

#include "qor_jobs.h"

namespace agenttest {

class FakeClock {
 public:
  // Puts the clock in place at the given times; uninstall() restores the
  // host layer's.
  static void install(int64_t mono, int64_t wall) {
    {
      std::lock_guard<std::mutex> l(s().mu);
      s().mono = mono * kNs;
      s().wall = wall * kNs;
    }
    static const qor_clock_ops ops = {mono_now, wall_now, wall_lead_ns, wait_until, sleep};
    qor_set_clock(&ops);
  }
  static void uninstall() { qor_set_clock(nullptr); }

  // Both clocks forward; every wait in progress looks at the time again.
  static void advance(int64_t seconds) { advance_ns(seconds * kNs); }
  static void advance_ns(int64_t ns) {
    std::set<std::pair<pthread_cond_t*, pthread_mutex_t*>> waiters;
    {
      std::lock_guard<std::mutex> l(s().mu);
      s().mono += ns;
      s().wall += ns;
      waiters = s().waiters;
    }
    wake(waiters);
  }
  // The wall clock alone, as `simctl clock set-wall` moves it; as a host's
  // clock does, every wait in progress looks at the time again.
  static void set_wall(int64_t wall) { set_wall_ns(wall * kNs); }
  static void set_wall_ns(int64_t wall_ns) {
    std::set<std::pair<pthread_cond_t*, pthread_mutex_t*>> waiters;
    {
      std::lock_guard<std::mutex> l(s().mu);
      s().wall = wall_ns;
      waiters = s().waiters;
    }
    wake(waiters);
  }

  // The two clocks to the nanosecond.
  static int64_t mono_ns() {
    std::lock_guard<std::mutex> l(s().mu);
    return s().mono;
  }
  static int64_t wall_ns() {
    std::lock_guard<std::mutex> l(s().mu);
    return s().wall;
  }

  // Waits entered so far, and the deadline of the last one.
  static int waits() {
    std::lock_guard<std::mutex> l(s().mu);
    return s().waits;
  }
  static int sleeps() {
    std::lock_guard<std::mutex> l(s().mu);
    return s().sleeps;
  }
  static int64_t last_deadline() {
    std::lock_guard<std::mutex> l(s().mu);
    return s().deadline;
  }

 private:
  static constexpr int64_t kNs = 1000000000;
  // Whole seconds of a count of nanoseconds, rounded down as a clock reads.
  static int64_t seconds_of(int64_t ns) { return ns / kNs - (ns % kNs < 0 ? 1 : 0); }
  static int64_t ns_of(int64_t seconds) {
    if (seconds > INT64_MAX / kNs) return INT64_MAX;
    if (seconds < INT64_MIN / kNs) return INT64_MIN;
    return seconds * kNs;
  }
  struct State {
    std::mutex mu;
    int64_t mono = 0, wall = 0;  // nanoseconds
    int waits = 0;
    int sleeps = 0;
    int64_t deadline = 0;
    std::set<std::pair<pthread_cond_t*, pthread_mutex_t*>> waiters;
  };
  // The waiter holds its mutex until it sleeps on the condition, so this
  // broadcast cannot come before the sleep.
  static void wake(const std::set<std::pair<pthread_cond_t*, pthread_mutex_t*>>& waiters) {
    for (auto [c, m] : waiters) {
      pthread_mutex_lock(m);
      pthread_cond_broadcast(c);
      pthread_mutex_unlock(m);
    }
  }
  static State& s() {
    static State st;
    return st;
  }
  static int64_t mono_now() {
    std::lock_guard<std::mutex> l(s().mu);
    return seconds_of(s().mono);
  }
  static int64_t wall_now() {
    std::lock_guard<std::mutex> l(s().mu);
    return seconds_of(s().wall);
  }
  static int64_t wall_lead_ns() {
    std::lock_guard<std::mutex> l(s().mu);
    return s().wall - s().mono;
  }
  static int wait_until(pthread_cond_t* c, pthread_mutex_t* m, int64_t deadline) {
    {
      std::lock_guard<std::mutex> l(s().mu);
      if (s().mono >= ns_of(deadline)) return ETIMEDOUT;
      s().waiters.insert({c, m});
      s().waits++;
      s().deadline = deadline;
    }
    pthread_cond_wait(c, m);
    std::lock_guard<std::mutex> l(s().mu);
    s().waiters.erase({c, m});
    return s().mono >= ns_of(deadline) ? ETIMEDOUT : 0;
  }
  static unsigned sleep(unsigned seconds) {
    {
      std::lock_guard<std::mutex> l(s().mu);
      s().sleeps++;
    }
    advance(seconds);
    return 0;
  }
};

}  // namespace agenttest

#endif  // ZELMIR_TESTS_AGENT_FAKE_CLOCK_H
