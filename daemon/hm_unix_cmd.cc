#include "hm_unix_cmd.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>

#include "hm_bitmap.h"
#include "hm_cdp.h"
#include "hm_conf.h"
#include "hm_conn.h"
#include "hm_disk_view.h"
#include "hm_lane.h"
#include "hm_nl.h"
#include "hm_nl_client.h"
#include "hm_owed.h"
#include "hm_protect_scan.h"
#include "hm_registry.h"
#include "hm_settle.h"
#include "hm_sys.h"
#include "host/host.h"
#include "mirapi/disk_id.h"
#include "mirapi/log.h"
#include "mirapi/util.h"

unsigned g_resync_poll_sleep_us = 1000000;

namespace {

typedef void (*un_handler)(un_ctx* c);

void reply_init(un_ctx* c) {
  memset(&c->reply, 0, sizeof(c->reply));
  c->reply.cmd = c->req.cmd;
}

void reply_fail(un_ctx* c, int code) { c->reply.retcode = (uint16_t)code; }

int get_desc(const un_ctx* c, size_t off, hm_un_desc_t* d) {
  if (off + sizeof(*d) > c->body_len) return -1;
  memcpy(d, c->body + off, sizeof(*d));
  return 0;
}

// A text named by offset and length inside base[0..base_len), copied bounded
// and terminated into a 128-byte buffer.  An empty text is "" (0); a text
// that runs outside the body or does not fit is refused (-1).
int get_text(const unsigned char* base, size_t base_len, uint16_t off, uint16_t len,
             char* dst) {
  memset(dst, 0, HM_NAME_LEN);
  if (len == 0) return 0;
  return value_get(base, base_len, off, len, dst, HM_NAME_LEN) ? 0 : -1;
}

volume_id_t vid_of_signature(uint32_t sig) {
  volume_id_t v;
  memset(&v, 0, sizeof(v));
  v.mbp_volumeid.signature = sig;
  return v;
}

int is_stopped(struct hmdev* d) {
  pthread_mutex_lock(&d->status_lock);
  int s = hmdev_stopped(d);
  pthread_mutex_unlock(&d->status_lock);
  return s;
}

// The registry's reference goes with the unlink; only the one who unlinked
// drops it, so a protection is removed once.
void registry_remove(struct hmdev* d) {
  if (hmdev_list_del(d)) hmdev_put(d);
}

int vol_faulty(const struct hmvol* v) { return v && hm_test_bit(v->kstatus, Faulty); }

// The paths of a protect request must be the disks its identities name, as
// mirctl checked them: the primary a whole disk that carries the (non-zero)
// signature, alone; the mirror another whole disk, a storage LUN with the
// GUID (a partition answers SCSI commands as its disk does).  Anything else
// would pair, copy onto or sign the wrong disk.  0 or the result code.  One
// walk of the disks answers what the checks ask of all of them.
// A disk named to a protect that did not answer a read within the prober's
// bound is not judged: the request is to be tried again, not refused as
// if the disk were the wrong one.
static int not_answering(const char* role, const char* path) {
  HM_LOG(LOG_ERR, "protect: %s %s does not answer now", role, path);
  return UN_RET_TRY_AGAIN;
}

static int check_protect_disks(const char* ppath, uint32_t sig, const char* mpath, const char* mguid) {
  uint32_t found = 0;
  // A storage LUN is known by its GUID: a signature in its sector 0 is a
  // copy's, and the re-find would take the plain disk that carries it.  A
  // disk whose INQUIRY failed cannot be told from one.
  int lun = g_disk_ops.is_zel_lun(ppath);
  if (lun == HM_DISK_NOT_ANSWERING) return not_answering("primary", ppath);
  if (lun != 0) {
    HM_LOG(LOG_ERR, "protect: primary %s is a storage LUN, or cannot be told from one", ppath);
    return UN_RET_PRIMARY_CREATE_FAILED;
  }
  struct hm_protect_scan scan = {};
  if (sig != 0) hm_scan_for_protect(ppath, mpath, sig, &scan);
  int sig_rc = sig == 0 || !scan.primary_whole ? -1 : g_disk_ops.signature(ppath, &found);
  if (sig_rc == HM_DISK_NOT_ANSWERING) return not_answering("primary", ppath);
  if (sig_rc != 0 || found != sig) {
    HM_LOG(LOG_ERR, "protect: primary %s does not carry the signature %x", ppath, sig);
    return UN_RET_PRIMARY_CREATE_FAILED;
  }
  if (scan.carriers > 1) {
    HM_LOG(LOG_ERR, "protect: the signature %x of %s is on %s too", sig, ppath, scan.other);
    return UN_RET_PRIMARY_CREATE_FAILED;
  }
  char lun_guid[HM_NAME_LEN] = {0};
  bool named_ok = strlen(mguid) == HM_GUID_TEXT_LEN && strcmp(mpath, ppath) != 0 && scan.mirror_whole;
  lun = named_ok ? g_disk_ops.is_zel_lun(mpath) : -1;
  int guid_rc = lun == 1 ? g_disk_ops.scsi_guid(mpath, lun_guid, sizeof(lun_guid)) : -1;
  if (lun == HM_DISK_NOT_ANSWERING || guid_rc == HM_DISK_NOT_ANSWERING) return not_answering("mirror", mpath);
  if (guid_rc != 0 || strcmp(lun_guid, mguid) != 0) {
    HM_LOG(LOG_ERR, "protect: mirror %s is no storage LUN with the GUID %s", mpath, mguid);
    return UN_RET_MIRROR_CREATE_FAILED;
  }
  return 0;
}

void protect_rest(un_ctx* c, un_rest* rest);

void un_set_disk_protect(un_ctx* c) {
  reply_init(c);
  hm_un_protect_req_t rq;
  if (c->body_len < sizeof(rq)) return reply_fail(c, UN_RET_PRIMARY_CREATE_FAILED);
  memcpy(&rq, c->body, sizeof(rq));
  char ppath[HM_NAME_LEN], mpath[HM_NAME_LEN], mguid[HM_NAME_LEN];
  if (rq.primary.kind != HM_UN_DESC_SIGNATURE ||
      get_text(c->body, c->body_len, rq.primary.path_off, rq.primary.path_len, ppath) != 0)
    return reply_fail(c, UN_RET_PRIMARY_CREATE_FAILED);
  if (rq.mirror.kind != HM_UN_DESC_GUID ||
      get_text(c->body, c->body_len, rq.mirror.path_off, rq.mirror.path_len, mpath) != 0 ||
      get_text(c->body, c->body_len, rq.mirror.id.g.guid_off, rq.mirror.id.g.guid_len, mguid) != 0)
    return reply_fail(c, UN_RET_MIRROR_CREATE_FAILED);
  volume_id_t vid = vid_of_signature(rq.primary.id.signature);
  HM_LOG(LOG_DEBUG, "primary: %x mirror: %s\n", rq.primary.id.signature, mguid);
  // A cancel, sync or stop sync of the same disks runs beside this worker,
  // and a cancel's protection is out of the list until its Stop is answered.
  if (hm_lane_claims(rq.primary.id.signature, mguid)) {
    HM_LOG(LOG_ERR, "protect %s: a request about its disks waits for the module: refused for now", ppath);
    return reply_fail(c, UN_RET_TRY_AGAIN);
  }

  struct hmdev* old = hmdev_find_by_vid(&vid);
  if (old) {
    if (!hmdev_settle_locked(old, 0)) {
      // A cancel or an Add of it waits for the module's answer.
      hmdev_put(old);
      return reply_fail(c, UN_RET_TRY_AGAIN);
    }
    if (!is_stopped(old)) {
      hmdev_put(old);
      return reply_fail(c, UN_RET_PRIMARY_IN_PROTECTION);
    }
    if (hm_nl_send_del_protect(old) != 0) {
      hmdev_put(old);
      return reply_fail(c, UN_RET_LAST_STILL_WORKING);
    }
    registry_remove(old);
    hmdev_put(old);
    hm_set_conf_dirty(1);
    HM_LOG(LOG_DEBUG, "del old hmdev\n");
  }
  HM_LOG(LOG_DEBUG, "check primary in use");
  if (primary_in_use(&vid)) return reply_fail(c, UN_RET_PRIMARY_IN_PROTECTION);
  HM_LOG(LOG_DEBUG, "check mirror in use");
  if (mirror_in_use(mguid)) return reply_fail(c, UN_RET_PRIMARY_IN_PROTECTION);
  int bad = check_protect_disks(ppath, rq.primary.id.signature, mpath, mguid);
  if (bad) return reply_fail(c, bad);
  HM_LOG(LOG_DEBUG, "create primary volume");
  struct hmvol* pv = hm_volume_create(ppath, HMVOL_PRIMARY, HMVOL_ID_SIGNATURE, &vid);
  if (!pv) return reply_fail(c, UN_RET_PRIMARY_CREATE_FAILED);
  struct hmdev* dev = hmdev_create(pv);
  if (!dev) {
    free(pv);
    return reply_fail(c, UN_RET_HMDEV_CREATE_FAILED);
  }
  pv->hmdev = dev;
  dev->mode = (int32_t)rq.mode;
  HM_LOG(LOG_DEBUG, "p_name: %s m_name: %s\n", ppath, mpath);
  struct hmvol* mv = hm_volume_create(mpath, HMVOL_MIRROR, HMVOL_ID_GUID, mguid);
  if (!mv) {
    hmdev_put(dev);
    return reply_fail(c, UN_RET_MIRROR_CREATE_FAILED);
  }
  dev->mirror = mv;
  dev->nr_vol = 2;
  mv->hmdev = dev;
  if (mv->size < pv->size) {
    HM_LOG(LOG_ERR, "protect: mirror %s of %llu bytes is smaller than primary %s of %llu bytes", mpath,
           (unsigned long long)mv->size, ppath, (unsigned long long)pv->size);
    hmdev_put(dev);
    return reply_fail(c, UN_RET_MIRROR_CREATE_FAILED);
  }
  int rc = hmdev_bitmap_init(dev);
  if (rc != 0) {
    hmdev_put(dev);
    return reply_fail(c, -rc);
  }
  // Written down before the module is told: a daemon that dies after the
  // Add finds the protection in its files at the next start, rather than a
  // protection only the module knows.
  hmdev_list_add(dev);
  hm_set_conf_dirty(1);
  int saved = write_hmdevs_to_conf();
  pthread_mutex_lock(&dev->status_lock);
  dev->fresh = 1;
  pthread_mutex_unlock(&dev->status_lock);
  // The Add waits for the module, as long as its 30 s and a settle: not on
  // the worker the other protections' requests wait behind.
  un_rest* rest = new un_rest();
  rest->run = protect_rest;
  rest->signature = rq.primary.id.signature;
  hm_strlcpy(rest->mirror_guid, mguid, sizeof(rest->mirror_guid));
  hmdev_get(dev);
  rest->dev = dev;
  rest->saved = saved;
  hm_strlcpy(rest->path, ppath, sizeof(rest->path));
  c->rest = rest;
}

// The protect's Add, once the protection is registered and saved.
void protect_rest(un_ctx* c, un_rest* rest) {
  struct hmdev* dev = rest->dev;
  struct hmvol* mv = dev->mirror;
  const char* ppath = rest->path;
  int saved = rest->saved;
  int rc = hm_nl_set_protect(dev);
  if (rc == HM_NL_NOT_ANSWERED) {
    // The Add may still be carried out: the protection stays registered and
    // saved until the module's answer says which it is.
    int known = hmdev_settle_locked(dev, g_hm_settle_wait_ms);
    int linked = hmdev_linked(dev);
    if (!known) {
      HM_LOG(LOG_ERR, "protect %s: the module has not answered the Add: whether it protects is not known "
             "until it does", ppath);
      return reply_fail(c, UN_RET_TRY_AGAIN);
    }
    if (!linked) return reply_fail(c, UN_RET_SET_PROTECT_FAILED);  // refused late, and taken out
    rc = 0;
  }
  pthread_mutex_lock(&dev->status_lock);
  dev->fresh = 0;
  pthread_mutex_unlock(&dev->status_lock);
  if (rc != 0) {
    registry_remove(dev);
    hm_set_conf_dirty(1);
    write_hmdevs_to_conf();
    return reply_fail(c, UN_RET_SET_PROTECT_FAILED);
  }
  HM_LOG(LOG_DEBUG, "nl_set_protect: p_name: %s m_guid: %s ret: %d\n", ppath, rest->mirror_guid, rc);
  // The module answers 0 also when it keeps out a mirror that another opener
  // holds (a mounted file system); the disk was found here a moment ago, so
  // until the module has it in sync, a faulty mirror is a held one.
  __atomic_store_n(&mv->held, 1, __ATOMIC_RELAXED);
  hm_die_point("protect-after-add");
  if (saved != 0) {
    char why[1280];
    hm_conf_save_failure(saved, why, sizeof(why));
    HM_LOG(LOG_ERR, "protect %s: the protection is made but could not be saved: %s", ppath, why);
    reply_fail(c, UN_RET_NOT_SAVED);
  }
}

// Where a request names a disk, the disk must be the protection's: its
// primary as the disks say now (a whole disk, no storage LUN, the one disk
// that carries the signature), or, where mirror_ok, its mirror (the whole
// disk that is the storage LUN with the mirror's GUID).  A partition, a
// clone, an old mirror LUN that still holds the primary's sector 0 carry the
// same signature and would act on a protection that is not theirs.  A
// request without a path (the library's) is known by its identity alone.
// The requests that may name the mirror only read: they are checked against
// the view of the disks, reading the named disk and the carriers the view
// knows afresh.  A request that acts reads sector 0 of every disk that is no
// storage LUN, since a clone may have been written in place on any of them.
// A named disk that does not answer now (a read of it is not back within a
// few seconds) cannot be told from another: a request that acts on it is
// answered "Try again later"; a status names a path the protection's disks
// had when last read, and is answered as last read (*stale set).
// 0, or the result code of a refusal.
static int check_named_disk(const un_ctx* c, const hm_un_desc_t* d, struct hmdev* dev, int mirror_ok,
                            int* stale = nullptr) {
  if (d->path_len == 0) return 0;
  char path[HM_NAME_LEN];
  if (get_text(c->body, c->body_len, d->path_off, d->path_len, path) != 0 || !path[0]) {
    HM_LOG(LOG_ERR, "%s: the disk's path cannot be read", hm_un_cmd_name(c->req.cmd));
    return UN_RET_NOT_IN_PROTECTION;
  }
  const char* why = nullptr;
  char other[HM_NAME_LEN] = {0};
  hm_disk_view_unanswered_clear();
  hm_disk_set disks;
  int whole = mirror_ok ? hm_disk_view_whole(path, &disks.listing)
                        : hm_disk_view_disks(&disks) == 0 &&
                              std::find(disks.paths.begin(), disks.paths.end(), path) != disks.paths.end();
  // Whether a device is a storage LUN, and a LUN's GUID, do not change while
  // it exists.
  if (mirror_ok) disks.listed = !disks.listing.empty();
  const std::string* listing = disks.listed ? &disks.listing : nullptr;
  int lun = whole ? hm_disk_view_lun(path, listing) : 0;
  if (!whole) {
    why = "is no whole disk";
  } else if (lun != 0) {
    char guid[HM_NAME_LEN] = {0};
    if (mirror_ok && dev->mirror && dev->mirror->id_type == HMVOL_ID_GUID && lun == 1 &&
        hm_disk_view_lun_guid(path, listing, guid, sizeof(guid)) == 0 && strcmp(guid, dev->mirror->guid) == 0)
      return 0;
    why = mirror_ok ? "is a storage LUN, not its mirror" : "is a storage LUN";
  } else {
    // The named disk is read as every other disk is: its signature, and its
    // path state when that matches.
    std::string named;
    int alone = mirror_ok ? hm_disk_view_alone(path, dev->primary->guid, other, listing, &named)
                          : hm_disk_view_sole_carrier(disks, path, dev->primary->guid, c->received, other, &named);
    if (alone < 0)
      why = "cannot be told from every other disk now (descriptors ran short)";
    else if (named != dev->primary->guid)
      why = "does not carry its signature";
    else if (alone != 1)
      why = "shares its signature with another disk";
  }
  if (hm_disk_view_unanswered(path)) {
    char p[HM_NAME_LEN], m[HM_NAME_LEN] = {0};
    hmvol_copy_name(dev->primary, p, sizeof(p));
    if (dev->mirror) hmvol_copy_name(dev->mirror, m, sizeof(m));
    if (mirror_ok && stale && (strcmp(path, p) == 0 || (dev->mirror && strcmp(path, m) == 0))) {
      HM_LOG(LOG_ERR, "%s: %s does not answer now: protection %s is reported as last read",
             hm_un_cmd_name(c->req.cmd), path, dev->uuid);
      *stale = 1;
      return 0;
    }
    HM_LOG(LOG_ERR, "%s: %s does not answer now: protection %s cannot be told by it, try again later",
           hm_un_cmd_name(c->req.cmd), path, dev->uuid);
    return UN_RET_TRY_AGAIN;
  }
  if (!why) return 0;
  HM_LOG(LOG_ERR, "%s: %s %s of protection %s%s%s: refused", hm_un_cmd_name(c->req.cmd), path, why, dev->uuid,
         other[0] ? ", also on " : "", other);
  return UN_RET_NOT_IN_PROTECTION;
}

typedef int (*disk_step)(struct hmdev* dev);

// A sync that starts no copy now is still a success: the copy is owed and
// runs by itself once the bitmap loads well.  The reply's body says so
// (mirctl prints a body that comes with a success), and so does the log.
void note_copy_waits(un_ctx* c, struct hmdev* dev) {
  const char* why = hm_owed_copy_held_by_bitmap(dev);
  char name[HM_NAME_LEN];
  hmvol_copy_name(dev->primary, name, sizeof(name));
  int n = snprintf(reinterpret_cast<char*>(c->out), c->out_max,
                   "no copy of %s starts now: %s; the full copy it owes starts by itself once the bitmap "
                   "loads well, at the kernel module's next load",
                   name, why ? why : "its bitmap cannot take one");
  if (n <= 0 || (size_t)n >= c->out_max) return;
  c->reply.body_len = (uint16_t)n;
  HM_LOG(LOG_INFO, "%s: %s", hm_un_cmd_name(c->req.cmd), reinterpret_cast<char*>(c->out));
}

void un_disk_cmd_type2(un_ctx* c, disk_step step) {
  reply_init(c);
  hm_un_desc_t d;
  if (get_desc(c, 0, &d) != 0) return reply_fail(c, UN_RET_NOT_IN_PROTECTION);
  // The speed cap is kept in 16 bits (KB/s): a larger one is refused, not cut
  // to its low bits.
  if (d.param > 0xffff) return reply_fail(c, UN_RET_SET_SPEED_FAILED);
  volume_id_t vid = vid_of_signature(d.id.signature);
  struct hmdev* dev = hmdev_find_by_vid(&vid);
  if (!dev) return reply_fail(c, UN_RET_NOT_IN_PROTECTION);
  if (is_stopped(dev)) {
    hmdev_put(dev);
    return reply_fail(c, UN_RET_NOT_IN_PROTECTION);
  }
  int refused = check_named_disk(c, &d, dev, 0);
  if (refused) {
    hmdev_put(dev);
    return reply_fail(c, refused);
  }
  // What the module holds of it is not known while a request of it waits
  // for its answer (a cancel waits for it itself).
  if (step != disk_unprotect && !hmdev_settle_locked(dev, 0)) {
    HM_LOG(LOG_ERR, "%s: hmdev %s waits for the module's answer to an earlier request: refused for now",
           hm_un_cmd_name(c->req.cmd), dev->uuid);
    hmdev_put(dev);
    return reply_fail(c, UN_RET_TRY_AGAIN);
  }
  if (is_stopped(dev) || !hmdev_linked(dev)) {
    hmdev_put(dev);
    return reply_fail(c, UN_RET_NOT_IN_PROTECTION);
  }
  if (d.param != 0) dev->sync_speed = (uint16_t)d.param;
  int rc = step(dev);
  if (step == disk_sync && rc == HM_SYNC_WAITS) note_copy_waits(c, dev);
  hmdev_put(dev);
  if (rc < 0) reply_fail(c, -rc);
}

void un_cancel_protect(un_ctx* c) { un_disk_cmd_type2(c, disk_unprotect); }
void un_disk_sync(un_ctx* c) { un_disk_cmd_type2(c, disk_sync); }
void un_disk_resync(un_ctx* c) { un_disk_cmd_type2(c, disk_resync); }
void un_disk_stop_sync(un_ctx* c) { un_disk_cmd_type2(c, disk_stop_sync); }

int disk_sync_start(struct hmdev* dev) {
  char name[HM_NAME_LEN];
  hmvol_copy_name(dev->primary, name, sizeof(name));
  HM_LOG(LOG_DEBUG, "sync dev: %s is_ha: %d\n", name, dev->is_ha);
  int rc = hm_nl_send_initialize(dev);
  // Not answered in time, it may still run: neither started nor refused.
  if (rc == HM_NL_NOT_ANSWERED) return -UN_RET_TRY_AGAIN;
  return rc != 0 ? -UN_RET_INITIALIZE_FAILED : 0;
}

int hm_apply_sync_speed(struct hmdev* dev) {
  if (dev->sync_speed == 0) return 0;
  return hm_nl_set_sync_speed_max(dev);
}

uint64_t status_of(struct hmdev* dev) {
  pthread_mutex_lock(&dev->status_lock);
  uint64_t s = dev->status;
  pthread_mutex_unlock(&dev->status_lock);
  return s;
}

typedef int (*status_builder)(struct hmdev* dev, unsigned char* out, size_t max, int* len);

void un_disk_cmd_type3(un_ctx* c, status_builder build) {
  reply_init(c);
  hm_un_desc_t d;
  if (get_desc(c, 0, &d) != 0) return reply_fail(c, UN_RET_NOT_IN_PROTECTION);
  HM_LOG(LOG_DEBUG, "cmd: %d signature: %x ", c->req.cmd, d.id.signature);
  volume_id_t vid = vid_of_signature(d.id.signature);
  struct hmdev* dev = hmdev_find_by_vid(&vid);
  if (!dev) {
    char note[1024];
    if (hm_conf_not_whole_text(note, sizeof(note)))
      HM_LOG(LOG_ERR, "status of disk %x: in no protection that was read, but %s: the module may still "
             "protect it", d.id.signature, note);
    return reply_fail(c, UN_RET_NOT_IN_PROTECTION);
  }
  HM_LOG(LOG_DEBUG, "cmd: %d hmdev: %p\n", c->req.cmd, (void*)dev);
  int stale = 0;
  int refused = check_named_disk(c, &d, dev, 1, &stale);
  if (refused) {
    hmdev_put(dev);
    return reply_fail(c, refused);
  }
  int len = 0;
  int rc = build(dev, c->out, c->out_max, &len);
  hmdev_put(dev);
  if (rc < 0) return reply_fail(c, -rc);
  // The text report says that its disks are as last read; the record has no
  // room for it.
  if (stale && build == hm_get_status) {
    char path[HM_NAME_LEN];
    get_text(c->body, c->body_len, d.path_off, d.path_len, path);
    int n = snprintf(reinterpret_cast<char*>(c->out) + len, c->out_max - len,
                     "Note: %s does not answer now: its disks are as last read\n", path);
    if (n > 0 && (size_t)len + (size_t)n < c->out_max) len += n;
  }
  c->reply.body_len = (uint16_t)len;
}

// Every protection's report, in list order, then one 0 byte.  Reports that
// would not fit the 16-bit body length are left out.
void un_disk_cmd_all(un_ctx* c, status_builder build) {
  reply_init(c);
  size_t used = 0;
  unsigned char work[1024];
  for (struct hmdev* dev = hmdev_next(nullptr); dev;) {
    int len = 0;
    if (build(dev, work, sizeof(work), &len) == 0 && len > 0) {
      if (used + (size_t)len + 1 <= c->out_max) {
        memcpy(c->out + used, work, len);
        used += len;
      } else {
        HM_LOG(LOG_ERR, "status reply full, report of %s left out", dev->uuid);
      }
    }
    struct hmdev* next = hmdev_next(dev);
    hmdev_put(dev);
    dev = next;
  }
  c->out[used++] = 0;
  c->reply.body_len = (uint16_t)used;
}

void un_get_status(un_ctx* c) { un_disk_cmd_type3(c, hm_get_status); }
void un_get_status_all(un_ctx* c) {
  un_disk_cmd_all(c, hm_get_status);
  // The list holds what was read: a file not read whole is said with it.
  char note[1024];
  if (!hm_conf_not_whole_text(note, sizeof(note)) || c->reply.body_len == 0) return;
  size_t used = c->reply.body_len - 1;  // the list's closing 0
  int n = snprintf(reinterpret_cast<char*>(c->out) + used, c->out_max - used,
                   "Warning: %s: the protections it names are not listed\n", note);
  if (n < 0 || used + (size_t)n + 1 > c->out_max) {
    c->out[used] = 0;
    return;
  }
  c->reply.body_len = (uint16_t)(used + n + 1);
}

void un_api_get_status(un_ctx* c) {
  if (c->req.body_len != 0) {
    HM_LOG(LOG_DEBUG, "un_api_get_status: From kernel");
    un_disk_cmd_type3(c, hm_api_get_status);
  } else {
    HM_LOG(LOG_DEBUG, "un_api_get_status: From daemon");
    un_disk_cmd_all(c, hm_api_get_status);
  }
}

// One volume's descriptor and texts of GET_HMDEV_INFO.
int put_info_desc(un_ctx* c, const struct hmvol* v, size_t desc_off, uint32_t* cursor) {
  hm_un_desc_t d;
  memset(&d, 0, sizeof(d));
  d.kind = (uint8_t)v->id_type;
  char name[HM_NAME_LEN];
  hmvol_copy_name(v, name, sizeof(name));
  if (value_insert(&d.path_off, &d.path_len, cursor, c->out, name, strlen(name)) != 0) return -1;
  if (v->id_type == HMVOL_ID_SIGNATURE) {
    d.id.signature = v->vid.mbp_volumeid.signature;
  } else {
    // A GUID-identified volume's identity is its GUID text; its vid is zero.
    if (value_insert(&d.id.g.guid_off, &d.id.g.guid_len, cursor, c->out, v->guid,
                     strnlen(v->guid, HM_NAME_LEN - 1)) != 0)
      return -1;
  }
  memcpy(c->out + desc_off, &d, sizeof(d));
  return 0;
}

void un_get_hmdev_info(un_ctx* c) {
  reply_init(c);
  syslog(LOG_INFO, "get hmdev info: index %d", c->req.arg);
  struct hmdev* dev = hmdev_find_by_index(c->req.arg);
  if (!dev) {
    syslog(LOG_INFO, "get hmdev info: index %d not found", c->req.arg);
    return reply_fail(c, UN_RET_HMDEV_NOT_FOUND);
  }
  uint32_t cursor = HM_UN_INFO_TEXT_OFF;
  memset(c->out, 0, HM_UN_INFO_TEXT_OFF);
  put_info_desc(c, dev->primary, 0, &cursor);
  if (dev->primary->major == HMVOL_PRIMARY && dev->mirror)
    put_info_desc(c, dev->mirror, sizeof(hm_un_desc_t), &cursor);
  syslog(LOG_INFO, "get hmdev info: index %d uuid %s len %u", c->req.arg, dev->uuid, cursor);
  hmdev_put(dev);
  c->reply.body_len = (uint16_t)cursor;
}

// Whether each device is a storage LUN and a LUN's GUID last while it
// exists: they are asked once per device (hm_disk_view_lun), while a disk's
// signature and every size are read for each list, since mark and a resize
// change them in place.
struct disk_list {
  un_ctx* c;
  size_t used;
  const std::string* listing;  // the block class's before the walk, if read
};

int disk_list_visit(const char* name, void* arg) {
  disk_list* dl = static_cast<disk_list*>(arg);
  if (strncmp(name, "md", 2) == 0 || strncmp(name, "ram", 3) == 0 ||
      strncmp(name, "loop", 4) == 0 || strncmp(name, "sr", 2) == 0)
    return 0;
  char dev[257];
  hm_strlcpy(dev, name, sizeof(dev));
  if (strncmp(dev, "cciss!", 6) == 0) dev[5] = '/';
  char path[300];
  snprintf(path, sizeof(path), "/dev/%s", dev);
  if (!g_disk_ops.file_exists(path)) return 0;
  HM_LOG(LOG_DEBUG, "name: %s", dev);
  char guid[HM_NAME_LEN] = {0};
  uint32_t sig = 0;
  uint64_t size = 0;
  int asked = hm_disk_view_lun(path, dl->listing);
  int lun = asked >= 1;
  int rc = asked == HM_DISK_NOT_ANSWERING ? asked
           : lun                          ? hm_disk_view_lun_guid(path, dl->listing, guid, sizeof(guid))
                                          : g_disk_ops.signature(path, &sig);
  if (rc == 0) rc = g_disk_ops.size_scsi(path, &size);
  // READ CAPACITY ends at its own second when the disk holds it: its path
  // state tells a disk that does not answer from one that has no size to
  // give (left out, as ever).
  if (rc != 0 && rc != HM_DISK_NOT_ANSWERING && g_disk_ops.check_path(path) == HM_DISK_NOT_ANSWERING)
    rc = HM_DISK_NOT_ANSWERING;
  char entry[800];
  int n;
  if (rc == HM_DISK_NOT_ANSWERING) {
    // A disk that answers late is still the host's: the list says so rather
    // than leave it out as if it were gone.  Its entry has no "Disk:" line,
    // which would promise a size and an identity.
    n = snprintf(entry, sizeof(entry), "Note: %s does not answer now: its size and identity cannot be read\n\n",
                 path);
  } else if (rc != 0) {
    return 0;
  } else {
    n = snprintf(entry, sizeof(entry), "Disk:\t%s\nSize:\t%" PRIu64 " Bytes, %" PRIu64 " GB\n", path, size,
                 size >> 30);
    if (lun)
      n += snprintf(entry + n, sizeof(entry) - n, "UVO ZELSolution Guid: %s\n\n", guid);
    else
      n += snprintf(entry + n, sizeof(entry) - n, "Disk identifier: 0x%.8x\n\n", sig);
  }
  if (dl->used + (size_t)n + 1 > dl->c->out_max) return 1;  // full: the list is cut here
  memcpy(dl->c->out + dl->used, entry, n);
  dl->used += n;
  return 0;
}

// The last list made, kept so that the lists waiting in line behind it are
// answered by it: a list read the disks after every request received before
// it began, and while the listing stays the same it shows them as they were
// then.  A list received after it began is made anew.  Under g_list_lock;
// no disk is read under it.
struct kept_list {
  bool valid = false;
  std::string listing;  // the block class's, taken before the list began
  uint64_t began = 0;   // the disk view's stamp when it began
  std::string body;     // with its closing 0
};
pthread_mutex_t g_list_lock = PTHREAD_MUTEX_INITIALIZER;
kept_list g_list;

void un_get_disk_list(un_ctx* c) {
  reply_init(c);
  std::string listing;
  int listed = g_disk_ops.block_listing(&listing) == 0;
  if (listed) {
    pthread_mutex_lock(&g_list_lock);
    bool fits = g_list.body.size() <= c->out_max;
    bool usable = g_list.valid && g_list.listing == listing && g_list.began > c->received && fits;
    if (usable) {
      memcpy(c->out, g_list.body.data(), g_list.body.size());
      c->reply.body_len = (uint16_t)g_list.body.size();
    }
    pthread_mutex_unlock(&g_list_lock);
    if (usable) return;
  }
  uint64_t began = hm_disk_view_stamp();
  disk_list dl = {c, 0, listed ? &listing : nullptr};
  if (g_disk_ops.for_each_block(disk_list_visit, &dl) < 0) return;
  c->out[dl.used] = 0;
  c->reply.body_len = (uint16_t)(dl.used + 1);
  if (!listed) return;
  pthread_mutex_lock(&g_list_lock);
  if (!g_list.valid || began > g_list.began) {
    g_list.valid = true;
    g_list.listing = listing;
    g_list.began = began;
    g_list.body.assign(reinterpret_cast<const char*>(c->out), dl.used + 1);
  }
  pthread_mutex_unlock(&g_list_lock);
}

void un_disk_nothing(un_ctx*) {}

// The disk an update names must be the volume it says it is: a whole disk,
// no storage LUN that carries the signature, or the storage LUN with the
// GUID.  A partition or an old mirror LUN holding the primary's sector 0
// would otherwise act on its protection, and an update may decide which
// disk the primary is.
// 1 when path is the whole disk of that identity, 0 when it is not, and
// HM_DISK_NOT_ANSWERING when a read of it was given up: such a disk is not
// judged to be another one, though the request is refused all the same.
static int update_path_ok(const char* path, int kind1, uint32_t sig, const char* guid) {
  if (!hm_whole_disk(path)) return 0;
  int lun = g_disk_ops.is_zel_lun(path);
  if (lun == HM_DISK_NOT_ANSWERING) return lun;
  int rc;
  if (kind1) {
    uint32_t found = 0;
    rc = lun == 0 ? g_disk_ops.signature(path, &found) : -1;
    if (rc == HM_DISK_NOT_ANSWERING) return rc;
    return rc == 0 && found == sig;
  }
  char text[HM_NAME_LEN] = {0};
  rc = lun == 1 ? g_disk_ops.scsi_guid(path, text, sizeof(text)) : -1;
  if (rc == HM_DISK_NOT_ANSWERING) return rc;
  return rc == 0 && strcmp(text, guid) == 0;
}

void un_update_disk(un_ctx* c) {
  reply_init(c);
  hm_un_update_req_t rq;
  if (c->body_len < sizeof(rq)) return reply_fail(c, 1);
  memcpy(&rq, c->body, sizeof(rq));
  const unsigned char* base = c->body + HM_UN_UPDATE_BASE;
  size_t base_len = c->body_len - HM_UN_UPDATE_BASE;
  char path[HM_NAME_LEN], guid[HM_NAME_LEN];
  int kind1 = rq.disk.kind == HM_UN_DESC_SIGNATURE;
  if (get_text(base, base_len, rq.disk.path_off, rq.disk.path_len, path) != 0 ||
      (!kind1 && get_text(base, base_len, rq.disk.id.g.guid_off, rq.disk.id.g.guid_len, guid) != 0)) {
    HM_LOG(LOG_ERR, "CMD:Update failed, malformed request");
    return reply_fail(c, 1);
  }
  HM_LOG(LOG_ERR, "Receive Signature:%x disk_info %d", rq.disk.id.signature, 16);
  HM_LOG(LOG_ERR, "Receive device path:%s", path);
  int path_ok = update_path_ok(path, kind1, rq.disk.id.signature, guid);
  if (path_ok == HM_DISK_NOT_ANSWERING) {
    HM_LOG(LOG_ERR, "CMD:Update failed, %s does not answer now: Try again later", path);
    return reply_fail(c, 1);
  }
  if (!path_ok) {
    HM_LOG(LOG_ERR, "CMD:Update failed, %s is not the disk of that identity", path);
    return reply_fail(c, 1);
  }
  struct hmvol* tmp;
  if (kind1) {
    volume_id_t vid = vid_of_signature(rq.disk.id.signature);
    tmp = hm_volume_create(path, HMVOL_PRIMARY, HMVOL_ID_SIGNATURE, &vid);
  } else {
    tmp = hm_volume_create(path, HMVOL_MIRROR, rq.disk.kind, guid);
  }
  if (!tmp) {
    HM_LOG(LOG_ERR, "CMD:Update failed, cannot create update_vol %s\n", path);
    return reply_fail(c, 1);
  }
  struct hmdev* dev = kind1 ? hmdev_find_by_vid(&tmp->vid) : hmdev_find_by_guid(tmp->guid);
  if (!dev) {
    HM_LOG(LOG_INFO, "CMD:Update not find hmdev");
    free(tmp);
    return reply_fail(c, 1);
  }
  HM_LOG(LOG_DEBUG, "CMD:Update find hmdev");
  if (hm_lane_claims(dev->primary->vid.mbp_volumeid.signature, dev->mirror ? dev->mirror->guid : nullptr) ||
      !hmdev_settle_locked(dev, 0)) {
    HM_LOG(LOG_ERR, "CMD:Update %s waits for the module's answer to a request of it: refused for now",
           dev->uuid);
    hmdev_put(dev);
    free(tmp);
    return reply_fail(c, 1);
  }
  // Named by the administrator, the disk is the primary again, wherever the
  // status thread last saw it.
  if (kind1) hmvol_unpin(dev->primary);
  int ok = 1;
  // The member the request does not name is not judged while its own disk
  // does not answer (update_volume_name gives 3): its name stays, and the
  // Add below leaves the member the module runs as it is.
  int prc = update_volume_name(dev->primary);
  if (prc == 3 && !kind1) prc = 0;
  if (prc > 0) {
    // Its signature is on another disk too, or its disk does not answer: no
    // name is sent for it.
    HM_LOG(LOG_ERR, "CMD:update failed to update volume name %s", path);
    ok = 0;
  } else if (prc != 0) {
    if (kind1) {
      HM_LOG(LOG_ERR, "CMD:update failed to update volume name %s", path);
      ok = 0;
    } else {
      hmvol_mark_missing(dev->primary);
    }
  }
  int mrc = ok ? update_volume_name(dev->mirror) : 0;
  if (mrc == 3 && kind1) mrc = 0;
  if (mrc != 0) {
    if (!kind1) {
      HM_LOG(LOG_ERR, "CMD:update failed to update volume name %s", path);
      ok = 0;
    } else {
      hmvol_mark_missing(dev->mirror);
    }
  }
  if (ok) {
    pthread_mutex_lock(&dev->status_lock);
    dev->mirror->active = 1;
    pthread_mutex_unlock(&dev->status_lock);
    int rc = hm_nl_set_protect(dev);
    HM_LOG(LOG_INFO, "zelmir:update disk %s UUID:%s\n", path, tmp->guid);
    if (rc != 0) {
      HM_LOG(LOG_ERR, "CMD:update Add Protection failed: %d", rc);
      ok = 0;
    }
  }
  hmdev_put(dev);
  free(tmp);
  if (!ok) reply_fail(c, 1);
}

void un_create_cdp(un_ctx* c) {
  reply_init(c);
  char name[HM_NAME_LEN] = {0};
  if (c->body_len == 0 || c->body_len >= sizeof(name)) {
    HM_LOG(LOG_ERR, "mark name of %zu bytes refused", c->body_len);
    return reply_fail(c, UN_RET_MARK_CDP_FAILED);
  }
  memcpy(name, c->body, c->body_len);
  if (create_cdp(NET_CMD_CREATE_CDP, name) < 0) reply_fail(c, UN_RET_MARK_CDP_FAILED);
}

void un_debug_on(un_ctx* c) {
  debug_on();
  c->reply = c->req;
}

void un_debug_off(un_ctx* c) {
  debug_off();
  c->reply = c->req;
}

void un_debug_set(un_ctx* c) {
  set_log_level(c->req.arg);
  c->reply = c->req;
}

const un_handler un_request_handlers[HM_UN_CMD_COUNT] = {
    nullptr,           un_set_disk_protect, un_cancel_protect, un_disk_sync,
    un_disk_resync,    un_disk_stop_sync,   un_get_status,     un_get_status_all,
    un_get_hmdev_info, un_get_disk_list,    un_disk_nothing,   un_disk_nothing,
    un_disk_nothing,   un_disk_nothing,     un_update_disk,    un_api_get_status,
    un_create_cdp,     un_debug_on,         un_debug_off,      un_debug_set,
};

// The result a command gives for a request it cannot read.
int malformed_code(int cmd) {
  switch (cmd) {
    case SET_DISK_PROTECT: return UN_RET_PRIMARY_CREATE_FAILED;
    case CANCEL_DISK_PROTECT: case DISK_SYNC: case DISK_RESYNC: case DISK_STOP_SYNC:
    case GET_STATUS: case UN_CMD_API_GET_STATUS: return UN_RET_NOT_IN_PROTECTION;
    case GET_HMDEV_INFO: return UN_RET_HMDEV_NOT_FOUND;
    case UN_CMD_UPDATE_DISK: return 1;
    case UN_CMD_API_CREATE_CDP: return UN_RET_MARK_CDP_FAILED;
    default: return UN_RET_BAD_INDEX;
  }
}

}  // namespace

