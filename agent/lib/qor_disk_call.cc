// Bounded calls on disks: one thread per call, one outstanding call per disk.
#include "qor_disk_call.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <map>
#include <string>
#include <utility>

#include "host/host.h"
#include "mirapi/log.h"
#include "qor_lock.h"

struct QorDiskCall::State {
  std::string path;
  std::function<void()> work;
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool started = false;
  pthread_t thread{};
  bool released = false;     // the owner's: the thread was joined or detached
  bool done = false;         // under mu
  bool reported = false;     // under mu: its lateness was logged
  int64_t host_start_ms = 0;
  int64_t real_start_ms = 0;
};

namespace {

using StatePtr = std::shared_ptr<QorDiskCall::State>;

// The calls that have not returned, by path.  A leaf lock: taken for the
// map alone.  Never destroyed: a call still outstanding when the program
// ends uses it from its thread.
pthread_mutex_t outstanding_lock = PTHREAD_MUTEX_INITIALIZER;
std::map<std::string, StatePtr>& outstanding() {
  static auto* calls = new std::map<std::string, StatePtr>;
  return *calls;
}

// Whether the call's work has returned, waiting for it until the host's
// monotonic clock reaches deadline_ms and as long on the machine's own; a
// call that misses it is logged once.  s->mu held.
bool await(QorDiskCall::State* s, int64_t deadline_ms) {
  const int64_t real_deadline = s->real_start_ms + (deadline_ms - s->host_start_ms);
  while (!s->done) {
    const int64_t left =
        std::max(deadline_ms - hl_monotonic_ms(), real_deadline - hl_machine_monotonic_ms());
    if (left <= 0) break;
    timespec now{};
    hl_clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t at_ns = (static_cast<int64_t>(now.tv_sec) * 1000 + left) * 1000000 + now.tv_nsec;
    timespec at{};
    at.tv_sec = static_cast<time_t>(at_ns / 1000000000);
    at.tv_nsec = static_cast<long>(at_ns % 1000000000);
    hl_cond_timedwait(&s->cond, &s->mu, CLOCK_MONOTONIC, &at);
  }
  if (s->done) return true;
  if (!s->reported) {
    s->reported = true;
    const int64_t waited_s = (hl_machine_monotonic_ms() - s->real_start_ms) / 1000;
    HM_LOG(LOG_ERR, "Disk %s has not answered within %lld seconds; it counts as not answering until it does.",
           s->path.c_str(), static_cast<long long>(waited_s));
  }
  return false;
}

// Whether the disk's call in flight returned within the time a disk has
// (counted from its start): two scans at once read a healthy disk in turn,
// while a call given up already, or past that time, tells at once that the
// disk does not answer.
bool wait_turn(QorDiskCall::State* busy) {
  MutexLock l(&busy->mu);
  if (busy->reported && !busy->done) return false;
  return await(busy, busy->host_start_ms + QOR_DISK_ANSWER_MS);
}

void* run(void* arg) {
  auto* held = static_cast<std::shared_ptr<QorDiskCall::State>*>(arg);
  std::shared_ptr<QorDiskCall::State> s = std::move(*held);
  delete held;
  s->work();
  s->work = nullptr;  // what it holds goes with it, not with the last waiter
  // A lateness told is ended before the path is free: whoever sees the disk
  // free again may be a program on its way out, whose log is gone after.
  {
    MutexLock l(&s->mu);
    if (s->reported)
      HM_LOG(LOG_INFO, "Disk %s answered after %lld seconds.", s->path.c_str(),
             static_cast<long long>((hl_machine_monotonic_ms() - s->real_start_ms) / 1000));
  }
  // The path is free again before the waiter learns the work is done, so
  // the waiter's next call on the disk is not refused.
  {
    MutexLock l(&outstanding_lock);
    auto it = outstanding().find(s->path);
    if (it != outstanding().end() && it->second == s) outstanding().erase(it);
  }
  MutexLock l(&s->mu);
  s->done = true;
  pthread_cond_broadcast(&s->cond);
  return nullptr;
}

}  // namespace

QorDiskCall::QorDiskCall(const char* path, std::function<void()> work)
    : state_(std::make_shared<State>()) {
  state_->path = path != nullptr ? path : "";
  state_->work = std::move(work);
  state_->host_start_ms = hl_monotonic_ms();
  state_->real_start_ms = hl_machine_monotonic_ms();
  for (;;) {
    StatePtr busy;
    {
      MutexLock l(&outstanding_lock);
      auto placed = outstanding().emplace(state_->path, state_);
      if (placed.second) break;
      busy = placed.first->second;
    }
    if (!wait_turn(busy.get())) {
      HM_LOG(LOG_DEBUG, "Disk %s is not called: an earlier call on it has not returned.",
             state_->path.c_str());
      return;
    }
  }
  auto* arg = new (std::nothrow) std::shared_ptr<State>(state_);
  pthread_attr_t attr;
  int rc = arg == nullptr ? ENOMEM : pthread_attr_init(&attr);
  if (rc == 0) {
    pthread_attr_setstacksize(&attr, 1048576);
    rc = pthread_create(&state_->thread, &attr, run, arg);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    delete arg;
    HM_LOG(LOG_ERR, "Failed to start a call on disk %s.", state_->path.c_str());
    MutexLock l(&outstanding_lock);
    outstanding().erase(state_->path);
    return;
  }
  state_->started = true;
}

QorDiskCall::~QorDiskCall() {
  // A call still under way ends on its own; its thread is left to itself.
  if (started() && !state_->released) pthread_detach(state_->thread);
}

QorDiskCall::QorDiskCall(QorDiskCall&&) noexcept = default;

bool QorDiskCall::started() const { return state_ != nullptr && state_->started; }

bool QorDiskCall::wait(int64_t deadline_ms) {
  if (!started()) return false;
  State* s = state_.get();
  MutexLock l(&s->mu);
  if (!await(s, deadline_ms)) return false;
  l.unlock();
  // A call that answered is over whole, its thread's own storage released
  // (the host layer keeps some per thread), before the caller goes on.
  if (!s->released) pthread_join(s->thread, nullptr);
  s->released = true;
  return true;
}

bool qor_disk_call(const char* path, std::function<void()> work) {
  QorDiskCall call(path, std::move(work));
  return call.wait(qor_disk_deadline());
}

int64_t qor_disk_deadline(void) { return hl_monotonic_ms() + QOR_DISK_ANSWER_MS; }

bool qor_disk_call_outstanding(const char* path) {
  MutexLock l(&outstanding_lock);
  return outstanding().count(path != nullptr ? path : "") != 0;
}
