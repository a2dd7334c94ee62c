// The sweep of the record of protections being made
// (qor_protecting_sweep.h).
#include "qor_protecting_sweep.h"

#include <vector>

#include "mirapi/log.h"
#include "qor_protecting.h"
#include "qor_protection.h"

namespace {

// What an idle entry becomes: true to keep it (as *to says), false to drop
// it.  Asks zelmird.
bool still_true(const QorProtecting& e, bool at_start, QorProtecting* to) {
  using Mark = QorProtecting::Mark;
  *to = e;
  if (e.mark == Mark::kNone) return false;
  if (e.mark == Mark::kMaking && !(at_start && e.id == qor_protecting_run())) return false;
  const QorProtection now = qor_protection_of(e.pair.local.c_str(), e.pair.mirror.c_str());
  // Not known: a protection named stays until it can be looked at; one not
  // yet named cannot be named later, when other hands may have made it.
  if (now.held == QorHeld::kUnknown) return e.mark == Mark::kMade;
  if (now.held != QorHeld::kSameMirror || now.stamp.empty()) return false;
  if (e.mark == Mark::kMade) return now.stamp == e.id;
  to->mark = Mark::kMade;
  to->id = now.stamp;
  HM_LOG(LOG_INFO, "Disk %s is protected onto %s by a command that did not live to answer.",
         e.pair.local.c_str(), e.pair.mirror.c_str());
  return true;
}

}  // namespace

void qor_protecting_sweep(bool at_start) {
  std::vector<QorProtecting> idle;
  if (!qor_protecting_idle(&idle) || idle.empty()) return;
  for (const QorProtecting& e : idle) {
    QorProtecting to;
    if (!still_true(e, at_start, &to)) {
      HM_LOG(LOG_INFO, "Pair (%s -> %s) is no longer being protected by any command.",
             e.pair.local.c_str(), e.pair.mirror.c_str());
      qor_protecting_settle(e, nullptr);
    } else if (to.mark != e.mark || to.id != e.id) {
      qor_protecting_settle(e, &to);
    }
  }
}
