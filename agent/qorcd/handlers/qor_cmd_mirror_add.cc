// ADD_BACKUP: protections of local disks onto mirror LUNs of the maker's
// storage, and the CDP schedule of the disk or the group they serve.
//
// Every pair of the request is checked before any is protected, so a
// request whose disks are not all ready changes nothing.  The checks and
// the protect calls run without a lock: the mirror wait alone may take 40
// seconds a pair.
//
// A try names each pair in the record of protections being made
// (qor_protecting.h) before it protects it, then the protection its protect
// made, and the command's pairs leave the record when it ends.  So the
// server's retry of a command killed half way knows the protections its
// first try made, finishes them or rolls them back with the group, and
// leaves alone any other protection of a pair, one made before the command
// came or made again by other hands since: that one is a failure of the
// request, as a pair protected onto another mirror is.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "mirapi/api.h"
#include "mirapi/log.h"
#include "qor_cdp.h"
#include "qor_config_change.h"
#include "qor_diskid.h"
#include "qor_handlers.h"
#include "qor_heartbeat.h"
#include "qor_lock.h"
#include "qor_mirror.h"
#include "qor_model.h"
#include "qor_parse.h"
#include "qor_protecting.h"
#include "qor_protection.h"

namespace {

// The request's pairs on their way: each record is on exactly one of the
// three lists, in request order, and whatever is left on them when the
// command ends is freed with them.
class PairLists {
 public:
  PairLists() {
    INIT_LIST_HEAD(&pending);
    INIT_LIST_HEAD(&failed);
    INIT_LIST_HEAD(&done);
    INIT_LIST_HEAD(&held);
  }
  ~PairLists() {
    cdpsch_list_free(&pending);
    cdpsch_list_free(&failed);
    cdpsch_list_free(&done);
    cdpsch_list_free(&held);
  }
  PairLists(const PairLists&) = delete;
  PairLists& operator=(const PairLists&) = delete;

  struct list_head pending;  // as parsed; the pairs that passed their checks
  struct list_head failed;
  struct list_head done;     // protected
  // Protected onto the same mirror by an earlier try of the command that
  // did not live to answer (the record names them): the server's retry.
  // Done as the others.
  struct list_head held;
};

void move_to(cdpsch* pair, struct list_head* to) {
  list_del(&pair->list);
  list_add_tail(&pair->list, to);
}

bool has_text(const char* text) { return text != nullptr && text[0] != '\0'; }

// The pairs the command holds in the record of protections being made
// (qor_protecting.h): each pair it names before its protect, and each an
// earlier try made that it takes for its own.  When the command ends they
// leave the record (after a rollback's unprotects, so a try killed in the
// middle of one leaves the rest to its retry), unless kept for a later try.
class PairsBeingMade {
 public:
  PairsBeingMade() = default;
  ~PairsBeingMade() { qor_protecting_end(owned_, keep_all_ ? owned_ : kept_); }
  PairsBeingMade(const PairsBeingMade&) = delete;
  PairsBeingMade& operator=(const PairsBeingMade&) = delete;

  bool begin(const cdpsch* pair) {
    // The bitmap file an earlier protection of the disk left: a protect
    // writes it afresh, so a change tells a start that this protect got so
    // far, when zelmird cannot say it yet (qor_protecting_sweep.h).
    const std::string before = qor_protection_stamp(pair->local_guid);
    if (!qor_protecting_begin(pair->local_guid, pair->mirror_guid, before)) return false;
    owned_.push_back({pair->local_guid, pair->mirror_guid});
    return true;
  }
  bool claim(const cdpsch* pair, const std::string& stamp) {
    if (!qor_protecting_claim(pair->local_guid, pair->mirror_guid, stamp)) return false;
    owned_.push_back({pair->local_guid, pair->mirror_guid});
    return true;
  }
  void keep() { keep_all_ = true; }
  // A pair its rollback could not unprotect stays named, for a later try to
  // remove.
  void keep(const cdpsch* pair) { kept_.push_back({pair->local_guid, pair->mirror_guid}); }

