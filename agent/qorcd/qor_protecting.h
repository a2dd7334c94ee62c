// The pairs ADD_BACKUP is protecting, in a small file of qorcd's own beside
// its configuration.  Each try of the command names a pair there before it
// protects it, and once the protect has made it, names the protection
// itself (qor_protection.h: the stamp of the bitmap file zelmird wrote for
// it).  The command's pairs leave the file when it ends.  So a pair found
// protected onto its mirror is a later try's own (an earlier try made it
// and did not live to answer) only while the file names that very
// protection and no running command holds it.  Any other protection of the
// pair, one made again by other hands after the try's went among them,
// stood before the command came and is none of its to finish or to undo.
//
// The file is one line per pair, "LOCAL MIRROR MARK\n", where MARK is
// "made:STAMP" (the try's protection) or "making:RUN:BEFORE" (the try had
// not learnt what its protect made; RUN names the supervisor whose working
// processes made the try, BEFORE the stamp the pair's bitmap file had
// before the protect, or "none").  It is written whole to a temporary name,
// synced and renamed over it (qor_save_whole); no file is a record that
// names nothing.  An older qorcd wrote "LOCAL MIRROR\n": such a line names
// no protection (see qor_protecting.cc).  One lock, a leaf, serialises the
// changes of the commands that run beside each other and the sweep;
// nothing else is taken under it, and no libmirapi call is made under it.
#ifndef ZELMIR_AGENT_QORCD_QOR_PROTECTING_H
#define ZELMIR_AGENT_QORCD_QOR_PROTECTING_H

#include <string>
#include <vector>

#define QOR_PROTECTING_PATH "/etc/zeltidewell/qorcd.protecting"

struct QorPair {
  std::string local;
  std::string mirror;  // empty: any mirror (qor_protecting_drop)
};

// An entry of the record.
struct QorProtecting {
  enum class Mark { kNone, kMaking, kMade };
  QorPair pair;
  Mark mark = Mark::kNone;  // kNone: a line of an older qorcd
  std::string id;           // kMaking: "RUN:BEFORE"; kMade: the protection's stamp
};

// Gives the supervisor's run its own name, which every working process it
// forks inherits.  A process that never called it names a run of its own
// at the first need.
void qor_protecting_new_run(void);
// The run's name.
std::string qor_protecting_run(void);

// A command is about to protect local onto mirror, whose bitmap file has
// the stamp before (empty: none): the record names the pair as being made,
// and the pair is the command's while it runs.  true
// once the file names it; false (logged) when it does not: another running
// command holds the pair, the file could not be read whole or written, or
// a GUID cannot be held in it (empty, longer than QOR_PROTECTING_GUID_MAX,
// or with a blank or control character).
bool qor_protecting_begin(const char* local, const char* mirror, const std::string& before,
                          const char* path = QOR_PROTECTING_PATH);

// The command's protect made the protection named by stamp: the record
// names it, so that a later try knows it.  Failures are logged; the pair
// then stays named as being made, which no later try takes for its own.
void qor_protecting_made(const char* local, const char* mirror, const std::string& stamp,
                         const char* path = QOR_PROTECTING_PATH);

// local is protected onto mirror by the protection named by stamp: true
// when the record names that protection as an earlier try's and no running
// command holds the pair; the pair is then the caller's while it runs.  An
// entry of the pair that names anything else names a protection that is
// gone, and is dropped.  A record not read whole names nothing (logged).
bool qor_protecting_claim(const char* local, const char* mirror, const std::string& stamp,
                          const char* path = QOR_PROTECTING_PATH);

// A command ends: its pairs are no longer held, and leave the record but
// for kept, which stay named for a later try.  Failures are logged.
void qor_protecting_end(const std::vector<QorPair>& owned, const std::vector<QorPair>& kept,
                        const char* path = QOR_PROTECTING_PATH);

// Drops every entry that names one of pairs (its mirror too, unless that
// is empty).  Failures are logged; the file is rewritten only when it
// named one of them.
void qor_protecting_drop(const std::vector<QorPair>& pairs, const char* path = QOR_PROTECTING_PATH);

// Forgets every pair: the host's withdrawal has removed its protections,
// and no later command may take one made again by other hands for its own.
// Failures are logged.
void qor_protecting_clear(const char* path = QOR_PROTECTING_PATH);

// The entries no running command holds; false when the record cannot be
// read whole.
bool qor_protecting_idle(std::vector<QorProtecting>* entries,
                         const char* path = QOR_PROTECTING_PATH);

// What became of an idle entry: it is replaced by to, or dropped when to
// is null, only while the record still holds it as it was and no command
// has taken its pair meanwhile.  Failures are logged.
void qor_protecting_settle(const QorProtecting& was, const QorProtecting* to,
                           const char* path = QOR_PROTECTING_PATH);

constexpr size_t QOR_PROTECTING_GUID_MAX = 255;

#endif  // ZELMIR_AGENT_QORCD_QOR_PROTECTING_H
