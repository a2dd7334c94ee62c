#include "hm_registry.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "hm_disk_view.h"
#include "hm_nl.h"
#include "hm_sys.h"
#include "mirapi/disk_id.h"
#include "mirapi/log.h"
#include "mirapi/scsi.h"

hmdev_registry_t hmdev_registry = {
    {&hmdev_registry.hmdev_list, &hmdev_registry.hmdev_list},
    PTHREAD_MUTEX_INITIALIZER,
    PTHREAD_MUTEX_INITIALIZER,
    0,
    0,
    0,
    {0}};

pthread_mutex_t g_name_lock = PTHREAD_MUTEX_INITIALIZER;

int hm_strlcpy(char* dst, const char* src, size_t size) {
  if (size == 0) return -1;
  size_t n = strnlen(src, size);
  if (n >= size) {
    memcpy(dst, src, size - 1);
    dst[size - 1] = '\0';
    return -1;
  }
  memcpy(dst, src, n + 1);
  return 0;
}

// The index table is touched by creation (workers, start-up) and destruction
// (any thread that drops the last reference).
static pthread_mutex_t index_lock = PTHREAD_MUTEX_INITIALIZER;

// The locks are set up statically, once, before any thread that takes them
// exists; a reset under them waits for whoever holds one rather than set up
// a held lock again.
void hmdev_registry_init(void) {
  pthread_mutex_lock(&hmdev_registry.list_lock);
  INIT_LIST_HEAD(&hmdev_registry.hmdev_list);
  pthread_mutex_unlock(&hmdev_registry.list_lock);
  pthread_mutex_lock(&hmdev_registry.conf_lock);
  hmdev_registry.conf_dirty = 0;
  hmdev_registry.conf_update_boot = 0;
  hmdev_registry.conf_not_whole = 0;
  pthread_mutex_unlock(&hmdev_registry.conf_lock);
  pthread_mutex_lock(&index_lock);
  memset(hmdev_registry.hmdev_index_table, 0, sizeof(hmdev_registry.hmdev_index_table));
  pthread_mutex_unlock(&index_lock);
}

int hmdev_index_get(void) {
  pthread_mutex_lock(&index_lock);
  for (int i = 0; i < HM_INDEX_SLOTS; i++) {
    if (!hmdev_registry.hmdev_index_table[i]) {
      hmdev_registry.hmdev_index_table[i] = 1;
      pthread_mutex_unlock(&index_lock);
      return i;
    }
  }
  pthread_mutex_unlock(&index_lock);
  syslog(LOG_ERR, "%s: no index left\n", "hmdev_index_get");
  return -1;
}

void hmdev_index_put(int index) {
  if (index < 0 || index >= HM_INDEX_SLOTS) return;
  pthread_mutex_lock(&index_lock);
  hmdev_registry.hmdev_index_table[index] = 0;
  pthread_mutex_unlock(&index_lock);
}

void hm_set_conf_dirty(int update_boot) {
  pthread_mutex_lock(&hmdev_registry.conf_lock);
  hmdev_registry.conf_dirty = 1;
  if (update_boot) hmdev_registry.conf_update_boot = 1;
  pthread_mutex_unlock(&hmdev_registry.conf_lock);
}

void hmdev_init(struct hmdev* dev) {
  memset(dev, 0, sizeof(*dev));
  INIT_LIST_HEAD(&dev->list);
  pthread_mutex_init(&dev->ref_lock, nullptr);
  pthread_mutex_init(&dev->status_lock, nullptr);
  pthread_mutex_init(&dev->cmd_lock, nullptr);
  dev->ref = 1;
  dev->index = hmdev_index_get();
}

void hmvol_init(struct hmvol* vol) { memset(vol, 0, sizeof(*vol)); }

void hmvol_copy_name(const struct hmvol* vol, char* out, size_t size) {
  pthread_mutex_lock(&g_name_lock);
  hm_strlcpy(out, vol->name, size);
  pthread_mutex_unlock(&g_name_lock);
}

void hmvol_set_name(struct hmvol* vol, const char* name) {
  pthread_mutex_lock(&g_name_lock);
  hm_strlcpy(vol->name, name, sizeof(vol->name));
  pthread_mutex_unlock(&g_name_lock);
}

