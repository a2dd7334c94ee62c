// A protection of a pair as zelmird holds it now, and what tells it from
// another protection of the same pair made before or after it.
//
// zelmird's status names a protection by its two disks alone, and a pair
// protected again carries the same GUIDs, paths and often the same index.
// What differs is its bitmap file: zelmird writes the file afresh at every
// protect (reusing the file an earlier protection of the disk left), and
// the module writes its pages in place below the file system.  So the
// file's identity and the times of its last write name the protection: the
// stamp "DEV:INO:MTIME:CTIME".  A write to the file by anything else (a
// file made anew after the module lost the protection, a copy's state)
// changes it too: the protection is then one no record can name, which
// only ever makes a try take less for its own.
#ifndef ZELMIR_AGENT_QORCD_QOR_PROTECTION_H
#define ZELMIR_AGENT_QORCD_QOR_PROTECTION_H

#include <string>

enum class QorHeld {
  kNone,        // zelmird holds no protection of the disk
  kSameMirror,  // it protects the disk onto the pair's mirror
  kOther,       // onto another mirror
  kUnknown,     // it did not answer
};

struct QorProtection {
  QorHeld held = QorHeld::kUnknown;
  std::string stamp;  // kSameMirror: the protection's stamp; empty when unknown
};

// Asks zelmird what it protects local onto (one exchange; no lock held).
QorProtection qor_protection_of(const char* local, const char* mirror);

// The stamp of the protection whose primary zelmird calls primary_guid;
// empty when its bitmap file cannot be looked at.
std::string qor_protection_stamp(const char* primary_guid);

#endif  // ZELMIR_AGENT_QORCD_QOR_PROTECTION_H
