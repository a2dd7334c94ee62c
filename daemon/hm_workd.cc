#include "hm_workd.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "hm_bitmap.h"
#include "hm_conf.h"
#include "hm_nl.h"
#include "hm_nl_client.h"
#include "hm_owed.h"
#include "hm_registry.h"
#include "hm_settle.h"
#include "hm_sys.h"
#include "mirapi/log.h"

unsigned g_kern_task_retry_us = 1000000;
int g_kern_task_max_attempts = 10;
int g_workd_period_s = 10;
unsigned long g_workd_passes = 0;

namespace {

const char kern_task_name[KERN_TASK_MAX][64] = {"KERN_TASK_NONE", "KERN_TASK_UNPROTECT"};

int kern_task_unprotect_process(struct kern_task* t) { return hm_nl_send_del_protect(t->hmdev); }

void kern_task_unprotect_post(struct kern_task* t) {
  struct hmdev* dev = t->hmdev;
  HM_LOG(LOG_DEBUG, "Unprotect Finished!!Ref: %d", dev->ref);
  // Membership decides, not a status bit the kernel's next status may change:
  // only the task that unlinks the protection drops the list's reference.
  if (hmdev_list_del(dev)) {
    // Gone: a protection made again later starts with a copy of its own.
    hm_owed_copy_forget(dev->uuid);
    hmdev_put(dev);
  }
  hm_set_conf_dirty(1);
}

typedef int (*task_process_fn)(struct kern_task* t);
typedef void (*task_post_fn)(struct kern_task* t);
const task_process_fn task_process[KERN_TASK_MAX] = {nullptr, kern_task_unprotect_process};
const task_post_fn task_post[KERN_TASK_MAX] = {nullptr, kern_task_unprotect_post};

pthread_mutex_t workd_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t workd_cond = PTHREAD_COND_INITIALIZER;

}  // namespace

namespace {
int vol_state(struct hmdev* dev, struct hmvol* v);
}  // namespace

int get_volume_state(struct hmvol* vol) {
  if (!vol) {
    HM_LOG(LOG_ERR, "get_volume_state: Invalid input");
    return -1;
  }
  int state = vol_state(vol->hmdev, vol);
  if (state != HMVOL_DOWN) {
    char name[HM_NAME_LEN], text[HM_NAME_LEN];
    if (hmvol_own_disk_silent(vol, name, text)) return HMVOL_UNKNOWN;
    if (text[0] && strcmp(vol->guid, text) == 0) {
      // A signature under the old name may be a clone's: before the disk is
      // called up again (and added to the module), or while a clone was
      // seen, it must be the only disk that carries it.
      if (vol->id_type != HMVOL_ID_SIGNATURE) return HMVOL_UP;
      // A copy that appears while the primary runs is looked for now, so
      // that a later loss of the primary waits instead of following it.
      if (state == HMVOL_UP && !hmvol_ambiguous(vol))
        return hmvol_alone(vol, name) != 0 ? HMVOL_UP : state;
    } else {
      HM_LOG(LOG_ERR, "guid not match %s - %s", vol->guid, text);
    }
  }
  char before[HM_NAME_LEN];
  hmvol_copy_name(vol, before, sizeof(before));
  size_t n = strlen(before);
  if (n > 0 && before[n - 1] == '?') before[n - 1] = '\0';  // the same path, marked missing
  int rc = update_volume_name(vol);
  // The disk it ran on is gone: lost, and no other disk is taken for it.
  if (rc == 2) return HMVOL_DOWN;
  // Its own disk stopped answering since it was read above.
  if (rc == 3) return HMVOL_UNKNOWN;
  // Which disk it is cannot be told: whatever the module holds stays, and
  // nothing is sent about it.
  if (rc > 0) return vol_state(vol->hmdev, vol);
  if (rc != 0) return HMVOL_DOWN;
  char after[HM_NAME_LEN];
  hmvol_copy_name(vol, after, sizeof(after));
  if (vol->id_type == HMVOL_ID_SIGNATURE && vol_state(vol->hmdev, vol) == HMVOL_UP &&
      strcmp(before, after) != 0) {
    // The running primary's identity is on another path now: the module
    // still holds the disk it opened, which may be another disk.  It lets go
    // of it first; the next pass adds the disk found, and copies it whole.
    HM_LOG(LOG_INFO, "primary %s is found at %s while the module runs on %s: it is added anew", vol->guid,
           after, before);
    return HMVOL_DOWN;
  }
  return hmvol_check_path(vol);
}