void hmvol_mark_missing(struct hmvol* vol) {
  pthread_mutex_lock(&g_name_lock);
  size_t n = strnlen(vol->name, sizeof(vol->name) - 1);
  if (n == 0 || vol->name[n - 1] != '?') {
    // A name that fills its field gives up its last character for the mark.
    if (n >= sizeof(vol->name) - 1) n = sizeof(vol->name) - 2;
    vol->name[n] = '?';
    vol->name[n + 1] = '\0';
  }
  pthread_mutex_unlock(&g_name_lock);
}

struct hmvol* hm_volume_create(const char* name, int major, int id_type, const void* id) {
  if (!name || strnlen(name, HM_DEV_PATH_MAX + 1) > HM_DEV_PATH_MAX) {
    HM_LOG(LOG_ERR, "device path too long or missing");
    return nullptr;
  }
  struct hmvol* vol = static_cast<struct hmvol*>(calloc(1, sizeof(*vol)));
  if (!vol) return nullptr;
  hm_strlcpy(vol->name, name, sizeof(vol->name));
  vol->major = major;
  if (g_disk_ops.size_scsi(name, &vol->size) != 0) {
    HM_LOG(LOG_ERR, "Failed to get size of [%s] via SCSI command.", name);
    HM_LOG(LOG_INFO, "Try to get size of [%s] via sysfs.", name);
    if (g_disk_ops.size_sysfs(name, &vol->size) != 0) {
      HM_LOG(LOG_ERR, "Still cannot get size of [%s] via sysfs.", name);
      free(vol);
      return nullptr;
    }
  }
  if (id_type == HMVOL_ID_SIGNATURE) {
    memcpy(&vol->vid, id, sizeof(vol->vid));
    guid_to_string(&vol->vid.san_volume_id.vol_guid, vol->guid, sizeof(vol->guid));
  } else {
    hm_strlcpy(vol->guid, static_cast<const char*>(id), sizeof(vol->guid));
  }
  vol->id_type = id_type;
  vol->active = 1;
  vol->is_disk = 1;
  return vol;
}

struct hmdev* hmdev_create(struct hmvol* primary) {
  struct hmdev* dev = static_cast<struct hmdev*>(malloc(sizeof(*dev)));
  if (!dev) return nullptr;
  hmdev_init(dev);
  dev->primary = primary;
  dev->nr_vol = 1;
  memcpy(dev->uuid, primary->guid, sizeof(dev->uuid));
  dev->sector_max = (primary->size + 511) >> 9;
  return dev;
}

struct hmdev* hmdev_get(struct hmdev* dev) {
  if (!dev) return nullptr;
  pthread_mutex_lock(&dev->ref_lock);
  HM_LOG(LOG_DEBUG, "uuid: %s ref: %d", dev->uuid, dev->ref);
  dev->ref++;
  pthread_mutex_unlock(&dev->ref_lock);
  return dev;
}

void hmdev_put(struct hmdev* dev) {
  if (!dev) return;
  pthread_mutex_lock(&dev->ref_lock);
  HM_LOG(LOG_DEBUG, "uuid: %s ref: %d", dev->uuid, dev->ref);
  int left = --dev->ref;
  pthread_mutex_unlock(&dev->ref_lock);
  if (left == 0) {
    HM_LOG(LOG_DEBUG, "hmdev: %s destroy", dev->primary ? dev->primary->name : "");
    hmdev_destroy(dev);
  }
}

void hmdev_destroy(struct hmdev* dev) {
  HM_LOG(LOG_DEBUG, "hmdev: %s Over", dev->uuid);
  if (dev->bitmap_fd > 0) {
    close(dev->bitmap_fd);
    dev->bitmap_fd = -1;
  }
  free(dev->primary);
  free(dev->mirror);
  hmdev_index_put(dev->index);
  pthread_mutex_destroy(&dev->ref_lock);
  pthread_mutex_destroy(&dev->status_lock);
  free(dev);
}

void hmdev_list_add(struct hmdev* dev) {
  pthread_mutex_lock(&hmdev_registry.list_lock);
  list_add_tail(&dev->list, &hmdev_registry.hmdev_list);
  dev->linked = 1;
  pthread_mutex_unlock(&hmdev_registry.list_lock);
}

int hmdev_list_del(struct hmdev* dev) {
  int unlinked = 0;
  pthread_mutex_lock(&hmdev_registry.list_lock);
  if (dev->linked) {
    list_del(&dev->list);
    dev->linked = 0;
    unlinked = 1;
  }
  pthread_mutex_unlock(&hmdev_registry.list_lock);
  return unlinked;
}

