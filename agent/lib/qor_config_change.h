// A change of the configuration that must outlive a restart.  The file is
// what a restarted qorcd believes, so a command may answer that its change
// was made only once the file holds it.
//
// Begun under the configuration lock, before the command touches the
// handle: what commands change (alias, manager, schedules, groups) is
// copied.  commit() writes the whole handle; when the file could not take
// it, the copy is put back, so the handle says again what the file says,
// and the command answers a failure.  The same command asked again once the
// cause is gone (a directory made writable, space freed) then finds what it
// found the first time and finishes.
//
// Jobs follow the configuration: a command changes them only after a
// commit that succeeded, still in the same hold of the lock.  Records the
// command found in the handle must not be used after a failed commit: the
// handle holds the copy's records then, and the command's were freed.
#ifndef ZELMIR_AGENT_LIB_QOR_CONFIG_CHANGE_H
#define ZELMIR_AGENT_LIB_QOR_CONFIG_CHANGE_H

#include <string>

#include "qor_model.h"

class QorConfigChange {
 public:
  // qor's mutex is held, and stays held until the commit.
  explicit QorConfigChange(qor_t* qor, const char* path = QOR_CONF_PATH);
  ~QorConfigChange();
  QorConfigChange(const QorConfigChange&) = delete;
  QorConfigChange& operator=(const QorConfigChange&) = delete;

  // 0 when the file holds the handle; -1 (logged) when it does not, the
  // handle then put back as it was when the change began.  When even the
  // copy could not be made (no memory), the handle keeps the change and the
  // log says that it differs from the file.
  int commit();
  // Puts the handle back as it was when the change began, without writing:
  // for a change that could not be made whole (no memory).
  void undo();

 private:
  qor_t* const qor_;
  const std::string path_;
  qor_t* before_;
};

#endif  // ZELMIR_AGENT_LIB_QOR_CONFIG_CHANGE_H