void delete_scsi_blk(const char* path) {
  const char* slash = strrchr(path, '/');
  if (!slash) return;
  const char* name = slash + 1;
  char file[300];
  snprintf(file, sizeof(file), "%s/class/block/%s/device/delete", g_hm_paths.sys_dir, name);
  int fd = open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    HM_LOG(LOG_ERR, "Failed to open file %s", file);
    snprintf(file, sizeof(file), "%s/block/%s/device/delete", g_hm_paths.sys_dir, name);
    fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      HM_LOG(LOG_ERR, "Failed to open file %s", file);
      return;
    }
  }
  ssize_t n = write(fd, "1", 1);
  (void)n;
  close(fd);
}

namespace {

// What the pass reads of a volume and what it stores are the fields a
// kernel status writes on other threads.
int vol_state(struct hmdev* dev, struct hmvol* v) {
  pthread_mutex_lock(&dev->status_lock);
  int st = v->state;
  pthread_mutex_unlock(&dev->status_lock);
  return st;
}

void vol_set(struct hmdev* dev, struct hmvol* v, int state, int active) {
  pthread_mutex_lock(&dev->status_lock);
  v->state = state;
  if (active >= 0) v->active = active;
  pthread_mutex_unlock(&dev->status_lock);
}

// A volume's state, or HMVOL_UNKNOWN when the check cannot be trusted: a
// descriptor was wanting while it ran, so a failed open says nothing of the
// disk, and a healthy disk must not be reported faulty for it.
// A disk that did not answer is not judged either (get_volume_state says so).
int checked_state(struct hmvol* v) {
  unsigned seen = hm_fd_shortage_count();
  bool short_now = hm_fd_short();
  int st = short_now ? HMVOL_UNKNOWN : get_volume_state(v);
  if (st == HMVOL_UP || (st == HMVOL_UNKNOWN && !short_now)) return st;
  if (st == HMVOL_UNKNOWN || hm_fd_shortage_count() != seen || hm_fd_short()) {
    HM_LOG(LOG_ERR, "volume %s not judged: no descriptor was left to check it", v->guid);
    return HMVOL_UNKNOWN;
  }
  return st;
}

// The pass reads disks for seconds between its look at a protection and
// what it sends; a cancel may have stopped and unlinked it meanwhile.  Called
// with cmd_lock held, which a cancel holds from its Stop to its unlink.
int stopped_now(struct hmdev* dev) {
  pthread_mutex_lock(&dev->status_lock);
  int stopped = hmdev_stopped(dev);
  pthread_mutex_unlock(&dev->status_lock);
  return stopped;
}

int still_running(struct hmdev* dev) {
  int stopped = stopped_now(dev);
  // A cancel whose Stop is not answered yet leaves it listed, not running.
  if (hmdev_linked(dev) && !stopped && !hm_nl_unsettled(dev)) return 1;
  HM_LOG(LOG_INFO, "hmdev: %s was cancelled meanwhile: not handed to the kernel again", dev->uuid);
  return 0;
}

// A primary whose signature is on two disks waits, even while the module
// still holds the disk it opened before: an Add would name it by a path that
// no longer says which disk it is.
int primary_known(struct hmdev* dev) {
  if (!hmvol_ambiguous(dev->primary)) return 1;
  HM_LOG(LOG_DEBUG, "hmdev: %s waits: its primary's signature is on two disks", dev->uuid);
  return 0;
}

// The record of a copy that was started: once it is gone nothing more is
// owed.  Until then a daemon started anew finds it and starts the copy once
// more, which costs a copy and loses nothing.
void forget_started_copy(struct hmdev* dev) {
  if (!__atomic_load_n(&dev->owed_record_left, __ATOMIC_RELAXED)) return;
  int rc = hm_owed_copy_forget(dev->uuid);
  if (rc != 0) {
    if (__atomic_exchange_n(&dev->owed_record_left, 2, __ATOMIC_RELAXED) != 2)
      HM_LOG(LOG_ERR, "hmdev: %s the record of its full copy cannot be removed: %s; the copy runs, its "
             "removal is tried again at each pass", dev->uuid, strerror(-rc));
    return;
  }
  __atomic_store_n(&dev->owed_record_left, 0, __ATOMIC_RELAXED);
  // A bitmap that failed since owes a copy of its own, whose record may
  // just have been removed with the old one's.
  if (__atomic_load_n(&dev->copy_owed, __ATOMIC_RELAXED)) hm_owed_copy_record(dev->uuid);
}

// The primary is back after the module had it out: what was written to it
// meanwhile may have passed unhooked, and the bitmap knows nothing of it, so
// every chunk is copied.  The same for a bitmap that failed (hm_owed.h).
void copy_if_owed(struct hmdev* dev) {
  if (!__atomic_load_n(&dev->copy_owed, __ATOMIC_RELAXED)) {
    forget_started_copy(dev);
    return;
  }
  // Without a mirror to copy onto it stays owed, for the Add that brings the
  // mirror back.  Nor while the module's bitmap failed a page write (the
  // Initialize would fail, and be sent again at every pass; the module's
  // counters still know what differs while it runs) or is a file that lost
  // its name: the copy waits for the module's next load.
  if (!dev->mirror || vol_state(dev, dev->mirror) != HMVOL_UP || hm_owed_copy_held_by_bitmap(dev))
    return;
  HM_LOG(LOG_INFO, "hmdev: %s owes a full copy (its primary was out, or its bitmap failed): every chunk is copied", dev->uuid);
  if (hm_nl_send_initialize(dev) != 0) return;
  // Every bit is on disk now, and the file asks for the copy itself: it is
  // not started again (each Initialize marks every chunk anew), whether or
  // not its record can be removed at once.
  __atomic_store_n(&dev->copy_owed, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&dev->owed_record_left, 1, __ATOMIC_RELAXED);
  forget_started_copy(dev);
}

// Whether an Add went out and the module took it.
int pass_set_protect(struct hmdev* dev) {
  pthread_mutex_lock(&dev->cmd_lock);
  int added = primary_known(dev) && still_running(dev) && hm_nl_set_protect(dev) == 0;
  if (added) copy_if_owed(dev);
  pthread_mutex_unlock(&dev->cmd_lock);
  return added;
}

// The primary may also be back in the module by another's Add (volreadd on
// a disk's return), which the pass never sends: the copy it is owed starts
// as soon as the module has it in sync.
void pass_copy_owed(struct hmdev* dev) {
  pthread_mutex_lock(&dev->cmd_lock);
  if (primary_known(dev) && still_running(dev)) copy_if_owed(dev);
  pthread_mutex_unlock(&dev->cmd_lock);
}

// The module answers that it holds no such protection, although it held it
// and nothing of this daemon stopped it: it dropped it, and every write
// since reached the primary alone, never counted.  The bitmap file is made
// anew before the module is told, so that a crash in between cannot bring
// the protection back as in sync either; then it is added and copied whole.
void pass_readd_dropped(struct hmdev* dev) {
  pthread_mutex_lock(&dev->cmd_lock);
  pthread_mutex_lock(&dev->status_lock);
  int seen = dev->seen;
  pthread_mutex_unlock(&dev->status_lock);
  if (seen && primary_known(dev) && still_running(dev) && vol_state(dev, dev->primary) == HMVOL_UP) {
    HM_LOG(LOG_ERR, "hmdev %s is in the files but the module no longer holds it: its bitmap file is made "
           "anew, and it is added again and copied whole", dev->uuid);
    int rc = hmdev_bitmap_init(dev);
    if (rc != 0) {
      HM_LOG(LOG_ERR, "hmdev %s: bitmap file cannot be made again: %d; not added", dev->uuid, rc);
    } else {
      __atomic_store_n(&dev->copy_owed, 1, __ATOMIC_RELAXED);
      if (hm_nl_set_protect(dev) == 0) copy_if_owed(dev);
    }
  }
  pthread_mutex_unlock(&dev->cmd_lock);
}

// Whether what the module holds of the protection is known, acting on a
// late answer that came.  A cancel that holds cmd_lock is acting on it
// (its Stop may wait 30 s): the pass leaves it to the next pass instead of
// waiting behind it.
int pass_settle(struct hmdev* dev) {
  if (pthread_mutex_trylock(&dev->cmd_lock) != 0) return 0;
  int known = hmdev_settle(dev, 0);
  pthread_mutex_unlock(&dev->cmd_lock);
  return known;
}

void pass_bitmap_check(struct hmdev* dev) {
  pthread_mutex_lock(&dev->cmd_lock);
  if (primary_known(dev) && still_running(dev)) hmdev_bitmap_check(dev);
  pthread_mutex_unlock(&dev->cmd_lock);
}

}  // namespace

