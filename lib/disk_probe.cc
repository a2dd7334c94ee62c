// Bounded reads of a disk: one outstanding read per disk, waited for a few
// seconds at most.
#include "disk_probe.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "host/host.h"
#include "mirapi/log.h"

namespace mirapi {

int g_disk_probe_limit_ms = 3000;

namespace {

// One read of one disk.  Shared by the caller, who may stop waiting, and the
// thread that runs it, which may outlive the caller by minutes.
struct probe {
  std::string dev;
  probe_fn fn;
  bool done = false;
  int rc = 0;
  int64_t began_ms = 0;       // on the host's clock
  int64_t real_began_ms = 0;  // on the machine's own
  bool given_up = false;  // a caller stopped waiting for it
  alignas(16) unsigned char out[kProbeOutMax];  // any record a read writes
};

// The outstanding reads by path, and every probe's done flag, under
// g_probe_lock; no disk is read under it.  One condition for all: a handful
// of disks answer at a time, and each waiter looks at its own probe.
pthread_mutex_t g_probe_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_probe_done = PTHREAD_COND_INITIALIZER;
std::map<std::string, std::shared_ptr<probe>>& outstanding() {
  static auto* m = new std::map<std::string, std::shared_ptr<probe>>();
  return *m;
}

void run(std::shared_ptr<probe> p) {
  int rc = p->fn(p->dev.c_str(), p->out);
  pthread_mutex_lock(&g_probe_lock);
  p->done = true;
  p->rc = rc;
  auto it = outstanding().find(p->dev);
  if (it != outstanding().end() && it->second == p) outstanding().erase(it);
  bool late = p->given_up;
  pthread_cond_broadcast(&g_probe_done);
  pthread_mutex_unlock(&g_probe_lock);
  if (late)
    HM_LOG(LOG_INFO, "%s answered after %lld ms: it is read again from now on", p->dev.c_str(),
           static_cast<long long>(hl_monotonic_ms() - p->began_ms));
}

// The host's monotonic clock ms from now, as a condition wait takes it.
struct timespec monotonic_in(int64_t ms) {
  struct timespec at;
  hl_clock_gettime(CLOCK_MONOTONIC, &at);
  if (ms < 0) ms = 0;
  int64_t ns = at.tv_nsec + (ms % 1000) * 1000000;
  at.tv_sec += static_cast<time_t>(ms / 1000 + ns / 1000000000);
  at.tv_nsec = static_cast<long>(ns % 1000000000);
  return at;
}

// Waits, g_probe_lock held, until p's read is back or the time a disk has
// from that read's start is over on both clocks: whether it came back.
bool await(const probe& p) {
  while (!p.done) {
    const int64_t left =
        std::max(p.began_ms + g_disk_probe_limit_ms - hl_monotonic_ms(),
                 p.real_began_ms + g_disk_probe_limit_ms - hl_machine_monotonic_ms());
    if (left <= 0) break;
    struct timespec at = monotonic_in(left);
    hl_cond_timedwait(&g_probe_done, &g_probe_lock, CLOCK_MONOTONIC, &at);
  }
  return p.done;
}

}  // namespace

int probe_disk(const char* dev, const probe_fn& fn, int* rc, void* out, size_t out_len) {
  auto p = std::make_shared<probe>();
  p->dev = dev;
  p->fn = fn;
  memset(p->out, 0, sizeof(p->out));
  pthread_mutex_lock(&g_probe_lock);
  // A read of the disk in flight for another caller is waited out within
  // its own time, then this one is sent: a healthy disk that two callers
  // ask at once answers both.  A read given up, or not back in its time,
  // means the disk does not answer, and no second read is sent to it.
  for (auto it = outstanding().find(p->dev); it != outstanding().end(); it = outstanding().find(p->dev)) {
    std::shared_ptr<probe> busy = it->second;
    if (!busy->given_up && await(*busy)) continue;
    int64_t since = hl_monotonic_ms() - busy->began_ms;
    pthread_mutex_unlock(&g_probe_lock);
    HM_LOG(LOG_DEBUG, "%s has not answered a read sent %lld ms ago: not read again", dev,
           static_cast<long long>(since));
    return -ETIMEDOUT;
  }
  p->began_ms = hl_monotonic_ms();
  p->real_began_ms = hl_machine_monotonic_ms();
  outstanding()[p->dev] = p;
  pthread_mutex_unlock(&g_probe_lock);
  try {
    std::thread(run, p).detach();
  } catch (const std::system_error&) {
    pthread_mutex_lock(&g_probe_lock);
    outstanding().erase(p->dev);
    pthread_mutex_unlock(&g_probe_lock);
    HM_LOG(LOG_ERR, "%s not read: no thread could be started for the read", dev);
    return -EAGAIN;
  }
  pthread_mutex_lock(&g_probe_lock);
  bool done = await(*p);
  if (!done) p->given_up = true;
  pthread_mutex_unlock(&g_probe_lock);
  if (!done) {
    HM_LOG(LOG_ERR, "%s did not answer within %d ms: taken as not answering until it does", dev,
           g_disk_probe_limit_ms);
    return -ETIMEDOUT;
  }
  *rc = p->rc;
  if (out && out_len) memcpy(out, p->out, out_len < sizeof(p->out) ? out_len : sizeof(p->out));
  return 0;
}

bool probe_outstanding(const char* dev) {
  pthread_mutex_lock(&g_probe_lock);
  bool found = outstanding().count(dev) != 0;
  pthread_mutex_unlock(&g_probe_lock);
  return found;
}

int probe_outstanding_count() {
  pthread_mutex_lock(&g_probe_lock);
  int n = static_cast<int>(outstanding().size());
  pthread_mutex_unlock(&g_probe_lock);
  return n;
}

}  // namespace mirapi