int hmdev_volumes_check(struct hmdev* dev) {
  pthread_mutex_lock(&dev->status_lock);
  int nr_vol = dev->nr_vol;
  pthread_mutex_unlock(&dev->status_lock);
  if (nr_vol < 2 || !dev->primary || !dev->mirror) return -UN_RET_MIRROR_LOST;
  if (hm_nl_get_status(dev) != 0) return -UN_RET_GET_STATUS_FAILED;
  pthread_mutex_lock(&dev->status_lock);
  int pf = vol_faulty(dev->primary), mf = vol_faulty(dev->mirror);
  pthread_mutex_unlock(&dev->status_lock);
  if (pf) return -UN_RET_PRIMARY_LOST;
  if (mf) return -UN_RET_MIRROR_LOST;
  return 0;
}

namespace {

// volreadd sends Add Protection itself when it finds no zelmird running, and
// holds the re-add lock from that look through its Add: a daemon started
// meanwhile must not stop and forget a protection that Add then brings back
// behind its back.  A cancel waits for the lock, bounded by one kernel
// exchange and a margin, and fails when a volreadd holds it longer.  Cancels
// share it: each runs in its protection's lane (hm_lane.h), and one whose
// Stop waits for the module holds no cancel of another protection.  The
// descriptor, -1 when the wait ran out, -2 when the lock file cannot be
// opened (where no lock file can be made, volreadd takes none either).
constexpr int64_t kReaddLockWaitMs = 40000;

int readd_lock_take(void) {
  if (!g_hm_paths.readd_lock) return -2;
  int fd = open(g_hm_paths.readd_lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    HM_LOG(LOG_ERR, "cannot open %s: %s; the cancel goes on", g_hm_paths.readd_lock, strerror(errno));
    return -2;
  }
  int64_t deadline = hl_monotonic_ms() + kReaddLockWaitMs;
  while (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      HM_LOG(LOG_ERR, "cannot lock %s: %s; the cancel goes on", g_hm_paths.readd_lock, strerror(errno));
      close(fd);
      return -2;
    }
    if (hl_monotonic_ms() >= deadline) {
      HM_LOG(LOG_ERR, "%s held by volreadd for %d s: the cancel is refused", g_hm_paths.readd_lock,
             (int)(kReaddLockWaitMs / 1000));
      close(fd);
      return -1;
    }
    usleep(20000);
  }
  return fd;
}

}  // namespace