// Whether the disk at path is the mirror: a storage LUN whose GUID, asked of
// the disk itself (its path may be down), is the mirror's.
static int is_the_mirror(const struct hmvol* m, const char* path) {
  char guid[HM_NAME_LEN] = {0};
  return m->id_type == HMVOL_ID_GUID && g_disk_ops.is_zel_lun(path) == 1 &&
         g_disk_ops.scsi_guid(path, guid, sizeof(guid)) == 0 && strcmp(guid, m->guid) == 0;
}

void check_hmdev(struct hmdev* dev) {
  int pnew = 0, pold = 0, added = 0;
  if (dev->primary) {
    struct hmvol* p = dev->primary;
    int old = vol_state(dev, p);
    pold = old;
    pnew = checked_state(p);
    HM_LOG(LOG_DEBUG, "hmd pri:%d - %d", pnew, old);
    if (pnew >= 1 && pnew != old) {
      HM_LOG(LOG_INFO, "primary '%s': %d => %d (1-DOWN; 2-UP)", p->guid, old, pnew);
      vol_set(dev, p, pnew, pnew == HMVOL_DOWN ? 0 : -1);
      if (pnew == HMVOL_DOWN) {
        char name[HM_NAME_LEN];
        hmvol_copy_name(p, name, sizeof(name));
        HM_LOG(LOG_INFO, "primary '%s(%s)' offline!", name, p->guid);
        hm_nl_update_hmdev(dev, 0);
      } else if (pnew == HMVOL_UP) {
        added = pass_set_protect(dev);
      }
    }
  }
  if (dev->mirror) {
    struct hmvol* m = dev->mirror;
    int old = vol_state(dev, m);
    int mnew = checked_state(m);
    HM_LOG(LOG_DEBUG, "hmd mirr:%d - %d", mnew, old);
    if (mnew >= 1 && mnew != old) {
      HM_LOG(LOG_INFO, "mirror '%s': %d => %d (1-DOWN; 2-UP)", m->guid, old, mnew);
      if (mnew == HMVOL_DOWN) {
        vol_set(dev, m, mnew, 0);
        char name[HM_NAME_LEN];
        hmvol_copy_name(m, name, sizeof(name));
        HM_LOG(LOG_INFO, "mirror '%s(%s)' offline!", name, m->guid);
        hm_nl_update_hmdev(dev, 1);
      } else if (mnew == HMVOL_UP) {
        vol_set(dev, m, mnew, 1);
        if (pnew == HMVOL_UP) added |= pass_set_protect(dev);
      } else {
        vol_set(dev, m, mnew, -1);
      }
    }
    if (strstr(g_auto_del_faulty_mirror_disk, "yes") && old == HMVOL_DOWN && mnew == HMVOL_DOWN) {
      // A DOWN mirror always carries the "?" mark by now; its device file is
      // the name without it.
      char name[HM_NAME_LEN];
      hmvol_copy_name(m, name, sizeof(name));
      size_t n = strlen(name);
      if (n > 0 && name[n - 1] == '?') name[n - 1] = '\0';
      if (g_disk_ops.file_exists(name)) {
        char text[HM_NAME_LEN] = {0};
        if (g_disk_ops.guid_by_name(name, text) == 0) {
          HM_LOG(LOG_DEBUG, "mirror device %s is DOWN in both of kernel and daemon, but still can get uuid.",
                 name);
        } else if (!is_the_mirror(m, name)) {
          // The old name may be another disk's by now, or a disk that
          // cannot tell which it is: only the mirror itself is deleted.
          HM_LOG(LOG_INFO, "mirror device %s is DOWN in both of kernel and daemon, but it is not %s: left alone",
                 name, m->guid);
        } else {
          HM_LOG(LOG_INFO,
                 "mirror device %s is DOWN in both of kernel and daemon, and failed to get uuid, "
                 "delete it from sys",
                 name);
          delete_scsi_blk(name);
        }
      }
    }
  }
  // The module has had the primary in sync since the pass began, added by
  // another (volreadd): a copy it is owed starts now.
  if (!added && pold == HMVOL_UP && pnew == HMVOL_UP) pass_copy_owed(dev);
}

