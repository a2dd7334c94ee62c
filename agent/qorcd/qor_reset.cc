// The client reset: what withdrawing the host from management removes, in
// the order it has always been removed.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "mirapi/api.h"
#include "mirapi/log.h"
#include "qor_cdp.h"
#include "qor_client.h"
#include "qor_config_change.h"
#include "qor_heartbeat.h"
#include "qor_inventory.h"
#include "qor_iscsi.h"
#include "qor_jobs.h"
#include "qor_lock.h"
#include "qor_protecting.h"
#include "zel/zel_app.h"
#include "zel/zel_outside.h"

namespace {

pthread_mutex_t reset_lock = PTHREAD_MUTEX_INITIALIZER;
int reset_in_progress = 0;  // under reset_lock


// A GUID field of a status record as a terminated text.
struct GuidText {
  explicit GuidText(const char (&field)[HM_API_GUID_LEN]) {
    memcpy(text, field, HM_API_GUID_LEN);
    text[HM_API_GUID_LEN] = '\0';
  }
  char text[HM_API_GUID_LEN + 1];
};

// Every protection of list (zelmird's, whatever their state), and the
// mirror of each in the CDP-agent library's device registry. False when one
// is still held: its unprotect failed and zelmird still lists it.
bool remove_protections(const hm_disk_stat_t* list) {
  bool all = true;
  for (const hm_disk_stat_t* st = list; st != nullptr; st = st->next) {
    HM_LOG(LOG_INFO, "Remove hostmirror protection.");
    GuidText primary(st->status.primary_guid);
    GuidText mirror(st->status.mirror_guid);
    if (hm_disk_unprotect(primary.text) < 0) {
      hm_disk_stat_t* still = nullptr;
      if (hm_disk_stat_query(primary.text, &still) != 0 || still != nullptr) {
        HM_LOG(LOG_ERR, "Failed to remove hostmirror protection for disk %s.", primary.text);
        hm_disk_stat_release(still);
        all = false;
        continue;
      }
    }
    Zel_delete_dev(0, mirror.text);
  }
  return all;
}

bool is_mirror_of(const hm_disk_stat_t* list, const char* guid) {
  for (const hm_disk_stat_t* st = list; st != nullptr; st = st->next)
    if (strcmp(GuidText(st->status.mirror_guid).text, guid) == 0) return true;
  return false;
}

// The devices of the CDP-agent library that no protection has for mirror
// any more.  A withdrawal killed between an unprotect and the removal of
// its mirror's device leaves the device registered, and the withdrawal run
// again walks only the protections that are left: once every protection is
// gone, what the library still holds is theirs.
void remove_left_devices() {
  hm_disk_stat_t* held = nullptr;
  if (hm_disk_stat_query(nullptr, &held) < 0) return;
  struct list_head devs;
  INIT_LIST_HEAD(&devs);
  qor_get_devs(&devs);
  const struct list_head* pos;
  list_for_each(pos, &devs) {
    const ZelDevEntry* dev = list_entry(pos, ZelDevEntry, node);
    if (dev->guid == nullptr || is_mirror_of(held, dev->guid)) continue;
    HM_LOG(LOG_INFO, "Remove device %s that no protection holds.", dev->guid);
    Zel_delete_dev(0, dev->guid);
  }
  dev_list_free(&devs);
  hm_disk_stat_release(held);
}

// false when the file could not take the manager's removal.
bool remove_manager() {
  // The channel lock first: a set-up or move of the channel that is under
  // way ends before the logout, and none starts until the manager is gone,
  // so no session to the manager's target outlives the withdrawal.  The
  // logout runs without the configuration lock (iscsiadm may wait on a
  // portal up to its limit); nothing else changes the target meanwhile.
  MutexLock channel(&g_channel_lock);
  std::string iqn;
  bool managed = false;
  {
    MutexLock l(&g_qor->mutex);
    if (g_qor->manager != nullptr) {
      managed = true;
      HM_LOG(LOG_INFO, "Shutdown iSCSI channels.");
      if (g_qor->manager->target_iqn != nullptr) iqn = g_qor->manager->target_iqn;
    }
  }
  // A set-up or move killed after its login never recorded its target: the
  // sessions through the agent's own interfaces name it all the same.
  if (managed)
    for (const std::string& own : qor_iscsi_own_targets())
      if (own != iqn) qor_cancel_iscsi_channel_all(own.c_str());
  if (!iqn.empty()) qor_cancel_iscsi_channel_all(iqn.c_str());
  MutexLock l(&g_qor->mutex);
  QorConfigChange change(g_qor);
  // Until this hold the host is still managed: a command that tested the
  // manager after the jobs, schedules and groups were removed above may have
  // added one of each since.  Removed again in the hold that ends the
  // management, so nothing of it outlives the withdrawal.
  qor_remove_cdpsch(nullptr, nullptr);
  backup_grp_list_free(&g_qor->groups);
  jobs_mark_deleted();
  HM_LOG(LOG_DEBUG, "Removing manager config informations.");
  qor_mngr_remove(g_qor);
  HM_LOG(LOG_DEBUG, "Manager informations are removed correctly.");
  HM_LOG(LOG_DEBUG, "Updating config file after manager removal.");
  if (change.commit() != 0) {
    // The file still names the manager, and so does memory again: the
    // withdrawal asked again finishes it.  The file also still holds the
    // schedules and groups removed above, which memory no longer has.
    HM_LOG(LOG_ERR, "Client reset not finished: the configuration still names the manager, "
                    "and its CDP schedules and groups are gone from memory only.");
    return false;
  }
  HM_LOG(LOG_DEBUG, "config file is updated correctly.");
  return true;
}

void drop_client_alias() {
  char* old = nullptr;
  {
    MutexLock l(&g_client.lock);
    old = g_client.alias;
    g_client.alias = nullptr;
  }
  free(old);
}

}  // namespace