// The cancel's Stop was not answered in time: it may still be carried out.
// The files already leave the protection out, so that a crash or a boot
// meanwhile cannot bring it back over a mirror the writes since bypassed;
// it stays listed, its state unknown, until the module's answer is known.
// The cancel's result: done, refused, or not known yet.  With cmd_lock.
static int unprotect_unanswered(struct hmdev* dev) {
  pthread_mutex_lock(&dev->status_lock);
  dev->leaving = 1;
  pthread_mutex_unlock(&dev->status_lock);
  hmdev_list_add(dev);  // the list takes back the reference the unlink left
  if (!hmdev_settle(dev, g_hm_settle_wait_ms)) {
    HM_LOG(LOG_ERR, "unprotect %s: the module has not answered the Stop: whether it still mirrors is not "
           "known until it does", dev->uuid);
    return -UN_RET_TRY_AGAIN;
  }
  return is_stopped(dev) ? 0 : -UN_RET_CANCEL_PROTECT_FAILED;
}

int disk_unprotect(struct hmdev* dev) {
  int readd_lock = readd_lock_take();
  if (readd_lock == -1) return -UN_RET_CANCEL_PROTECT_FAILED;
  pthread_mutex_lock(&dev->cmd_lock);
  // An Add of it the module has not answered may still be carried out after
  // the Stop, and bring back what this cancel ends: its answer comes first.
  if (!hmdev_settle(dev, g_hm_settle_wait_ms)) {
    pthread_mutex_unlock(&dev->cmd_lock);
    if (readd_lock >= 0) close(readd_lock);
    HM_LOG(LOG_ERR, "unprotect %s: an earlier request is not answered by the module yet: refused for now",
           dev->uuid);
    return -UN_RET_TRY_AGAIN;
  }
  // The removal is on disk before the module stops mirroring: a daemon that
  // dies in between finds the protection in neither file, and stops what
  // the module still holds of it at its next start, instead of adding it
  // again as in sync while the primary took writes alone.
  if (!hmdev_list_del(dev)) {
    pthread_mutex_unlock(&dev->cmd_lock);
    if (readd_lock >= 0) close(readd_lock);
    return -UN_RET_NOT_IN_PROTECTION;
  }
  hm_set_conf_dirty(1);
  int saved = write_hmdevs_to_conf();
  hm_die_point("unprotect-after-save");
  int rc = hm_nl_send_stop_protect(dev);
  if (rc == HM_NL_NOT_ANSWERED) {
    rc = unprotect_unanswered(dev);
    pthread_mutex_unlock(&dev->cmd_lock);
    if (readd_lock >= 0) close(readd_lock);
    return rc;
  }
  if (rc != 0) {
    // Still protected: the list takes back the reference the unlink left.
    hmdev_list_add(dev);
    hm_set_conf_dirty(1);
    write_hmdevs_to_conf();
    pthread_mutex_unlock(&dev->cmd_lock);
    if (readd_lock >= 0) close(readd_lock);
    return -UN_RET_CANCEL_PROTECT_FAILED;
  }
  pthread_mutex_lock(&dev->status_lock);
  dev->status |= 1ull << HM_DEV_STOPPED;
  uint64_t s = dev->status;
  pthread_mutex_unlock(&dev->status_lock);
  HM_LOG(LOG_DEBUG, "hmdev status: %lx", (unsigned long)s);
  hm_die_point("unprotect-after-stop");
  pthread_mutex_unlock(&dev->cmd_lock);
  if (readd_lock >= 0) close(readd_lock);
  hmdev_put(dev);  // the list's
  if (saved != 0) {
    char why[1280];
    hm_conf_save_failure(saved, why, sizeof(why));
    HM_LOG(LOG_ERR, "unprotect %s: the protection is removed but could not be saved: %s", dev->uuid, why);
    return -UN_RET_NOT_SAVED;
  }
  return 0;
}