struct kern_task* create_task(uint32_t type, uint32_t kind, struct hmdev* dev) {
  struct kern_task* t = static_cast<struct kern_task*>(calloc(1, sizeof(*t)));
  if (!t) {
    HM_LOG(LOG_ERR, "out of memory");
    return nullptr;
  }
  t->type = type;
  t->kind = kind;
  t->hmdev = hmdev_get(dev);
  return t;
}

void free_task(struct kern_task* t) {
  pthread_mutex_lock(&hmdev_registry.list_lock);
  t->hmdev->task_pending = 0;
  pthread_mutex_unlock(&hmdev_registry.list_lock);
  hmdev_put(t->hmdev);
  free(t);
}

void queue_task(struct kern_task* t) {
  if (t->type != KERN_TASK_TYPE) {
    HM_LOG(LOG_ERR, "receive unknow task type");
    return;
  }
  t->work.step = kern_task_process;
  queue_work(kernel, &t->work);
}

void kern_task_process(struct hm_work* w) {
  struct kern_task* t = list_entry(w, struct kern_task, work);
  const char* name = t->kind < KERN_TASK_MAX ? kern_task_name[t->kind] : "?";
  HM_LOG(LOG_DEBUG, "process kern task: %s", name);
  int rc = (t->kind < KERN_TASK_MAX && task_process[t->kind]) ? task_process[t->kind](t) : 0;
  if (rc < 0) {
    HM_LOG(LOG_ERR, "process kern task: %s failed: %d", name, rc);
    if (++t->attempts < g_kern_task_max_attempts) {
      // A short pause keeps a kernel that keeps refusing from being asked
      // in a tight loop.
      usleep(g_kern_task_retry_us);
      queue_work(kernel, &t->work);
      return;
    }
    HM_LOG(LOG_ERR, "process kern task: %s dropped after %d attempts", name, t->attempts);
    free_task(t);
    return;
  }
  if (t->kind < KERN_TASK_MAX && task_post[t->kind]) task_post[t->kind](t);
  free_task(t);
  write_hmdevs_to_conf();
}