void remove_all_apps(pthread_mutex_t* mutex) {
  MutexLock l(mutex);
  list_head *pos, *n;
  list_for_each_safe(pos, n, &g_client.apps) {
    ZelApp* app = list_entry(pos, ZelApp, node);
    Zel_delete_app(app->instance_name);
    list_del(pos);
    app_free(app);
  }
}

bool qor_withdrawal_seen(void) {
  // The flag first: a withdrawal that ends between the two tests has
  // removed the manager by the second.
  {
    MutexLock l(&reset_lock);
    if (reset_in_progress) return true;
  }
  return !qor_managed();
}

int _client_reset(void) {
  FlagTurn turn(&reset_lock, &reset_in_progress);
  if (!turn.mine()) return 0;

  // What zelmird protects is read before anything changes: a host whose
  // protections cannot be read, or not all removed, is not released, since
  // nothing would ever remove them once it is unmanaged. The manager stays,
  // so the withdrawal can be asked again.
  hm_disk_stat_t* protections = nullptr;
  if (hm_disk_stat_query(nullptr, &protections) < 0) {
    HM_LOG(LOG_ERR, "Client reset refused: hostmirror protections cannot be read.");
    return QOR_RESET_PROTECTIONS_HELD;
  }
  // Nor is a host released whose configuration cannot be written: after a
  // restart it would be managed again, without the protections and
  // schedules that were its server's.  The file is rewritten as it stands
  // first; nothing has changed when that fails.
  bool writable;
  {
    MutexLock l(&g_qor->mutex);
    writable = qor_save_config(g_qor) == 0;
  }
  if (!writable) {
    HM_LOG(LOG_ERR, "Client reset refused: the configuration file cannot be written.");
    hm_disk_stat_release(protections);
    return QOR_RESET_NOT_SAVED;
  }

  HM_LOG(LOG_INFO, "Releasing all background task.");
  jobs_mark_deleted();
  HM_LOG(LOG_INFO, "Stop heartbeat.");
  heartbeat_set_running(0);

  remove_all_apps(&g_client.lock);
  bool removed = remove_protections(protections);
  hm_disk_stat_release(protections);
  if (!removed) {
    HM_LOG(LOG_ERR, "Client reset stopped: a hostmirror protection is still held.");
    return QOR_RESET_PROTECTIONS_HELD;
  }
  remove_left_devices();
  qor_protecting_clear();

  HM_LOG(LOG_INFO, "Remove all CDP schedules.");
  qor_remove_cdpsch(nullptr, &g_qor->mutex);
  HM_LOG(LOG_INFO, "Remove all backup groups.");
  qor_remove_groups();

  if (!remove_manager()) return QOR_RESET_NOT_SAVED;
  drop_client_alias();
  return 0;
}
