// The record of the pairs ADD_BACKUP is protecting (qor_protecting.h).
#include "qor_protecting.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "mirapi/log.h"
#include "qor_conf.h"
#include "qor_lock.h"

namespace {

pthread_mutex_t g_protecting_lock = PTHREAD_MUTEX_INITIALIZER;

// Under the lock: the pairs the commands running in this process hold, and
// the name of the supervisor's run.  Never destroyed: a thread may still
// use them while the process exits.
std::vector<QorPair>& g_held = *new std::vector<QorPair>;
std::string& g_run = *new std::string;

// A record larger than this is no record of ours.
constexpr size_t kMaxBytes = 1 << 20;

constexpr char kMaking[] = "making:";
constexpr char kMade[] = "made:";

bool holdable(const char* text, size_t len) {
  if (len == 0 || len > QOR_PROTECTING_GUID_MAX) return false;
  for (size_t i = 0; i < len; i++)
    if (text[i] <= ' ' || text[i] > '~') return false;
  return true;
}

bool holdable(const char* text) {
  return text != nullptr && holdable(text, strnlen(text, QOR_PROTECTING_GUID_MAX + 1));
}

bool same_pair(const QorPair& a, const QorPair& b) {
  return a.local == b.local && a.mirror == b.mirror;
}

bool held_locked(const QorPair& p) {
  return std::any_of(g_held.begin(), g_held.end(), [&](const QorPair& h) { return same_pair(h, p); });
}

void release_locked(const QorPair& p) {
  auto at = std::find_if(g_held.begin(), g_held.end(), [&](const QorPair& h) { return same_pair(h, p); });
  if (at != g_held.end()) g_held.erase(at);
}

// Sixteen hexadecimal digits no other run is likely to draw.
std::string draw_run() {
  uint64_t n = 0;
  if (getrandom(&n, sizeof(n), 0) != static_cast<ssize_t>(sizeof(n))) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    n = (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
        (static_cast<uint64_t>(getpid()) << 16);
  }
  char text[17];
  snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(n));
  return text;
}

const std::string& run_locked() {
  if (g_run.empty()) g_run = draw_run();
  return g_run;
}

// The file's bytes into *text; false (errno set) when they could not all be
// read.  No file reads as no bytes.
bool read_text(const char* path, std::string* text) {
  text->clear();
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > kMaxBytes) {
      errno = EFBIG;
      ok = false;
      break;
    }
  }
  int err = errno;
  close(fd);
  errno = err;
  return ok;
}

// One line without its end into *e; false when it is none of ours.
//
// A line of two GUIDs is an older qorcd's: a try of it was protecting the
// pair, at a time not written down, and did not write what its protect
// made.  Nothing tells that protection from one made again since by other
// hands, so the line names no protection: no try takes the pair for its
// own by it (the pair is answered as one protected before, and left
// standing), and it goes at the next sweep.
bool parse_line(const char* at, size_t len, QorProtecting* e) {
  const char* end = at + len;
  const char* blank = static_cast<const char*>(memchr(at, ' ', len));
  if (blank == nullptr || !holdable(at, blank - at)) return false;
  const char* mirror = blank + 1;
  const char* blank2 = static_cast<const char*>(memchr(mirror, ' ', end - mirror));
  const char* mirror_end = blank2 != nullptr ? blank2 : end;
  if (!holdable(mirror, mirror_end - mirror)) return false;
  e->pair = {std::string(at, blank), std::string(mirror, mirror_end)};
  e->mark = QorProtecting::Mark::kNone;
  e->id.clear();
  if (blank2 == nullptr) return true;
  const char* mark = blank2 + 1;
  const size_t mark_len = end - mark;
  if (!holdable(mark, mark_len)) return false;
  for (auto [prefix, kind] : {std::pair{kMaking, QorProtecting::Mark::kMaking},
                              std::pair{kMade, QorProtecting::Mark::kMade}}) {
    const size_t n = strlen(prefix);
    if (mark_len > n && strncmp(mark, prefix, n) == 0) {
      e->mark = kind;
      e->id.assign(mark + n, mark_len - n);
      return true;
    }
  }
  return false;
}

// The entries of the file; false (logged) when it cannot be read whole, a
// line cut short or not of ours included.  Record lock held.
bool load(const char* path, std::vector<QorProtecting>* entries) {
  entries->clear();
  std::string text;
  if (!read_text(path, &text)) {
    HM_LOG(LOG_ERR, "Failed to read the record of protections being made '%s': %s", path,
           strerror(errno));
    return false;
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    QorProtecting e;
    if (end == std::string::npos || !parse_line(text.data() + at, end - at, &e)) {
      HM_LOG(LOG_ERR, "Failed to read the record of protections being made '%s': line %zu",
             path, entries->size() + 1);
      entries->clear();
      return false;
    }
    entries->push_back(std::move(e));
    at = end + 1;
  }
  return true;
}

bool save(const char* path, const std::vector<QorProtecting>& entries) {
  std::string text;
  for (const QorProtecting& e : entries) {
    text += e.pair.local + " " + e.pair.mirror;
    if (e.mark == QorProtecting::Mark::kMaking) text += std::string(" ") + kMaking + e.id;
    if (e.mark == QorProtecting::Mark::kMade) text += std::string(" ") + kMade + e.id;
    text += "\n";
  }
  return qor_save_whole(path, text.data(), text.size());
}

std::vector<QorProtecting>::iterator find(std::vector<QorProtecting>* entries, const QorPair& p) {
  return std::find_if(entries->begin(), entries->end(),
                      [&](const QorProtecting& e) { return same_pair(e.pair, p); });
}