// Queues the removal of a stopped protection unless one is already queued.
static int queue_unprotect(struct hmdev* dev) {
  pthread_mutex_lock(&hmdev_registry.list_lock);
  int pending = dev->task_pending;
  dev->task_pending = 1;
  pthread_mutex_unlock(&hmdev_registry.list_lock);
  if (pending) return 0;
  struct kern_task* t = create_task(KERN_TASK_TYPE, KERN_TASK_UNPROTECT, dev);
  if (!t) {
    pthread_mutex_lock(&hmdev_registry.list_lock);
    dev->task_pending = 0;
    pthread_mutex_unlock(&hmdev_registry.list_lock);
    return -1;
  }
  queue_task(t);
  return 0;
}

void hm_workd_pass(void) {
  // Every protection's re-find and clone check is a search of every disk:
  // one walk serves the whole pass, which would otherwise read protections x
  // disks identities and outlast its period on a large host.
  struct hm_disk_snapshot* disks = hm_disk_snapshot_begin();
  struct hmdev* dev = hmdev_next(nullptr);
  while (dev) {
    // A request the module has not answered may still be carried out: until
    // its answer is known nothing more is sent for the protection.
    int known = pass_settle(dev);
    if (!known) HM_LOG(LOG_DEBUG, "hmdev: %s waits for the module's answer or a cancel", dev->uuid);
    // A stopped protection is on its way out: it is never handed to the
    // kernel again, however its disks look now.
    int st = known ? hm_nl_get_status(dev) : -1;
    if (st == -HM_NL_RET_ENOENT && !stopped_now(dev)) pass_readd_dropped(dev);
    if (st == 0 && !stopped_now(dev)) pass_bitmap_check(dev);
    if (known && !stopped_now(dev)) check_hmdev(dev);
    if (stopped_now(dev)) {
      HM_LOG(LOG_DEBUG, "hmdev: %s create unprotect task", dev->uuid);
      if (queue_unprotect(dev) == 0) {
        hmdev_put(dev);
        break;
      }
    }
    struct hmdev* next = hmdev_next(dev);
    hmdev_put(dev);
    dev = next;
  }
  hm_disk_snapshot_end(disks);
  // A restore of the guard that did not reach the module after the last
  // mark is sent again.
  hm_nl_forbid_mirror_all_owed();
  write_hmdevs_to_conf();
}

void* hm_workd(void*) {
  for (;;) {
    hm_workd_pass();
    HM_LOG(LOG_DEBUG, "status pass %lu done", ++g_workd_passes);
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct timespec until = {now.tv_sec + g_workd_period_s, now.tv_usec * 1000L};
    pthread_mutex_lock(&workd_lock);
    while (pthread_cond_timedwait(&workd_cond, &workd_lock, &until) != ETIMEDOUT) {
    }
    pthread_mutex_unlock(&workd_lock);
  }
  return nullptr;
}