 private:
  std::vector<QorPair> owned_;
  std::vector<QorPair> kept_;
  bool keep_all_ = false;
};

// A new LUN may take a while to show up: the full disk wait, with a test
// after every pass, and the last word given by one more test.
bool mirror_comes_online(const char* guid) {
  for (int pass = 0; pass < QOR_WAIT_PASSES; pass++) {
    qor_wait_pass(pass);
    if (qor_guid_online(guid)) {
      HM_LOG(LOG_INFO, "Mirror %s is finally online.", guid);
      break;
    }
  }
  return qor_guid_online(guid) == 1;
}

enum class Ready { kNo, kYes, kHeld };

// The checks of one pair, logged as each fails.
Ready pair_ready(const cdpsch* pair, PairsBeingMade* made) {
  // A pair without a GUID never reaches libmirapi: a null primary asks
  // hm_disk_stat about every protection at once.
  if (!has_text(pair->local_guid) || !has_text(pair->mirror_guid)) {
    HM_LOG(LOG_ERR, "Failed to apply HM protection, pair (%s -> %s) lacks a GUID.",
           pair->local_guid != nullptr ? pair->local_guid : "",
           pair->mirror_guid != nullptr ? pair->mirror_guid : "");
    return Ready::kNo;
  }
  const QorProtection now = qor_protection_of(pair->local_guid, pair->mirror_guid);
  switch (now.held) {
    case QorHeld::kSameMirror:
      // A command killed after this protection was made and before it
      // answered: the server's retry finds the pair done.  Only the record
      // tells it from one made before the command, the same pair protected
      // again by other hands after the try's protection went among them (an
      // unreadable record tells nothing: the pair is then left as it
      // stands).
      if (made->claim(pair, now.stamp)) {
        HM_LOG(LOG_INFO, "Disk %s is already protected onto %s.", pair->local_guid,
               pair->mirror_guid);
        return Ready::kHeld;
      }
      [[fallthrough]];
    case QorHeld::kOther:
      HM_LOG(LOG_ERR, "Failed to apply HM protection, disk %s is already protected.", pair->local_guid);
      return Ready::kNo;
    case QorHeld::kNone:
    case QorHeld::kUnknown:  // its protect call fails then
      break;
  }
  if (!qor_guid_online(pair->local_guid)) {
    HM_LOG(LOG_ERR, "Failed to apply HM protection, disk %s is offline.", pair->local_guid);
    return Ready::kNo;
  }
  if (!mirror_comes_online(pair->mirror_guid)) {
    HM_LOG(LOG_ERR, "Failed to apply HM protection, mirror %s is still offline.", pair->mirror_guid);
    return Ready::kNo;
  }
  return Ready::kYes;
}

// Whether the pair is protected after its protect.  A protect that failed
// may have been carried out all the same (its answer lost when zelmird's
// time-out passed or the connection dropped): zelmird is asked before the
// pair counts as failed, so that a group's rollback removes it too and a
// single disk keeps its schedule.  A pair the record cannot name is not
// protected: a retry would take the protection for one that stood before.
// What the protect made is named in the record at once, for the retry
// should this try not live to answer.
bool protect(const cdpsch* pair, PairsBeingMade* made) {
  if (!made->begin(pair)) return false;
  const bool done = hm_disk_protect(pair->local_guid, pair->mirror_guid) >= 0;
  const QorProtection now = qor_protection_of(pair->local_guid, pair->mirror_guid);
  if (!done) {
    if (now.held != QorHeld::kSameMirror) return false;
    HM_LOG(LOG_INFO, "Disk %s is protected onto %s all the same.", pair->local_guid,
           pair->mirror_guid);
  }
  if (now.held == QorHeld::kSameMirror && !now.stamp.empty())
    qor_protecting_made(pair->local_guid, pair->mirror_guid, now.stamp);
  return true;
}

// false when it stopped for a withdrawal.
bool protect_all(PairLists* lists, PairsBeingMade* made) {
  struct list_head *pos, *n;
  list_for_each_safe(pos, n, &lists->pending) {
    cdpsch* pair = list_entry(pos, cdpsch, list);
    // A withdrawal reads the protections it removes once, as it starts: none
    // may be made after that (the mirror wait before this may be long).
    if (qor_withdrawal_seen()) {
      HM_LOG(LOG_WARNING, "The host was withdrawn meanwhile, disk %s is not protected.",
             pair->local_guid);
      return false;
    }
    HM_LOG(LOG_INFO, "Applying HM protection for disk %s.", pair->local_guid);
    if (!protect(pair, made)) {
      HM_LOG(LOG_ERR, "Failed to apply hostmirror protection (%s -> %s).", pair->local_guid,
             pair->mirror_guid);
      move_to(pair, &lists->failed);
    } else {
      HM_LOG(LOG_INFO, "Protection is applied successfully to local disk: %s.", pair->local_guid);
      move_to(pair, &lists->done);
    }
  }
  return true;
}

void unprotect_done(struct list_head* done, PairsBeingMade* made) {
  struct list_head *pos, *n;
  list_for_each_safe(pos, n, done) {
    cdpsch* pair = list_entry(pos, cdpsch, list);
    HM_LOG(LOG_INFO, "Removing HM protection for disk %s.", pair->local_guid);
    if (hm_disk_unprotect(pair->local_guid) < 0) {
      HM_LOG(LOG_ERR, "Failed to remove HM protection for disk %s.", pair->local_guid);
      made->keep(pair);
    }
    list_del(&pair->list);
    cdpsch_free(pair);
  }
}

// A group is protected whole or not at all: what an earlier try of the same
// request left protected goes too, and nothing else.
void rollback(const char* group, PairLists* lists, PairsBeingMade* made) {
  HM_LOG(LOG_INFO, "Application of HM protection for group %s has failed, rollback.", group);
  unprotect_done(&lists->done, made);
  unprotect_done(&lists->held, made);
  HM_LOG(LOG_INFO, "Rollback complete.");
}

// The statuses of the schedule step: kept, the host no longer managed (it
// keeps no schedule), or a schedule the configuration file could not take
// (not applied: the server's retry finds the pairs protected onto their
// mirrors and applies it).
enum class Kept { kYes, kWithdrawn, kNotSaved };

Kept schedule_group(const char* group, uint64_t con_start, uint64_t start, uint32_t interval) {
  HM_LOG(LOG_INFO, "Apply CDP schedule for group.");
  MutexLock l(&g_qor->mutex);
  // A host released while its protections were made keeps no schedule.
  if (!qor_managed_locked()) return Kept::kWithdrawn;
  QorConfigChange change(g_qor);
  std::vector<std::string> named;
  struct list_head* pos;
  list_for_each(pos, &g_qor->groups) {
    backup_group* grp = list_entry(pos, backup_group, list);
    if (grp->name == nullptr || strcmp(grp->name, group) != 0) continue;
    HM_LOG(LOG_INFO, "Found group %s, applying CDP schedule.", grp->name);
    grp->con_start_time = con_start;
    grp->start_time = start;
    grp->interval = interval;
    named.emplace_back(grp->name);
  }
  if (named.empty()) return Kept::kYes;
  if (change.commit() != 0) return Kept::kNotSaved;
  list_for_each(pos, &g_qor->groups) {
    backup_group* grp = list_entry(pos, backup_group, list);
    if (grp->name != nullptr && strcmp(grp->name, group) == 0) _register_for_grpsch(grp);
  }
  return Kept::kYes;
}

// The disk's schedule moves from the request's lists into the
// configuration, in place of any schedule the disk had.
Kept schedule_disk(cdpsch* pair, uint64_t con_start, uint64_t start, uint32_t interval) {
  HM_LOG(LOG_INFO, "Apply CDP schedule for single disk.");
  list_del(&pair->list);
  pair->con_start_time = con_start;
  pair->start_time = start;
  pair->interval = interval;
  MutexLock l(&g_qor->mutex);
  if (!qor_managed_locked()) {
    cdpsch_free(pair);
    return Kept::kWithdrawn;
  }
  QorConfigChange change(g_qor);
  qor_remove_cdpsch(pair->local_guid, nullptr);
  list_add_tail(&pair->list, &g_qor->cdpschs);
  // Undone, the change takes pair with it.
  if (change.commit() != 0) return Kept::kNotSaved;
  // Registered under the lock: once it is released the record is the
  // configuration's, and a DEL_BACKUP may free it.
  _register_for_cdpsch(pair);
  return Kept::kYes;
}

Kept apply_schedule(const qor_schedule& sched, const char* group, cdpsch* single,
                    PairLists* lists) {
  HM_LOG(LOG_INFO, "Received Schedule information Console StartTime: %lu, Interval: %u",
         static_cast<unsigned long>(sched.start_time), sched.interval);
  if (sched.start_time == 0 || sched.interval == 0) {
    HM_LOG(LOG_INFO, "The request doesn't specify any CDP schedule.");
    return Kept::kYes;
  }
  uint64_t start = qor_sched_start(sched.start_time, sched.interval, hl_time(nullptr));
  if (group[0] != '\0') {
    Kept kept = schedule_group(group, sched.start_time, start, sched.interval);
    if (kept == Kept::kYes && !list_empty(&lists->done)) HM_LOG(LOG_DEBUG, "free success list");
    return kept;
  }
  if (single != nullptr) return schedule_disk(single, sched.start_time, start, sched.interval);
  HM_LOG(LOG_WARNING, "No disk in the request to keep the CDP schedule.");
  return Kept::kYes;
}

void reply_failures(qorc_req* req, const struct list_head* failed) {
  std::vector<qor_failure_item> items;
  const struct list_head* pos;
  list_for_each(pos, failed) {
    const cdpsch* pair = list_entry(pos, cdpsch, list);
    items.push_back({pair->local_guid, pair->mirror_guid});
  }
  uint32_t len = 0;
  char* text = qor_failure_xml(QOR_FAIL_ADD_BACKUP, items.data(), items.size(), &len);
  qor_reply_document(req, text, len);
}

}  // namespace