int disk_sync(struct hmdev* dev) {
  int rc = hmdev_volumes_check(dev);
  if (rc != 0) return rc;
  if (hm_apply_sync_speed(dev) != 0) return -UN_RET_SET_SPEED_FAILED;
  uint64_t s = status_of(dev);
  if (hm_test_bit(s, HM_INITIALIZE_ON)) return 0;
  // Not asked of the module now (it would fail), nor taken as done when an
  // earlier copy finished: the copy is owed, and waits.
  if (hm_owed_copy_held_by_bitmap(dev)) return HM_SYNC_WAITS;
  if (hm_test_bit(s, HM_INITIALIZE_FINISHED)) return 0;
  return disk_sync_start(dev);
}

int disk_resync(struct hmdev* dev) {
  HM_LOG(LOG_DEBUG, "in");
  int rc = hmdev_volumes_check(dev);
  if (rc != 0) return rc;
  uint64_t s = status_of(dev);
  if (!hm_test_bit(s, HM_INITIALIZE_ON) && !hm_test_bit(s, HM_RECOVERY_ON))
    return disk_sync_start(dev);
  rc = hm_nl_send_cancel_initialize(dev);
  if (rc == HM_NL_NOT_ANSWERED) return -UN_RET_TRY_AGAIN;
  if (rc != 0) {
    HM_LOG(LOG_ERR, "cancel initialize failed\n");
    return -UN_RET_CANCEL_SYNC_FAILED;
  }
  uint64_t prev = 0;
  for (int polls = 0;; polls++) {
    if (hm_nl_get_status(dev) != 0) {
      HM_LOG(LOG_ERR, "nl get status failed\n");
      return -UN_RET_GET_STATUS_FAILED;
    }
    pthread_mutex_lock(&dev->status_lock);
    uint64_t synced = dev->sector_synced;
    pthread_mutex_unlock(&dev->status_lock);
    if (synced == prev) return disk_sync_start(dev);
    if (polls > 10) {
      HM_LOG(LOG_ERR, "timeout\n");
      return -UN_RET_TRY_AGAIN;
    }
    prev = synced;
    usleep(g_resync_poll_sleep_us);
  }
}

