// REFRESH_SERVER: the managing server has new addresses.  The agent takes
// them, moves its iSCSI channel to the server's target at a new address,
// rescans its disks and makes the next heartbeat come within 5 seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "mirapi/log.h"
#include "qor_conf.h"
#include "qor_config_change.h"
#include "qor_handlers.h"
#include "qor_heartbeat.h"
#include "qor_iscsi.h"
#include "qor_iscsi_files.h"
#include "qor_jobs.h"
#include "qor_lock.h"
#include "qor_model.h"
#include "qor_parse.h"
#include "zel/zeldisk.h"

namespace {

struct ManagerFree {
  void operator()(qor_manager* m) const { qor_manager_free(m); }
};
struct NodeFree {
  void operator()(qor_iscsi_node* n) const { qor_iscsi_node_free(n); }
};

// Sets iqn as the configured manager's target in memory; false when memory
// runs out.  Configuration lock held.
bool set_target_locked(const std::string& iqn) {
  if (g_qor->manager == nullptr) return true;
  char* copy = strdup(iqn.c_str());
  if (copy == nullptr) return false;
  free(g_qor->manager->target_iqn);
  g_qor->manager->target_iqn = copy;
  return true;
}

enum class Stored { kYes, kNoMemory, kNotSaved };

// Records iqn as the configured manager's target and saves the file.  A
// target the file could not take is not recorded: the new session stays,
// and the server's retry finds it and finishes the move.  Configuration
// lock held.
Stored store_target_locked(const std::string& iqn) {
  QorConfigChange change(g_qor);
  if (!set_target_locked(iqn)) {
    HM_LOG(LOG_ERR, "Failed to allocate memory");
    return Stored::kNoMemory;
  }
  return change.commit() == 0 ? Stored::kYes : Stored::kNotSaved;
}

// Whether the request names the configured manager (same ID, the same
// addresses) with a target other than the recorded one.  Configuration lock
// held.
bool target_differs_locked(const qor_manager* mngr) {
  if (!qor_managed_locked() || mngr->guid == nullptr) return false;
  if (mngr->target_iqn == nullptr || mngr->target_iqn[0] == '\0') return false;
  if (strcmp(mngr->guid, g_qor->manager->guid) != 0) return false;
  const char* mine = g_qor->manager->target_iqn;
  return mine == nullptr || strcmp(mine, mngr->target_iqn) != 0;
}

// Ends the sessions to iqn at each old address but the one just logged in
// at: a logout by IQN alone would end the new session too, and without
// this the old ones stay and the mirror LUN is reached twice.  A portal
// without a session only logs its failed logout.
void logout_old_portals(const char* iqn, const std::vector<uint32_t>& old_addrs, uint32_t now_at) {
  std::unique_ptr<qor_iscsi_node, NodeFree> tgt(
      static_cast<qor_iscsi_node*>(calloc(1, sizeof(qor_iscsi_node))));
  std::unique_ptr<qor_iscsi_node, NodeFree> init(
      static_cast<qor_iscsi_node*>(calloc(1, sizeof(qor_iscsi_node))));
  if (tgt == nullptr || init == nullptr || (tgt->iqn = strdup(iqn)) == nullptr) {
    HM_LOG(LOG_ERR, "Failed to allocate memory");
    return;
  }
  for (uint32_t addr : old_addrs) {
    if (addr == now_at || qor_iscsi_addr_unset(addr)) continue;
    tgt->addr = addr;
    qor_iscsi_logout_channel(tgt.get(), init.get());
  }
}

// Logs in to the request's target at each new address in turn, until one
// login succeeds; only then is the old channel logged out (the old target,
// or the same target at its old portals), so a server whose new addresses
// cannot be reached leaves the host its old channel (and the configured
// target that names it).  false when memory ran out; *withdrawn when the
// host was no longer managed once the login was up (the new session is
// logged out again and the old one left to the withdrawal); *not_saved when
// the file could not take the new target (the old channel stays, and so
// does the new session, which the server's retry takes).  Channel lock
// held.
bool move_channel(const qor_manager* mngr, const std::string& old_iqn,
                  const std::vector<uint32_t>& old_addrs, bool* withdrawn, bool* not_saved) {
  const char* iqn = mngr->target_iqn;
  if (iqn == nullptr || iqn[0] == '\0') return true;
  std::unique_ptr<qor_iscsi_node, NodeFree> node(
      static_cast<qor_iscsi_node*>(calloc(1, sizeof(qor_iscsi_node))));
  if (node == nullptr || (node->iqn = strdup(iqn)) == nullptr) {
    HM_LOG(LOG_ERR, "Failed to allocate memory");
    return false;
  }
  bool up = false;
  // A move killed after its login left the session to the new target but
  // recorded none: it is taken as it stands (a second login to it fails),
  // and the move finishes with the record and the old channel's logout.
  if (old_iqn != iqn && qor_iscsi_channel_exist(node.get(), nullptr)) {
    HM_LOG(LOG_INFO, "Iscsi session(tgt: %s) already exist", iqn);
    MutexLock config(&g_qor->mutex);
    if (!qor_managed_locked())
      *withdrawn = true;
    else
      *not_saved = store_target_locked(iqn) == Stored::kNotSaved;
    up = !*withdrawn;
  }
  const list_head* pos;
  list_for_each(pos, &mngr->ips) {
    if (up || *withdrawn || *not_saved) break;
    node->addr = list_entry(pos, ip_entry, list)->addr;
    if (qor_establish_iscsi_channel_auto(node.get()) != 0) continue;
    char addr[INET_ADDRSTRLEN] = "";
    in_addr a{node->addr};
    inet_ntop(AF_INET, &a, addr, sizeof(addr));
    HM_LOG(LOG_INFO, "Connect to '%s'(%s:%d) success", iqn, addr, ntohs(node->port));
    MutexLock config(&g_qor->mutex);
    if (!qor_managed_locked()) {
      *withdrawn = true;
      break;
    }
    *not_saved = store_target_locked(iqn) == Stored::kNotSaved;
    up = true;
    break;
  }
  if (*withdrawn) {
    HM_LOG(LOG_WARNING, "The host was withdrawn meanwhile, logging out of %s.", iqn);
    std::unique_ptr<qor_iscsi_node, NodeFree> init(
        static_cast<qor_iscsi_node*>(calloc(1, sizeof(qor_iscsi_node))));
    if (init != nullptr) qor_iscsi_logout_channel(node.get(), init.get());
    return true;
  }
  if (!up) {
    HM_LOG(LOG_INFO, "Failed to connect to '%s'", iqn);
    return true;
  }
  if (*not_saved) {
    HM_LOG(LOG_ERR, "Target '%s' not recorded, the old channel stays.", iqn);
    return true;
  }
  if (old_iqn.empty()) return true;
  if (old_iqn != iqn)
    qor_cancel_iscsi_channel_all(old_iqn.c_str());
  else
    logout_old_portals(iqn, old_addrs, node->addr);
  return true;
}

// The next heartbeat within 5 seconds, never later than it was due: a
// stream of refreshes, one every 4 seconds, would otherwise put it off for
// good.
void hasten_heartbeat() {
  const int64_t now = job_now();
  job_update(JOB_HEARTBEAT, nullptr, [now](job_status* job) {
    job->backoff = 1;
    job->next_time = std::min<int64_t>(job->next_time, now + 5);
  });
  timer_wake();
}

}  // namespace