void save_or_log(const char* path, const std::vector<QorProtecting>& entries) {
  if (!save(path, entries))
    HM_LOG(LOG_ERR, "The record of protections being made '%s' could not be brought up to date.",
           path);
}

}  // namespace

void qor_protecting_new_run(void) {
  MutexLock l(&g_protecting_lock);
  g_run = draw_run();
}

std::string qor_protecting_run(void) {
  MutexLock l(&g_protecting_lock);
  return run_locked();
}

bool qor_protecting_begin(const char* local, const char* mirror, const std::string& before,
                          const char* path) {
  if (!holdable(local) || !holdable(mirror)) {
    HM_LOG(LOG_ERR, "Pair (%s -> %s) cannot be recorded as being protected.",
           local != nullptr ? local : "", mirror != nullptr ? mirror : "");
    return false;
  }
  const QorPair pair{local, mirror};
  MutexLock l(&g_protecting_lock);
  if (held_locked(pair)) {
    HM_LOG(LOG_ERR, "Pair (%s -> %s) is being protected by another command.", local, mirror);
    return false;
  }
  std::vector<QorProtecting> entries;
  // Written over, an unread record would lose what it names.
  if (!load(path, &entries)) return false;
  // The pair was found unprotected: whatever the record said of it named a
  // protection that is gone.
  auto at = find(&entries, pair);
  if (at != entries.end()) entries.erase(at);
  entries.push_back({pair, QorProtecting::Mark::kMaking,
                     run_locked() + ":" + (holdable(before.c_str()) ? before : "none")});
  if (!save(path, entries)) return false;
  g_held.push_back(pair);
  return true;
}

void qor_protecting_made(const char* local, const char* mirror, const std::string& stamp,
                         const char* path) {
  const QorPair pair{local, mirror};
  MutexLock l(&g_protecting_lock);
  std::vector<QorProtecting> entries;
  if (!load(path, &entries)) return;
  auto at = find(&entries, pair);
  // Gone meanwhile (the disk's DEL_BACKUP, a withdrawal): the protection is
  // being removed, and is no try's to finish.
  if (at == entries.end() || !holdable(stamp.c_str())) return;
  at->mark = QorProtecting::Mark::kMade;
  at->id = stamp;
  save_or_log(path, entries);
}

bool qor_protecting_claim(const char* local, const char* mirror, const std::string& stamp,
                          const char* path) {
  if (!holdable(local) || !holdable(mirror)) return false;
  const QorPair pair{local, mirror};
  MutexLock l(&g_protecting_lock);
  if (held_locked(pair)) return false;
  std::vector<QorProtecting> entries;
  if (!load(path, &entries)) return false;
  auto at = find(&entries, pair);
  if (at == entries.end()) return false;
  if (at->mark == QorProtecting::Mark::kMade && !stamp.empty() && at->id == stamp) {
    g_held.push_back(pair);
    return true;
  }
  // The protection standing is not the one the entry names: that one went.
  entries.erase(at);
  save_or_log(path, entries);
  return false;
}

void qor_protecting_end(const std::vector<QorPair>& owned, const std::vector<QorPair>& kept,
                        const char* path) {
  if (owned.empty()) return;
  MutexLock l(&g_protecting_lock);
  for (const QorPair& p : owned) release_locked(p);
  std::vector<QorProtecting> entries;
  if (!load(path, &entries)) return;
  auto leaves = [&](const QorProtecting& e) {
    auto named = [&](const QorPair& p) { return same_pair(p, e.pair); };
    return std::any_of(owned.begin(), owned.end(), named) &&
           std::none_of(kept.begin(), kept.end(), named);
  };
  const size_t before = entries.size();
  entries.erase(std::remove_if(entries.begin(), entries.end(), leaves), entries.end());
  if (entries.size() != before && !save(path, entries))
    HM_LOG(LOG_ERR, "Pairs no longer being protected are still recorded in '%s'.", path);
}

void qor_protecting_drop(const std::vector<QorPair>& drop, const char* path) {
  MutexLock l(&g_protecting_lock);
  std::vector<QorProtecting> entries;
  if (!load(path, &entries)) return;
  auto dropped = [&](const QorProtecting& e) {
    return std::any_of(drop.begin(), drop.end(), [&](const QorPair& d) {
      return d.local == e.pair.local && (d.mirror.empty() || d.mirror == e.pair.mirror);
    });
  };
  const size_t before = entries.size();
  entries.erase(std::remove_if(entries.begin(), entries.end(), dropped), entries.end());
  if (entries.size() != before && !save(path, entries))
    HM_LOG(LOG_ERR, "Pairs no longer being protected are still recorded in '%s'.", path);
}

void qor_protecting_clear(const char* path) {
  MutexLock l(&g_protecting_lock);
  if (unlink(path) != 0 && errno != ENOENT)
    HM_LOG(LOG_ERR, "Failed to remove the record of protections being made '%s': %s", path,
           strerror(errno));
}

bool qor_protecting_idle(std::vector<QorProtecting>* idle, const char* path) {
  MutexLock l(&g_protecting_lock);
  if (!load(path, idle)) return false;
  idle->erase(std::remove_if(idle->begin(), idle->end(),
                             [](const QorProtecting& e) { return held_locked(e.pair); }),
              idle->end());
  return true;
}

void qor_protecting_settle(const QorProtecting& was, const QorProtecting* to, const char* path) {
  MutexLock l(&g_protecting_lock);
  if (held_locked(was.pair)) return;
  std::vector<QorProtecting> entries;
  if (!load(path, &entries)) return;
  auto at = find(&entries, was.pair);
  if (at == entries.end() || at->mark != was.mark || at->id != was.id) return;
  if (to != nullptr)
    *at = *to;
  else
    entries.erase(at);
  save_or_log(path, entries);
}