int add_backup(qorc_req* req) {
  HM_LOG(LOG_INFO, "Recv cmd: ADD_BACKUP");
  if (req == nullptr) {
    HM_LOG(LOG_ERR, "Failed to parse null request.");
    return 1;
  }
  if (!qor_managed()) {
    HM_LOG(LOG_ERR, "Failed to add backup relationships for unprotected client.");
    return 50;
  }
  PairLists lists;
  qor_schedule sched = {0, 0};
  char group[QOR_ARG_BUF] = {0};
  if (xml_to_cdpsch_list(req->recvxml, &lists.pending, &sched, group) != 0) {
    HM_LOG(LOG_ERR, "Failed to fetch backup info from xml");
    return 4;
  }
  PairsBeingMade being_made;

  cdpsch* single = nullptr;  // a single-disk request's last pair keeps the schedule
  struct list_head *pos, *n;
  list_for_each_safe(pos, n, &lists.pending) {
    cdpsch* pair = list_entry(pos, cdpsch, list);
    if (group[0] != '\0') {
      HM_LOG(LOG_INFO, "Request contains group name %s, add backup for group.", group);
    } else {
      HM_LOG(LOG_INFO, "Request doesn't contain group name, add backup for single disk.");
      single = pair;
    }
    switch (pair_ready(pair, &being_made)) {
      case Ready::kNo:
        move_to(pair, &lists.failed);
        break;
      case Ready::kHeld:
        move_to(pair, &lists.held);
        break;
      case Ready::kYes:
        break;
    }
  }
  HM_LOG(LOG_INFO, "Finished scanning all the disks.");

  bool stopped = false;  // by a withdrawal, before a protect
  if (list_empty(&lists.failed)) {
    HM_LOG(LOG_INFO, "All the disks are ready for protection application.");
    stopped = !protect_all(&lists, &being_made);
  }
  if (group[0] != '\0' && !list_empty(&lists.failed) &&
      (!list_empty(&lists.done) || !list_empty(&lists.held)))
    rollback(group, &lists, &being_made);
  // A withdrawal since the first test may have removed the host's
  // protections before these were made: they go again.
  const bool withdrawn = stopped || (!list_empty(&lists.done) && qor_withdrawal_seen());
  if (withdrawn) {
    HM_LOG(LOG_WARNING, "The host was withdrawn meanwhile, its new protections are removed.");
    unprotect_done(&lists.done, &being_made);
  }

  HM_LOG(LOG_INFO, "Update backup relationships in global variables g_client.");
  qor_reload_backups();
  if (withdrawn) return 50;

  if (list_empty(&lists.failed)) {
    switch (apply_schedule(sched, group, single, &lists)) {
      case Kept::kYes:
        break;
      case Kept::kWithdrawn:
        HM_LOG(LOG_WARNING, "The host was withdrawn meanwhile, no CDP schedule kept.");
        return 50;
      case Kept::kNotSaved:
        // The server's retry finds its pairs its own and sets the schedule.
        being_made.keep();
        HM_LOG(LOG_ERR, "Operation ADD_BACKUP failed: its CDP schedule could not be saved.");
        return 1;
    }
  }

  if (list_empty(&lists.failed)) {
    HM_LOG(LOG_INFO, "Operation ADD_BACKUP successed.");
    return 0;
  }
  HM_LOG(LOG_INFO, "List containing failed backup relationships is not empty.");
  HM_LOG(LOG_INFO, "Dump failed backup relationships into XML document.");
  reply_failures(req, &lists.failed);
  HM_LOG(LOG_INFO, "Operation ADD_BACKUP failed.");
  return 1;
}
