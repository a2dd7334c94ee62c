// The pairs ADD_BACKUP is protecting, in a small file of qorcd's own beside
// its configuration.  Each try of the command names a pair there before it
// protects it, and the command's pairs leave it when the command ends, so
// a pair found protected onto its mirror is the command's own (its earlier
// try made it and did not live to answer) only while the file names it.
// Any other such pair stood before the command came (mirctl, an earlier
// request) and is none of the command's to finish or to undo.
//
// The file is one line per pair, "LOCAL MIRROR\n", written whole to a
// temporary name, synced and renamed over it (qor_save_whole); no file is
// a record that names nothing.  One lock, a leaf, serialises the changes of
// the commands that run beside each other; nothing else is taken under it.
#ifndef ZELMIR_AGENT_QORCD_QOR_PROTECTING_H
#define ZELMIR_AGENT_QORCD_QOR_PROTECTING_H

#include <string>
#include <vector>

#define QOR_PROTECTING_PATH "/etc/zeltidewell/qorcd.protecting"

struct QorPair {
  std::string local;
  std::string mirror;  // empty: any mirror (qor_protecting_drop)
};

enum class QorNamed { kNo, kYes, kUnreadable };

// Whether the record names local onto mirror.  kUnreadable (logged) when
// the file cannot be read whole: it is no empty record then, and names no
// pair.
QorNamed qor_protecting_names(const char* local, const char* mirror,
                              const char* path = QOR_PROTECTING_PATH);

// Adds local onto mirror to the record.  true once the file names it;
// false (logged) when it does not: the file could not be read whole or
// written, or a GUID cannot be held in it (empty, longer than
// QOR_PROTECTING_GUID_MAX, or with a blank or control character).
bool qor_protecting_add(const char* local, const char* mirror,
                        const char* path = QOR_PROTECTING_PATH);

// Drops every entry that names one of pairs (its mirror too, unless that
// is empty).  Failures are logged; the file is rewritten only when it
// named one of them.
void qor_protecting_drop(const std::vector<QorPair>& pairs, const char* path = QOR_PROTECTING_PATH);

// Forgets every pair: the host's withdrawal has removed its protections,
// and no later command may take one made again by other hands for its own.
// Failures are logged.
void qor_protecting_clear(const char* path = QOR_PROTECTING_PATH);

constexpr size_t QOR_PROTECTING_GUID_MAX = 255;

#endif  // ZELMIR_AGENT_QORCD_QOR_PROTECTING_H