int disk_stop_sync(struct hmdev* dev) {
  if (hm_nl_get_status(dev) != 0) return -UN_RET_GET_STATUS_FAILED;
  uint64_t s = status_of(dev);
  if (hm_test_bit(s, HM_INITIALIZE_ON) || hm_test_bit(s, HM_RECOVERY_ON)) {
    int rc = hm_nl_send_cancel_initialize(dev);
    if (rc == HM_NL_NOT_ANSWERED) return -UN_RET_TRY_AGAIN;
    return rc != 0 ? -UN_RET_CANCEL_SYNC_FAILED : 0;
  }
  return -UN_RET_NOT_SYNCING;
}

namespace {

// What both status builders show of a protection after a kernel status read.
struct status_words {
  const char* sync;
  int recovery;
  const char* run;
  const char* primary;
  const char* mirror;
  unsigned long percent;
  uint64_t sector_synced, sector_max;
  int index, mode;
  char pname[HM_NAME_LEN], mname[HM_NAME_LEN], pguid[HM_NAME_LEN], mguid[HM_NAME_LEN];
  uint64_t psize, msize;
};

int read_status_words(struct hmdev* dev, status_words* w) {
  // A protection whose state is not known is reported so, whatever the
  // module says of it meanwhile.
  if (hm_nl_get_status(dev) != 0 && !hm_nl_unsettled(dev)) return -UN_RET_GET_STATUS_FAILED;
  pthread_mutex_lock(&dev->status_lock);
  uint64_t s = dev->status;
  struct hmvol* p = dev->primary;
  struct hmvol* m = dev->mirror;
  w->sync = hm_test_bit(s, HM_INITIALIZE_ON)         ? "Sync On"
            : hm_test_bit(s, HM_INITIALIZE_CANCELED) ? "Sync Cancelled"
            : hm_test_bit(s, HM_INITIALIZE_FINISHED) ? "Sync Finished"
                                                     : "UnSync";
  // Writes may have reached the primary unhooked: not finished until the
  // copy they are owed has run.  Nor while a request of it is not answered:
  // what the module holds of it is not known.
  int unknown = dev->late_cmd != 0 || dev->leaving;
  if ((unknown || __atomic_load_n(&dev->copy_owed, __ATOMIC_RELAXED)) && strcmp(w->sync, "Sync Finished") == 0)
    w->sync = "UnSync";
  // A copy the module owes but has not started yet is as much a recovery.
  w->recovery = hm_test_bit(s, HM_RECOVERY_ON) || hm_test_bit(s, HM_RECOVERY_NEEDED);
  int finished = strcmp(w->sync, "Sync Finished") == 0 && !w->recovery;
  int counts = strcmp(w->sync, "Sync On") == 0 || strcmp(w->sync, "Sync Finished") == 0;
  // The module runs a protection only with its bitmap installed.
  w->run = unknown ? "Unknown" : hm_test_bit(s, HM_DEV_STOPPED) || !dev->bitmap_status ? "Stopped" : "Running";
  // A disk that waits because its signature is on another disk too says so.
  w->primary = hmvol_ambiguous(p) && !p->active ? "Ambiguous"
               : vol_faulty(p)            ? "Faulty"
               : p->active                ? "Up"
                                          : "Lost";
  w->mirror = !m ? "Lost"
              : vol_faulty(m) ? (__atomic_load_n(&m->held, __ATOMIC_RELAXED) ? "Held" : "Faulty")
              : hm_test_bit(s, HM_DEV_LOCKED) ? "Locked"
              : m->active ? "Up" : "Lost";
  if (strcmp(w->primary, "Lost") == 0) {
    HM_LOG(LOG_DEBUG, "mirror not in kernel");
    if (m && m->state == HMVOL_UP) w->mirror = "Up";
  }
  w->sector_max = dev->sector_max;
  w->sector_synced = dev->sector_synced;
  uint64_t synced;
  if (finished) {
    synced = dev->sector_max;
  } else if (dev->chunk_needed != 0) {
    uint64_t left = dev->chunk_needed * 1024;
    synced = left < dev->sector_max ? dev->sector_max - left : 0;
  } else {
    synced = dev->sector_synced;
  }
  w->percent = (dev->sector_max != 0 && counts) ? (unsigned long)(synced * 100 / dev->sector_max) : 0;
  if (w->percent > 100) w->percent = 100;
  uint64_t chunk_needed = dev->chunk_needed, wio = dev->time2lst_wio;
  w->psize = p->size;
  w->msize = m ? m->size : 0;
  hm_strlcpy(w->pguid, p->guid, sizeof(w->pguid));
  hm_strlcpy(w->mguid, m ? m->guid : "", sizeof(w->mguid));
  uint32_t psig = p->vid.mbp_volumeid.signature, msig = m ? m->vid.mbp_volumeid.signature : 0;
  pthread_mutex_unlock(&dev->status_lock);
  hmvol_copy_name(p, w->pname, sizeof(w->pname));
  if (m) hmvol_copy_name(m, w->mname, sizeof(w->mname));
  else w->mname[0] = '\0';
  w->index = dev->index;
  w->mode = dev->mode;
  HM_LOG(LOG_DEBUG, "signature: %lx vol_p: %s signature: %lx vol_m: %s\n", (unsigned long)psig, w->pname,
         (unsigned long)msig, w->mname);
  HM_LOG(LOG_DEBUG, "chunk_needed: %llu time2st_wio: %llu\n", (unsigned long long)chunk_needed,
         (unsigned long long)wio);
  return 0;
}

}  // namespace

