// A configuration change that is put back when the file cannot take it.
#include "qor_config_change.h"

#include "mirapi/log.h"
#include "qor_conf.h"

QorConfigChange::QorConfigChange(qor_t* qor, const char* path)
    : qor_(qor),
      path_(path != nullptr ? path : ""),
      before_(qor != nullptr ? qor_copy_changeable(qor) : nullptr) {}

QorConfigChange::~QorConfigChange() { qor_free(before_); }

int QorConfigChange::commit() {
  if (qorcfg_write(path_.c_str(), qor_) == 0) return 0;
  if (before_ == nullptr) {
    HM_LOG(LOG_ERR, "Configuration not saved, and what was changed in memory stays: it differs "
                    "from '%s' until the next save.", path_.c_str());
    return -1;
  }
  undo();
  HM_LOG(LOG_ERR, "Configuration not saved: the change is undone, '%s' is left as it was.",
         path_.c_str());
  return -1;
}

void QorConfigChange::undo() {
  if (before_ == nullptr) return;
  // The handle takes the copy back; what the command changed goes with
  // before_ when this ends.
  qor_swap_changeable(qor_, before_);
}