struct hmdev* hmdev_next(struct hmdev* prev) {
  struct hmdev* next = nullptr;
  pthread_mutex_lock(&hmdev_registry.list_lock);
  struct list_head* head = &hmdev_registry.hmdev_list;
  struct list_head* pos;
  if (!prev) {
    pos = head->next;
  } else if (prev->linked) {
    pos = prev->list.next;
  } else {
    // prev left the list while we worked on it: start over from the front
    // would repeat entries, so the walk ends here.
    pos = head;
  }
  if (pos != head) next = hmdev_get(list_entry(pos, struct hmdev, list));
  pthread_mutex_unlock(&hmdev_registry.list_lock);
  return next;
}

template <typename Match>
static struct hmdev* find_first(Match match) {
  struct hmdev* found = nullptr;
  pthread_mutex_lock(&hmdev_registry.list_lock);
  struct list_head* pos;
  list_for_each(pos, &hmdev_registry.hmdev_list) {
    struct hmdev* dev = list_entry(pos, struct hmdev, list);
    if (match(dev)) {
      found = hmdev_get(dev);
      break;
    }
  }
  pthread_mutex_unlock(&hmdev_registry.list_lock);
  return found;
}

struct hmdev* hmdev_find_by_index(int index) {
  return find_first([index](struct hmdev* d) { return d->index == index; });
}

static int vol_has_vid(const struct hmvol* v, const volume_id_t* vid) {
  return v && v->id_type == HMVOL_ID_SIGNATURE && memcmp(&v->vid, vid, sizeof(*vid)) == 0;
}

struct hmdev* hmdev_find_by_vid(const volume_id_t* vid) {
  return find_first([vid](struct hmdev* d) {
    return vol_has_vid(d->primary, vid) || vol_has_vid(d->mirror, vid);
  });
}

struct hmdev* hmdev_find_by_guid(const char* guid) {
  return find_first([guid](struct hmdev* d) {
    return (d->primary && strcmp(d->primary->guid, guid) == 0) ||
           (d->mirror && strcmp(d->mirror->guid, guid) == 0);
  });
}

int hmdev_stopped(struct hmdev* dev) { return hm_test_bit(dev->status, HM_DEV_STOPPED); }

int hmdev_linked(struct hmdev* dev) {
  pthread_mutex_lock(&hmdev_registry.list_lock);
  int linked = dev->linked;
  pthread_mutex_unlock(&hmdev_registry.list_lock);
  return linked;
}

int primary_in_use(const volume_id_t* vid) {
  struct hmdev* d = find_first([vid](struct hmdev* d) {
    return vol_has_vid(d->primary, vid) || vol_has_vid(d->mirror, vid);
  });
  if (!d) return 0;
  hmdev_put(d);
  return 1;
}

static int vol_guid_prefix(const struct hmvol* v, const char* guid, size_t n) {
  return v && v->id_type == HMVOL_ID_GUID && strncmp(v->guid, guid, n) == 0;
}

int mirror_in_use(const char* guid) {
  size_t n = strlen(guid);
  struct hmdev* d = find_first([guid, n](struct hmdev* d) {
    return vol_guid_prefix(d->primary, guid, n) || vol_guid_prefix(d->mirror, guid, n);
  });
  if (!d) return 0;
  hmdev_put(d);
  return 1;
}

int hmvol_check_path(struct hmvol* vol) {
  char name[HM_NAME_LEN];
  hmvol_copy_name(vol, name, sizeof(name));
  int state = g_disk_ops.check_path(name);
  return state == HM_DISK_NOT_ANSWERING ? HM_PATH_DOWN : state;
}