int hm_get_status(struct hmdev* dev, unsigned char* out, size_t max, int* len) {
  status_words w;
  int rc = read_status_words(dev, &w);
  if (rc != 0) return rc;
  char sync[64];
  snprintf(sync, sizeof(sync), "%s%s", w.sync, w.recovery ? ", Recovery On" : "");
  HM_LOG(LOG_DEBUG, "before sprintf synced: %lu max: %lu", (unsigned long)w.sector_synced,
         (unsigned long)w.sector_max);
  int n = snprintf(reinterpret_cast<char*>(out), max,
                   "Hmdev:\nIndex ID:\t%d\nBackup Mode:\t%s\nSync Status:\t%s\nRun Status: \t%s\n"
                   "Sync Percent:\t%lu%%[%lu, %lu]\n\tPrimary:\n\tName:         \t\t%s\n"
                   "\tVolume ID:    \t\t%s\n\tVolume Size:  \t\t%lu Bytes\n\tVolume Status:\t\t%s\n"
                   "\tMirror:\n\tName:         \t\t%s\n\tVolume ID:    \t\t%s\n"
                   "\tVolume Size:  \t\t%lu Bytes\n\tVolume Status:\t\t%s\n",
                   w.index, w.mode == 1 ? "HM_BACKUP" : "HM_HA", sync, w.run, w.percent,
                   (unsigned long)w.sector_synced, (unsigned long)w.sector_max, w.pname, w.pguid,
                   (unsigned long)w.psize, w.primary, w.mname, w.mguid, (unsigned long)w.msize,
                   w.mirror);
  if (n < 0) n = 0;
  if ((size_t)n >= max) n = (int)max - 1;
  *len = n;
  HM_LOG(LOG_DEBUG, "len: %d msg: %s", n, reinterpret_cast<char*>(out));
  return 0;
}

