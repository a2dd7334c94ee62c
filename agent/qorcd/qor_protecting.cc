// The record of the pairs ADD_BACKUP is protecting (qor_protecting.h).
#include "qor_protecting.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "mirapi/log.h"
#include "qor_conf.h"
#include "qor_lock.h"

namespace {

pthread_mutex_t g_protecting_lock = PTHREAD_MUTEX_INITIALIZER;

// A record larger than this is no record of ours.
constexpr size_t kMaxBytes = 1 << 20;

bool holdable(const char* guid, size_t len) {
  if (len == 0 || len > QOR_PROTECTING_GUID_MAX) return false;
  for (size_t i = 0; i < len; i++)
    if (guid[i] <= ' ' || guid[i] > '~') return false;
  return true;
}

bool holdable(const char* guid) {
  return guid != nullptr && holdable(guid, strnlen(guid, QOR_PROTECTING_GUID_MAX + 1));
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

// The entries of the file; false (logged) when it cannot be read whole, a
// line cut short or not of two GUIDs included.  Record lock held.
bool load(const char* path, std::vector<QorPair>* pairs) {
  pairs->clear();
  std::string text;
  if (!read_text(path, &text)) {
    HM_LOG(LOG_ERR, "Failed to read the record of protections being made '%s': %s", path,
           strerror(errno));
    return false;
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    size_t blank = text.find(' ', at);
    if (end == std::string::npos || blank == std::string::npos || blank > end ||
        !holdable(text.data() + at, blank - at) ||
        !holdable(text.data() + blank + 1, end - blank - 1)) {
      HM_LOG(LOG_ERR, "Failed to read the record of protections being made '%s': line %zu",
             path, pairs->size() + 1);
      pairs->clear();
      return false;
    }
    pairs->push_back({text.substr(at, blank - at), text.substr(blank + 1, end - blank - 1)});
    at = end + 1;
  }
  return true;
}

bool save(const char* path, const std::vector<QorPair>& pairs) {
  std::string text;
  for (const QorPair& p : pairs) text += p.local + " " + p.mirror + "\n";
  return qor_save_whole(path, text.data(), text.size());
}

}  // namespace

QorNamed qor_protecting_names(const char* local, const char* mirror, const char* path) {
  if (!holdable(local) || !holdable(mirror)) return QorNamed::kNo;
  std::vector<QorPair> pairs;
  {
    MutexLock l(&g_protecting_lock);
    if (!load(path, &pairs)) return QorNamed::kUnreadable;
  }
  for (const QorPair& p : pairs)
    if (p.local == local && p.mirror == mirror) return QorNamed::kYes;
  return QorNamed::kNo;
}

bool qor_protecting_add(const char* local, const char* mirror, const char* path) {
  if (!holdable(local) || !holdable(mirror)) {
    HM_LOG(LOG_ERR, "Pair (%s -> %s) cannot be recorded as being protected.",
           local != nullptr ? local : "", mirror != nullptr ? mirror : "");
    return false;
  }
  MutexLock l(&g_protecting_lock);
  std::vector<QorPair> pairs;
  // Written over, an unread record would lose what it names.
  if (!load(path, &pairs)) return false;
  for (const QorPair& p : pairs)
    if (p.local == local && p.mirror == mirror) return true;
  pairs.push_back({local, mirror});
  return save(path, pairs);
}

void qor_protecting_drop(const std::vector<QorPair>& drop, const char* path) {
  MutexLock l(&g_protecting_lock);
  std::vector<QorPair> pairs;
  if (!load(path, &pairs)) return;
  auto dropped = [&](const QorPair& p) {
    return std::any_of(drop.begin(), drop.end(), [&](const QorPair& d) {
      return d.local == p.local && (d.mirror.empty() || d.mirror == p.mirror);
    });
  };
  const size_t before = pairs.size();
  pairs.erase(std::remove_if(pairs.begin(), pairs.end(), dropped), pairs.end());
  if (pairs.size() != before && !save(path, pairs))
    HM_LOG(LOG_ERR, "Pairs no longer being protected are still recorded in '%s'.", path);
}

void qor_protecting_clear(const char* path) {
  MutexLock l(&g_protecting_lock);
  if (unlink(path) != 0 && errno != ENOENT)
    HM_LOG(LOG_ERR, "Failed to remove the record of protections being made '%s': %s", path,
           strerror(errno));
}