int refresh_server(qorc_req* req) {
  if (req == nullptr) return 1;
  // Held from the manager test to the end of the channel's move: a
  // withdrawal logs out only after it, and a heartbeat's check of the
  // channel does not run in between.
  MutexLock channel(&g_channel_lock);
  if (!qor_managed()) return 50;
  std::unique_ptr<qor_manager, ManagerFree> mngr(xml_to_manager(req->recvxml));
  if (mngr == nullptr) {
    HM_LOG(LOG_ERR, "Failed to fetch manager from xml");
    return 4;
  }

  bool rescan = true;
  bool changed;
  bool moving = false;  // the channel goes to the request's target
  // The whole old IQN (iSCSI names run to 223 characters), for its logout,
  // and the addresses its channel was made at.
  std::string old_iqn;
  std::vector<uint32_t> old_addrs;
  {
    MutexLock config(&g_qor->mutex);
    changed = is_manager_changed(mngr.get()) == 1;
    // The addresses taken already but the target not: a move that did not
    // live to record its target (or to log in) is finished now.
    const bool retarget = !changed && target_differs_locked(mngr.get());
    if (retarget) {
      const char* target = g_qor->manager->target_iqn;
      if (target != nullptr) old_iqn = target;
      moving = true;
    }
    if (changed) {
      moving = true;
      const char* target = g_qor->manager->target_iqn;
      if (target != nullptr && target[0] != '\0') {
        old_iqn = target;
        HM_LOG(LOG_DEBUG, "old_tgt_iqn:%s\n", old_iqn.c_str());
        const list_head* pos;
        list_for_each(pos, &g_qor->manager->ips) {
          old_addrs.push_back(list_entry(pos, ip_entry, list)->addr);
        }
      }
      QorConfigChange change(g_qor);
      if (qor_mngr_appoint(mngr.get(), g_qor) < 0) {
        HM_LOG(LOG_ERR, "Failed to appoint manager");
        return 1;
      }
      // The old channel stays until a new one replaces it, and with it the
      // target that names it (the reset and the heartbeat's check use it).
      if (!old_iqn.empty() && !set_target_locked(old_iqn)) {
        HM_LOG(LOG_ERR, "Failed to allocate memory");
        change.undo();
        return 1;
      }
      // Addresses the file could not take are not taken: the server's retry
      // finds them new again.
      if (change.commit() != 0) {
        HM_LOG(LOG_ERR, "Failed to appoint manager");
        return 1;
      }
    }
  }
  bool withdrawn = false;
  bool not_saved = false;
  if (moving && !move_channel(mngr.get(), old_iqn, old_addrs, &withdrawn, &not_saved))
    rescan = false;
  channel.unlock();
  if (withdrawn) return 50;
  if (not_saved) return 1;

  if (rescan) {
    if (zeldisk_rescan_dev(0) == 1)
      HM_LOG(LOG_INFO, "Zeldisk rescan all of device success.");
    else
      HM_LOG(LOG_INFO, "Zeldisk rescan all of devcie failed.");
  }
  hasten_heartbeat();
  return 0;
}
