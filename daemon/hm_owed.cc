/*
 * Keeps, per protection, a marker file in the configuration directory whose existence alone says a
 * full copy is owed, and the matching copy_owed flag on the hmdev. Recording creates and fsyncs
 * the file and syncs its directory, forgetting unlinks it, and loading at start sets copy_owed for
 * each registry entry with a file. A bitmap failure is recorded once per run through
 * bitmap_failed_said, which is cleared again when the record cannot be written so a later status
 * read retries.
 */
#include "hm_owed.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "hm_conf.h"
#include "hm_nl.h"
#include "hm_registry.h"
#include "hm_sys.h"
#include "mirapi/log.h"

namespace {

// Builds "<conf_dir>/hm_<key>.fullcopy"; a truncated path, an empty key or a key holding a slash
// all give -ENAMETOOLONG, so the name stays one file directly in conf_dir.
int record_path(const char* key, char* path, size_t size) {
  int n = snprintf(path, size, "%s/hm_%s.fullcopy", g_hm_paths.conf_dir, key);
  return n > 0 && (size_t)n < size && key[0] && !strchr(key, '/') ? 0 : -ENAMETOOLONG;
}

}  // namespace

int hm_owed_copy_record(const char* key) {
  char path[512];
  int rc = record_path(key, path, sizeof(path));
  if (rc != 0) return rc;
  // No O_TRUNC: nothing is ever written or read, only the file's existence counts.
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -errno;
  // An fsync error takes precedence over a close error; either is returned as -errno.
  int err = fsync(fd) != 0 ? errno : 0;
  if (close(fd) != 0 && !err) err = errno;
  if (err) return -err;
  sync_dir_of(path);
  return 0;
}

int hm_owed_copy_recorded(const char* key) {
  char path[512];
  // A key that cannot form a path is taken as owed, like an unreadable directory.
  if (record_path(key, path, sizeof(path)) != 0) return 1;
  if (access(path, F_OK) == 0) return 1;
  if (errno == ENOENT) return 0;
  HM_LOG(LOG_ERR, "cannot tell whether %s owes a full copy (%s: %s): it is taken as owed", key, path,
         strerror(errno));
  return 1;
}

int hm_owed_copy_forget(const char* key) {
  char path[512];
  int rc = record_path(key, path, sizeof(path));
  if (rc != 0) return rc;
  // A file already gone is success, so forgetting twice returns 0 both times.
  if (unlink(path) != 0) return errno == ENOENT ? 0 : -errno;
  sync_dir_of(path);
  return 0;
}

// Memory is marked first, so the copy stays owed for this run even when the disk write fails.
int hm_owed_copy_owe(struct hmdev* dev) {
  __atomic_store_n(&dev->copy_owed, 1, __ATOMIC_RELAXED);
  return hm_owed_copy_record(dev->uuid);
}

void hm_owed_copy_load(void) {
  struct list_head* pos;
  list_for_each(pos, &hmdev_registry.hmdev_list) {
    struct hmdev* d = list_entry(pos, struct hmdev, list);
    if (!hm_owed_copy_recorded(d->uuid)) continue;
    HM_LOG(LOG_ERR, "hmdev: %s owes a full copy (its bitmap failed before): every chunk is copied once "
           "the mirror is there", d->uuid);
    __atomic_store_n(&d->copy_owed, 1, __ATOMIC_RELAXED);
  }
}

void hm_owed_bitmap_failed(struct hmdev* dev) {
  // Only the first caller since the flag was last clear records and logs; the others return at
  // once.
  if (__atomic_exchange_n(&dev->bitmap_failed_said, 1, __ATOMIC_RELAXED)) return;
  // Owed from now on in memory, whatever the disk says.
  int rc = hm_owed_copy_owe(dev);
  if (rc != 0) {
    HM_LOG(LOG_ERR, "hmdev: %s bitmap failed a page write, and the full copy it owes cannot be written "
           "down: %s", dev->uuid, strerror(-rc));
    // Tried again at the next status read.
    __atomic_store_n(&dev->bitmap_failed_said, 0, __ATOMIC_RELAXED);
    return;
  }
  HM_LOG(LOG_ERR, "hmdev: %s bitmap failed a page write: it no longer names every chunk that differs, "
         "so a full copy is owed (written down) and the protection is not said in sync until it ran",
         dev->uuid);
}

const char* hm_owed_copy_held_by_bitmap(struct hmdev* dev) {
  pthread_mutex_lock(&dev->status_lock);
  int failing = hm_test_bit(dev->status, HM_BITMAP_WRITE_ERR);
  pthread_mutex_unlock(&dev->status_lock);
  if (failing) return "its bitmap failed a page write";
  if (__atomic_load_n(&dev->bitmap_foreign, __ATOMIC_RELAXED))
    return "its bitmap file is no longer the one the kernel module loaded";
  return nullptr;
}