namespace {

struct refind {
  const char* guid;
  int unique;               // count every carrier, to refuse a shared one
  int count;
  char found[HM_NAME_LEN];  // the first matching path
  char other[HM_NAME_LEN];  // a second one, when unique is set
};

// A disk matches when its identity text is the volume's GUID, whole: 1 once
// enough carriers are counted for the question asked.
int refind_take(struct refind* r, const char* path, const char* text) {
  if (strcmp(text, r->guid) != 0) return 0;
  hm_strlcpy(r->count == 0 ? r->found : r->other, path, HM_NAME_LEN);
  r->count++;
  return !r->unique || r->count == 2;
}

// What it reads is kept in the requests' view of the disks.
int refind_visit_path(const char* path, void* arg) {
  struct refind* r = static_cast<struct refind*>(arg);
  if (strlen(path) > HM_DEV_PATH_MAX) return 0;
  char text[HM_NAME_LEN] = {0};
  uint64_t stamp = hm_disk_view_stamp();
  int rc = g_disk_ops.guid_by_name(path, text);
  hm_disk_view_keep(path, rc == 0 ? text : "", stamp);
  return rc == 0 ? refind_take(r, path, text) : 0;
}

// Entries of "/dev/cciss", for disks sysfs does not list: 1 with the path.
int cciss_path(const char* name, char* path) {
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  if (strchr(name, 'p') || strchr(name, 'P')) return 0;
  return snprintf(path, HM_NAME_LEN, "/dev/cciss/%s", name) < HM_NAME_LEN;
}

int refind_visit_cciss(const char* name, void* arg) {
  char path[HM_NAME_LEN];
  return cciss_path(name, path) ? refind_visit_path(path, arg) : 0;
}

}  // namespace

// What one walk of the disks read: each disk's path and identity text (empty
// when it could not be read), in walk order.
struct hm_disk_snapshot {
  typedef hm_disk_seen seen;
  // A list is kept only when its walk met no descriptor shortage: a disk it
  // could not open was not counted, and the next re-find walks again.
  bool disks_kept = false;
  std::vector<seen> disks;
  bool cciss_kept = false;
  int cciss_rc = 0;
  std::vector<seen> cciss;
};

namespace {

// The thread's open snapshot: a request's re-find on another thread walks
// the disks itself.
thread_local struct hm_disk_snapshot* t_snapshot = nullptr;

// A disk whose path is too long to be a volume's name is kept without an
// identity: it is a whole disk all the same.
int snapshot_visit_path(const char* path, void* arg) {
  auto* list = static_cast<std::vector<hm_disk_snapshot::seen>*>(arg);
  char text[HM_NAME_LEN] = {0};
  if (strlen(path) > HM_DEV_PATH_MAX || g_disk_ops.guid_by_name(path, text) != 0) text[0] = '\0';
  list->push_back({path, text});
  return 0;
}

int snapshot_visit_cciss(const char* name, void* arg) {
  char path[HM_NAME_LEN];
  return cciss_path(name, path) ? snapshot_visit_path(path, arg) : 0;
}

void snapshot_match(const std::vector<hm_disk_snapshot::seen>& list, struct refind* r) {
  for (const auto& d : list)
    if (refind_take(r, d.path.c_str(), d.text.c_str())) return;
}

// The carriers a kept list named still carry the identity: a disk may have
// been signed anew since the walk, and what is taken for the volume, or
// pins it, is read now.
int snapshot_still_carried(const struct refind* r) {
  for (int i = 0; i < r->count && i < 2; i++) {
    const char* path = i == 0 ? r->found : r->other;
    char text[HM_NAME_LEN] = {0};
    if (g_disk_ops.guid_by_name(path, text) != 0 || strcmp(text, r->guid) != 0) return 0;
  }
  return 1;
}

int find_in_snapshot(struct hm_disk_snapshot* s, struct refind* r) {
  for (;;) {
    r->count = 0;
    r->found[0] = r->other[0] = '\0';
    // Whether the list the carriers were found in was read by this call.
    int walked = !s->disks_kept;
    if (walked) {
      s->disks.clear();
      unsigned seen = hm_fd_shortage_count();
      // What the walk reads is the requests' view of the disks too.
      uint64_t stamp = hm_disk_view_stamp();
      std::string listing;
      int listed = g_disk_ops.block_listing(&listing);
      int rc = g_disk_ops.for_each_disk(snapshot_visit_path, &s->disks);
      if (rc < 0) return rc;
      s->disks_kept = hm_fd_shortage_count() == seen;
      if (s->disks_kept && listed == 0) hm_disk_view_publish(listing, stamp, s->disks);
    }
    snapshot_match(s->disks, r);
    if (r->count == 0) {
      walked = !s->cciss_kept;
      if (walked) {
        s->cciss.clear();
        unsigned seen = hm_fd_shortage_count();
        s->cciss_rc = g_disk_ops.for_each_cciss(snapshot_visit_cciss, &s->cciss);
        s->cciss_kept = hm_fd_shortage_count() == seen;
      }
      if (s->cciss_rc < 0)
        HM_LOG(LOG_DEBUG, "No HP Smart Array disks\n");
      else
        snapshot_match(s->cciss, r);
    }
    if (walked || snapshot_still_carried(r)) return r->count;
    // A carrier changed since the walk: the search is made again, whole.
    s->disks_kept = s->cciss_kept = false;
  }
}

}  // namespace