int hm_api_get_status(struct hmdev* dev, unsigned char* out, size_t max, int* len) {
  if (max < sizeof(hm_api_status_t)) return -UN_RET_GET_STATUS_FAILED;
  status_words w;
  int rc = read_status_words(dev, &w);
  if (rc != 0) return rc;
  hm_api_status_t st;
  memset(&st, 0, sizeof(st));
  st.index = (uint16_t)w.index;
  st.percent = (uint16_t)w.percent;
  hm_strlcpy(st.sync_status, w.recovery ? "Recovery On" : w.sync, sizeof(st.sync_status));
  hm_strlcpy(st.run_status, w.run, sizeof(st.run_status));
  hm_strlcpy(st.primary_status, w.primary, sizeof(st.primary_status));
  hm_strlcpy(st.primary_path, w.pname, sizeof(st.primary_path));
  hm_strlcpy(st.primary_guid, w.pguid, sizeof(st.primary_guid));
  hm_strlcpy(st.mirror_status, w.mirror, sizeof(st.mirror_status));
  hm_strlcpy(st.mirror_path, w.mname, sizeof(st.mirror_path));
  hm_strlcpy(st.mirror_guid, w.mguid, sizeof(st.mirror_guid));
  HM_LOG(LOG_DEBUG, "[index: %d] sync_percent: %d, sync_status: %s, run_status: %s", st.index,
         st.percent, st.sync_status, st.run_status);
  HM_LOG(LOG_DEBUG, "[Primary]Status: %s, Name: %s, UUid: %s", st.primary_status, st.primary_path,
         st.primary_guid);
  HM_LOG(LOG_DEBUG, "[Mirror]Status: %s, Name: %s, UUid: %s", st.mirror_status, st.mirror_path,
         st.mirror_guid);
  memcpy(out, &st, sizeof(st));
  *len = (int)sizeof(st);
  return 0;
}

