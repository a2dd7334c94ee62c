// The sweep of the record of protections being made
// (qor_protecting_sweep.h).
#include "qor_protecting_sweep.h"

#include <vector>

#include "mirapi/log.h"
#include "qor_protecting.h"
#include "qor_protection.h"

namespace {

// What a try of this run that did not live to end was making, looked at as
// the working process starts: true, with its stamp in *stamp, when the
// pair's protection is that try's work.  zelmird's status does not show a
// protection whose Add the module has not answered yet; the bitmap file,
// written afresh by the protect before the Add, does.
bool made_by_the_try(const QorProtecting& e, std::string* stamp) {
  const std::string& id = e.id;
  const size_t colon = id.find(':');
  if (colon == std::string::npos || id.compare(0, colon, qor_protecting_run()) != 0) return false;
  const std::string before = id.substr(colon + 1);
  const QorProtection now = qor_protection_of(e.pair.local.c_str(), e.pair.mirror.c_str());
  if (now.held == QorHeld::kOther || now.held == QorHeld::kUnknown) return false;
  *stamp = now.held == QorHeld::kSameMirror ? now.stamp : qor_protection_stamp(e.pair.local.c_str());
  // A file no protect wrote since the try named the pair: its protect
  // never got that far.
  return !stamp->empty() && *stamp != before;
}

// What an idle entry becomes: true to keep it (as *to says), false to drop
// it.  Asks zelmird.
bool still_true(const QorProtecting& e, bool at_start, QorProtecting* to) {
  using Mark = QorProtecting::Mark;
  *to = e;
  if (e.mark == Mark::kNone) return false;
  if (e.mark == Mark::kMaking) {
    if (!at_start || !made_by_the_try(e, &to->id)) return false;
    to->mark = Mark::kMade;
    HM_LOG(LOG_INFO, "Disk %s is being protected onto %s by a command that did not live to answer.",
           e.pair.local.c_str(), e.pair.mirror.c_str());
    return true;
  }
  const QorProtection now = qor_protection_of(e.pair.local.c_str(), e.pair.mirror.c_str());
  // Not known: a protection named stays until it can be looked at.
  if (now.held == QorHeld::kUnknown) return true;
  return now.held == QorHeld::kSameMirror && !now.stamp.empty() && now.stamp == e.id;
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