struct hm_disk_snapshot* hm_disk_snapshot_begin(void) {
  struct hm_disk_snapshot* s = new (std::nothrow) hm_disk_snapshot;
  // Without one, or inside another's, each re-find walks for itself.
  if (s && !t_snapshot) t_snapshot = s;
  return s;
}

void hm_disk_snapshot_end(struct hm_disk_snapshot* s) {
  if (!s) return;
  if (t_snapshot == s) t_snapshot = nullptr;
  delete s;
}

int hm_find_disks(const char* guid, int id_type, char* found, char* other) {
  // An empty stored GUID would match any disk, so it matches none.
  if (!guid || !guid[0]) return 0;
  struct refind r = {guid, id_type == HMVOL_ID_SIGNATURE, 0, {0}, {0}};
  if (t_snapshot) {
    int rc = find_in_snapshot(t_snapshot, &r);
    if (rc < 0) return rc;
  } else {
    int rc = g_disk_ops.for_each_disk(refind_visit_path, &r);
    if (rc < 0) return rc;
    if (r.count == 0 && g_disk_ops.for_each_cciss(refind_visit_cciss, &r) < 0)
      HM_LOG(LOG_DEBUG, "No HP Smart Array disks\n");
  }
  if (found) hm_strlcpy(found, r.found, HM_NAME_LEN);
  if (other) hm_strlcpy(other, r.other, HM_NAME_LEN);
  return r.count;
}

namespace {

struct whole {
  const char* path;
  int found;
};

int whole_visit(const char* path, void* arg) {
  struct whole* w = static_cast<struct whole*>(arg);
  w->found = strcmp(path, w->path) == 0;
  return w->found;
}

}  // namespace

int hm_whole_disk(const char* path) {
  struct whole w = {path, 0};
  return g_disk_ops.for_each_disk(whole_visit, &w) == 0 && w.found;
}

// Whether the disk at path has the size stored for the volume: a disk of
// another size is another disk, whatever its sector 0 says.  A volume read
// from an old file without a size is not compared.
static int size_matches(const struct hmvol* vol, const char* path) {
  if (vol->size == 0) return 1;
  uint64_t size = 0;
  if (g_disk_ops.size_scsi(path, &size) != 0 && g_disk_ops.size_sysfs(path, &size) != 0) {
    HM_LOG(LOG_ERR, "disk %s carries identity %s, but its size cannot be read: not taken", path, vol->guid);
    return 0;
  }
  if (size == vol->size) return 1;
  HM_LOG(LOG_ERR, "disk %s carries identity %s, but has %llu bytes, not %llu: not taken", path, vol->guid,
         (unsigned long long)size, (unsigned long long)vol->size);
  return 0;
}

static void pin_copy(const struct hmvol* vol, char* out) {
  pthread_mutex_lock(&g_name_lock);
  hm_strlcpy(out, vol->pinned, HM_NAME_LEN);
  pthread_mutex_unlock(&g_name_lock);
}

static void pin_set(struct hmvol* vol, const char* name) {
  pthread_mutex_lock(&g_name_lock);
  hm_strlcpy(vol->pinned, name, sizeof(vol->pinned));
  pthread_mutex_unlock(&g_name_lock);
}

void hmvol_unpin(struct hmvol* vol) { pin_set(vol, ""); }