int hm_unix_cmd_reads_only(uint32_t cmd) {
  switch (cmd) {
    case GET_STATUS: case GET_STATUS_ALL: case GET_HMDEV_INFO: case DISK_LIST: case UN_CMD_API_GET_STATUS:
      return 1;
    default:
      return 0;
  }
}

void hm_unix_handle(unsigned char* data) { hm_unix_handle_received(data, hm_disk_view_stamp()); }

void hm_unix_handle_received(unsigned char* data, uint64_t received) {
  un_rest* rest = hm_unix_handle_until_rest(data, received);
  if (rest) hm_unix_handle_rest(data, rest);
}

static void ctx_of(unsigned char* data, uint64_t received, un_ctx* c) {
  c->received = received;
  memcpy(&c->req, data + HM_REQ_HDR_OFF, sizeof(c->req));
  c->body = data + HM_REQ_BODY_OFF;
  c->body_len = c->req.body_len;
  memset(&c->reply, 0, sizeof(c->reply));
  c->out = data + HM_REPLY_BODY_OFF;
  c->out_max = HM_REPLY_BODY_MAX;
  c->rest = nullptr;
}

void hm_unix_handle_rest(unsigned char* data, un_rest* rest) {
  un_ctx c;
  ctx_of(data, 0, &c);
  reply_init(&c);
  rest->run(&c, rest);
  memcpy(data + HM_REPLY_HDR_OFF, &c.reply, sizeof(c.reply));
  hmdev_put(rest->dev);
  delete rest;
}

un_rest* hm_unix_handle_until_rest(unsigned char* data, uint64_t received) {
  un_ctx c;
  ctx_of(data, received, &c);
  HM_LOG(LOG_DEBUG, "OP COMMAND: %s", hm_un_cmd_name(c.req.cmd));
  if (c.req.cmd >= HM_UN_CMD_COUNT || !un_request_handlers[c.req.cmd]) {
    HM_LOG(LOG_ERR, "unknown command code %d", c.req.cmd);
    reply_init(&c);
    reply_fail(&c, UN_RET_BAD_INDEX);
  } else if (c.body_len > HM_REQ_BODY_MAX) {
    // The body would reach into the reply area the handler writes.
    HM_LOG(LOG_ERR, "request body of %zu bytes refused", c.body_len);
    reply_init(&c);
    reply_fail(&c, malformed_code(c.req.cmd));
  } else {
    un_request_handlers[c.req.cmd](&c);
  }
  memcpy(data + HM_REPLY_HDR_OFF, &c.reply, sizeof(c.reply));
  return c.rest;
}

void unix_request_process(struct hm_work* w) {
  struct hm_request* r = hm_request_of(w);
  // One that waits for its protection's module answer runs in that
  // protection's lane, so this worker moves on to the next request.
  if (hm_lane_take(r)) return;
  unsigned char* data = static_cast<unsigned char*>(r->data);
  un_rest* rest = hm_unix_handle_until_rest(data, r->received);
  // So does the Add of a protection this worker has just made.
  if (rest && hm_lane_carry(r, rest)) return;
  if (rest) hm_unix_handle_rest(data, rest);
  hm_request_finished(r);
}
