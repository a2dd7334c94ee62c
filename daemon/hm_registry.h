// The registry of protections: every hmdev zelmird manages, with its two
// volumes, in one list.  The configuration files are written from it and
// read back into it; kernel status is copied into it; every handler, the
// status thread and the CDP marks find protections through its lookups.
//
// Locks: list_lock (membership and walks) before an hmdev's ref_lock and
// before the netlink bind lock; conf_lock only around the two flags, never
// with another registry lock; g_name_lock (volume names) and an hmdev's
// status_lock (every field a kernel status writes: status, nr_vol, the
// volumes' state, active and kstatus, the counters) are leaves.
#ifndef ZELMIR_DAEMON_HM_REGISTRY_H
#define ZELMIR_DAEMON_HM_REGISTRY_H

#include <pthread.h>
#include <stdint.h>

#include "hm_list.h"
#include "hm_volume.h"

#define HM_NAME_LEN 128       // name and guid fields, with the terminator
#define HM_INDEX_SLOTS 256
// A device path the boot registry and the kernel can carry: the module reads
// paths of at most 31 characters with their "?" at boot.
#define HM_DEV_PATH_MAX 63

enum hmvol_state { HMVOL_UNKNOWN = 0, HMVOL_DOWN = 1, HMVOL_UP = 2, HMVOL_STANDBY = 3 };
enum hmvol_role { HMVOL_PRIMARY = 1, HMVOL_MIRROR = 2 };
enum hmvol_id_type { HMVOL_ID_SIGNATURE = 1, HMVOL_ID_GUID = 2 };

// Member flag value of a faulty disk in a volume's kstatus.
#define HM_KSTATUS_FAULTY 2

struct hmdev;

struct hmvol {
  struct hmdev* hmdev;
  char name[HM_NAME_LEN];   // device path; a trailing "?" marks it absent
  char guid[HM_NAME_LEN];   // identity text (36 characters)
  int32_t id_type;
  volume_id_t vid;
  int32_t is_disk;
  int32_t major;            // role: 1 primary, 2 mirror
  uint64_t kstatus;
  int32_t state;
  uint64_t size;            // bytes
  int32_t active;
  int32_t lock;
  // Daemon-only: the last re-find found its identity on more than one disk
  // (atomic; the status reports say so).
  int32_t ambiguous;
  // Daemon-only, under g_name_lock: the path the primary ran on when another
  // disk was seen with its identity; until the identity is on that path
  // alone again (or an update names the disk), no other carrier is taken.
  char pinned[HM_NAME_LEN];
  // Daemon-only (atomic): set by the protect, which found the mirror's disk,
  // and cleared once the module has it in sync; a mirror faulty meanwhile is
  // one the module keeps out because another opener holds it.
  int32_t held;
};

struct hmdev {
  struct list_head list;
  int32_t index;
  int32_t ref;
  int32_t mode;
  int32_t nr_vol;
  pthread_mutex_t ref_lock;
  char uuid[HM_NAME_LEN];
  struct hmvol* primary;
  struct hmvol* mirror;
  uint16_t sync_speed;
  int32_t bitmap_fd;
  int32_t is_ha;
  int32_t sync_on;
  uint64_t status;
  uint64_t sector_synced;
  uint64_t sector_max;
  uint64_t writes_pending, sync_pending, hmbio_pending, chunk_needed;
  uint64_t time2lst_rio, time2lst_wio;
  uint32_t mempages, alloced_mempage;
  int32_t bitmap_status;  // the kernel holds a bitmap for it: it can run
  pthread_mutex_t status_lock;
  // Held by a cancel from its Stop Protection to its unlink, and by the
  // status pass around each Add it sends, so the pass never hands the module
  // a protection that was just cancelled.
  pthread_mutex_t cmd_lock;
  // Daemon-only bookkeeping, under list_lock: in the list, and an unprotect
  // task is queued for it.
  int linked;
  int task_pending;
  // Daemon-only (atomic): the module had the primary out (not in sync) at a
  // status since the last full copy began, so writes may have reached the
  // disk unhooked; its return is followed by a full copy, and the status
  // does not say finished meanwhile.
  int32_t copy_owed;
  // Daemon-only (atomic): the owed copy was started, but its record
  // (hm_owed.h) could not be removed: removal is tried again at each pass,
  // and the copy is not started again meanwhile.
  int32_t owed_record_left;
  // Daemon-only (atomic): the failed bitmap page write the kernel status
  // reports was written down as an owed full copy and said (hm_owed.h);
  // cleared by a status whose bitmap is sound (the module loaded anew).
  int32_t bitmap_failed_said;
  // Daemon-only (atomic): the file at the bitmap's path is not the one the
  // module loaded and writes (hm_bitmap.h), seen in this run.
  int32_t bitmap_foreign;
  // Under status_lock: a request that changes the module and was not
  // answered in time (its command, and the transport's ticket for its late
  // answer).  It may still be carried out: until what the module did is
  // known, nothing more is sent for the protection and its status says
  // "Unknown".
  int32_t late_cmd;
  uint64_t late_ticket;
  // Under status_lock: a cancel saved its removal, but the module has not
  // answered its Stop yet: the files no longer name the protection, which
  // stays listed until the answer is known.
  int32_t leaving;
  // Under status_lock: the protect that made it has no answer to its Add
  // yet; a refusal that comes late removes it as a prompt one would.
  int32_t fresh;
  // Under status_lock: the module has answered a status of it, so a "no
  // such protection" later means the module dropped it.
  int32_t seen;
};