// One disk by the volume's identity into found: 1; 0 for none (the name is
// marked missing); 2 when a signature is on two disks, which names neither:
// the volume is ambiguous until one of them is signed anew, its name stays
// as it was and nothing may be sent to the module under either name; 3 when
// the disk it is pinned to is gone and only the one seen as its copy is
// left (ambiguous too); 4 when judge_own is set and the volume's own disk
// does not answer (nothing walked or changed); or the walk's failure (-1 no
// class or descriptors short, -2 no device list).
static int refind_volume(struct hmvol* vol, char* found, int judge_own) {
  char other[HM_NAME_LEN];
  if (judge_own) {
    char own[HM_NAME_LEN], text[HM_NAME_LEN];
    if (hmvol_own_disk_silent(vol, own, text)) return 4;
  }
  unsigned seen = hm_fd_shortage_count();
  int n = hm_find_disks(vol->guid, vol->id_type, found, other);
  if (n < 0) return n;
  // A disk that could not be opened for want of a descriptor was not
  // counted: the walk may have missed the volume, or the other carrier of
  // its signature, and says nothing.
  if (hm_fd_shortage_count() != seen || hm_fd_short()) {
    HM_LOG(LOG_ERR, "volume %s not looked for: no descriptor was left to read the disks", vol->guid);
    return -1;
  }
  char pinned[HM_NAME_LEN];
  pin_copy(vol, pinned);
  // The disk the primary ran on is gone, and the copy seen beside it is
  // left: that is no sign of which one was the primary.
  int stray = n == 1 && pinned[0] && strcmp(found, pinned) != 0;
  int was = __atomic_exchange_n(&vol->ambiguous, n > 1 || stray, __ATOMIC_RELAXED);
  if (stray) {
    HM_LOG(was ? LOG_DEBUG : LOG_ERR,
           "disk %s: identity %s is left only on %s, which was seen beside it as a copy; it waits "
           "until an update names the disk",
           pinned, vol->guid, found);
    return 3;
  }
  if (n == 1) {
    if (pinned[0]) hmvol_unpin(vol);
    if (size_matches(vol, found)) return 1;
    n = 0;
  }
  if (n > 1) {
    char name[HM_NAME_LEN];
    hmvol_copy_name(vol, name, sizeof(name));
    HM_LOG(was ? LOG_DEBUG : LOG_ERR,
           "disk %s: identity %s is on %s and on %s; it waits until one of them is signed anew",
           name, vol->guid, found, other);
    return 2;
  }
  hmvol_mark_missing(vol);
  return 0;
}

int hmvol_alone(struct hmvol* vol, const char* name) {
  char found[HM_NAME_LEN], other[HM_NAME_LEN];
  unsigned seen = hm_fd_shortage_count();
  int n = hm_find_disks(vol->guid, vol->id_type, found, other);
  if (n < 0 || hm_fd_shortage_count() != seen || hm_fd_short()) return -1;
  if (n < 2) return 1;
  pin_set(vol, name);
  __atomic_store_n(&vol->ambiguous, 1, __ATOMIC_RELAXED);
  HM_LOG(LOG_ERR,
         "disk %s: identity %s is on %s too while the protection runs; should %s go, it waits "
         "instead of following the other",
         name, vol->guid, strcmp(found, name) == 0 ? other : found, name);
  return 0;
}

int hmvol_own_disk_silent(struct hmvol* vol, char* name, char* text) {
  hmvol_copy_name(vol, name, HM_NAME_LEN);
  text[0] = '\0';
  size_t n = strlen(name);
  if (n == 0 || name[n - 1] == '?') return 0;
  int rc = g_disk_ops.guid_by_name(name, text);
  if (rc == 0) return 0;
  text[0] = '\0';
  if (rc != HM_DISK_NOT_ANSWERING) return 0;
  HM_LOG(LOG_ERR, "volume %s: %s does not answer: not judged until it does", vol->guid, name);
  return 1;
}

int update_volume_name(struct hmvol* vol) {
  char found[HM_NAME_LEN];
  int rc = refind_volume(vol, found, 1);
  if (rc == 2) return 1;
  if (rc == 3) return 2;
  if (rc == 4) return 3;
  if (rc != 1) return -1;
  char old[HM_NAME_LEN];
  hmvol_copy_name(vol, old, sizeof(old));
  HM_LOG(LOG_INFO, "%s(old) => %s(new)", old, found);
  if (strcmp(old, found) != 0) {
    hmvol_set_name(vol, found);
    hm_set_conf_dirty(0);
  }
  return 0;
}

int update_hm_volume(struct hmvol* vol, int judge_own) {
  char found[HM_NAME_LEN];
  int rc = refind_volume(vol, found, judge_own);
  if (rc == 4) return 1;
  // Without a device list the disk counts as not found; without the class
  // nothing is known, and the name stays.
  if (rc == -2) hmvol_mark_missing(vol);
  if (rc != 1) return 0;
  HM_LOG(LOG_DEBUG, "%s(old) => %s(new)\n", vol->name, found);
  if (strcmp(vol->name, found) != 0) hm_set_conf_dirty(0);
  hmvol_set_name(vol, found);
  vol->active = 1;
  vol->state = HMVOL_UP;
  return 0;
}
