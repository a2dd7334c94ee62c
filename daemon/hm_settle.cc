#include "hm_settle.h"

#include "hm_conf.h"
#include "hm_nl.h"
#include "hm_nl_client.h"
#include "hm_registry.h"
#include "mirapi/log.h"

int g_hm_settle_wait_ms = 5000;

namespace {

int flag(struct hmdev* dev, int32_t* f) {
  pthread_mutex_lock(&dev->status_lock);
  int v = *f;
  pthread_mutex_unlock(&dev->status_lock);
  return v;
}

void set_flag(struct hmdev* dev, int32_t* f, int v) {
  pthread_mutex_lock(&dev->status_lock);
  *f = v;
  pthread_mutex_unlock(&dev->status_lock);
}

// A cancel's Stop: carried out, the cancel ends as it would have at once;
// refused, the protection is named by the files again and runs on.  With
// no answer to be seen, the module's status decides: a protection it no
// longer holds was stopped.
void settle_stop(struct hmdev* dev, int state, int rc) {
  if (state == 2) {
    int st = hm_nl_get_status(dev);
    if (st != 0 && st != -HM_NL_RET_ENOENT) {
      // The module does not answer a status either: still not known.
      pthread_mutex_lock(&dev->status_lock);
      dev->late_cmd = HM_NL_CMD_STOP_PROTECT;
      dev->late_ticket = 0;  // no answer to wait for: the next look asks the status again
      pthread_mutex_unlock(&dev->status_lock);
      return;
    }
    rc = st == 0 ? -1 : 0;
  }
  if (rc == 0) {
    HM_LOG(LOG_ERR, "hmdev %s: the module carried out the cancel's Stop: the protection is gone", dev->uuid);
    hmdev_unprotect_done(dev);
    return;
  }
  HM_LOG(LOG_ERR, "hmdev %s: the module did not stop it (%d): it stays protected and in the files", dev->uuid,
         rc);
  set_flag(dev, &dev->leaving, 0);
  hm_set_conf_dirty(1);
  write_hmdevs_to_conf();
}

// An Add.  Refused to the protect that made the protection, it goes as a
// prompt refusal would have taken it; carried out for a protection no file
// names any more, the module is made to let go of it again.
void settle_add(struct hmdev* dev, int state, int rc) {
  int fresh = flag(dev, &dev->fresh);
  if (state == 1 && rc != 0) {
    if (!fresh) return;
    HM_LOG(LOG_ERR, "hmdev %s: the module refused the protect's Add late (%d): the protection is removed",
           dev->uuid, rc);
    if (hmdev_list_del(dev)) hmdev_put(dev);
    hm_set_conf_dirty(1);
    write_hmdevs_to_conf();
    return;
  }
  set_flag(dev, &dev->fresh, 0);
  if (state != 1) return;  // the pass sees from its status what the module holds
  if (hmdev_linked(dev) && !flag(dev, &dev->leaving)) {
    if (fresh) HM_LOG(LOG_ERR, "hmdev %s: the module took the protect's Add late: it is protected", dev->uuid);
    return;
  }
  if (!hm_conf_read_whole()) {
    // Its block may be one of those that could not be read.
    HM_LOG(LOG_ERR, "hmdev %s: the module took an Add late for a protection no file names, but the files "
           "were not read whole: left running", dev->uuid);
    return;
  }
  HM_LOG(LOG_ERR, "hmdev %s: the module took an Add late for a protection no file names: stopped", dev->uuid);
  hm_nl_send_stop_protect(dev);
  hm_nl_send_del_protect(dev);
}

}  // namespace

void hmdev_unprotect_done(struct hmdev* dev) {
  pthread_mutex_lock(&dev->status_lock);
  dev->status |= 1ull << HM_DEV_STOPPED;
  dev->leaving = 0;
  pthread_mutex_unlock(&dev->status_lock);
  if (hmdev_list_del(dev)) hmdev_put(dev);
}

int hmdev_settle(struct hmdev* dev, int wait_ms) {
  int cmd = 0, rc = 0;
  int state = hm_nl_settle(dev, wait_ms, &cmd, &rc);
  if (state < 0) return 0;
  if (state == 0) return 1;
  if (cmd == HM_NL_CMD_STOP_PROTECT && flag(dev, &dev->leaving)) settle_stop(dev, state, rc);
  else if (cmd == HM_NL_CMD_ADD_PROTECT) settle_add(dev, state, rc);
  // A request of its own may have been kept meanwhile (the status read
  // above, which keeps none, or the Stop of a late Add).
  return !hm_nl_unsettled(dev) || !hmdev_linked(dev);
}

int hmdev_settle_locked(struct hmdev* dev, int wait_ms) {
  pthread_mutex_lock(&dev->cmd_lock);
  int known = hmdev_settle(dev, wait_ms);
  pthread_mutex_unlock(&dev->cmd_lock);
  return known;
}