struct hmdev_registry_t {
  struct list_head hmdev_list;
  pthread_mutex_t list_lock;
  pthread_mutex_t conf_lock;
  int conf_dirty;
  int conf_update_boot;
  // "hmdev.conf" was not read whole at start-up (hm_conf_read_whole): it and
  // the boot registry are left as they are and not rewritten by this run.
  int conf_not_whole;
  int hmdev_index_table[HM_INDEX_SLOTS];
};
extern hmdev_registry_t hmdev_registry;

// Guards every volume's name against a rewrite by the re-find.
extern pthread_mutex_t g_name_lock;

static inline int hm_test_bit(uint64_t word, int bit) { return (word >> bit) & 1; }

// Clears the registry (empty list, flags 0, every index free).
void hmdev_registry_init(void);

int hmdev_index_get(void);
void hmdev_index_put(int index);

void hmdev_init(struct hmdev* dev);
void hmvol_init(struct hmvol* vol);
// id is a volume_id_t for id_type 1, a GUID text for id_type 2.
struct hmvol* hm_volume_create(const char* name, int major, int id_type, const void* id);
struct hmdev* hmdev_create(struct hmvol* primary);
struct hmdev* hmdev_get(struct hmdev* dev);
void hmdev_put(struct hmdev* dev);
void hmdev_destroy(struct hmdev* dev);

// Appends under list_lock.
void hmdev_list_add(struct hmdev* dev);
// Unlinks under list_lock: 1 when this call unlinked it, 0 when it was not in
// the list.  Only the caller that unlinked drops the list's reference.
int hmdev_list_del(struct hmdev* dev);
// The locked next-entry step: the entry after prev (the first for NULL),
// with a reference taken, or NULL at the end.  prev's reference stays.
struct hmdev* hmdev_next(struct hmdev* prev);

struct hmdev* hmdev_find_by_index(int index);
struct hmdev* hmdev_find_by_vid(const volume_id_t* vid);
struct hmdev* hmdev_find_by_guid(const char* guid);
int hmdev_stopped(struct hmdev* dev);
// 1 while the protection is in the list (read under list_lock).
int hmdev_linked(struct hmdev* dev);

int primary_in_use(const volume_id_t* vid);
int mirror_in_use(const char* guid);

int hmvol_check_path(struct hmvol* vol);
// The whole disks whose identity text is guid, exactly: how many (for a
// signature, id_type 1, counted to two; else the first only), the first
// path into found and a second into other (HM_NAME_LEN each, may be null);
// negative when the disks cannot be walked.
int hm_find_disks(const char* guid, int id_type, char* found, char* other);
// One walk of the disks for many re-finds: from begin to end, this thread's
// hm_find_disks (and so every re-find and clone check) answers from what one
// walk read, walking again only when a carrier it names no longer carries
// the identity or the walk met a descriptor shortage.  A pass over every
// protection opens one; requests on other threads walk for themselves.
struct hm_disk_snapshot;
struct hm_disk_snapshot* hm_disk_snapshot_begin(void);
void hm_disk_snapshot_end(struct hm_disk_snapshot* s);
// Whether path is the device of a whole disk (no partition).
int hm_whole_disk(const char* path);
// Whether the last re-find of the volume found its identity on two disks.
static inline int hmvol_ambiguous(const struct hmvol* vol) {
  return __atomic_load_n(&vol->ambiguous, __ATOMIC_RELAXED);
}
// Whether the volume's own disk, the path it was last found at, does not
// answer now: 1 (said at the error level), else 0 with the identity text it
// carries in text (empty when it cannot be read, or when the name is marked
// missing and so names no disk of it).  name and text are HM_NAME_LEN each.
// A disk that answers late is neither lost nor another's (the module waits
// for its I/O as long as the SCSI layer does): every road that re-finds
// disks (the status pass, an update, the start-up) judges nothing of a
// volume whose own disk does not answer: it is not searched for, renamed,
// marked missing or released until the disk answers.
int hmvol_own_disk_silent(struct hmvol* vol, char* name, char* text);
// 0 found (renamed when its path changed), -1 not found (marked missing) or
// not walked, 1 ambiguous (left as it was), 2 ambiguous with the disk it ran
// on gone (left as it was), 3 its own disk does not answer (not judged: left
// as it was).
int update_volume_name(struct hmvol* vol);
// The start-up's re-find.  With judge_own, a volume whose own disk does not
// answer is left as it was and 1 is returned: whether the module runs it
// decides (hm_startup.cc).  Otherwise, and for every other volume, 0.
int update_hm_volume(struct hmvol* vol, int judge_own);
// For a signature volume that is up under name: 1 when no other whole disk
// carries its identity, -1 when that cannot be told now, 0 when another one
// does (the volume is then ambiguous and pinned to name).
int hmvol_alone(struct hmvol* vol, const char* name);
// Forgets the pin: an update that names the disk decides which one it is.
void hmvol_unpin(struct hmvol* vol);

// Names: copies out under g_name_lock, sets (bounded), marks with "?".
void hmvol_copy_name(const struct hmvol* vol, char* out, size_t size);
void hmvol_set_name(struct hmvol* vol, const char* name);
void hmvol_mark_missing(struct hmvol* vol);

void hm_set_conf_dirty(int update_boot);
// Bounded, terminated copy; returns -1 when src did not fit.
int hm_strlcpy(char* dst, const char* src, size_t size);

#endif  // ZELMIR_DAEMON_HM_REGISTRY_H
