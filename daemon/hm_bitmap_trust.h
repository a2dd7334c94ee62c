// Whether the bitmap file the module is about to trust is the protection's
// current one.
//
// The module takes a file's bits as the whole truth of what differs.  A file
// put back from a copy while the host was down (a /boot restored after a
// failed kernel update), or another protection's file in its place, lacks
// the bits of writes the mirror missed, and the protection would be called
// in sync over them.  Two records outlive the file: hmdev.conf's status
// (what the module last said: a recovery or a full copy under way) and the
// identity the daemon writes into every file it makes.
#ifndef ZELMIR_DAEMON_HM_BITMAP_TRUST_H
#define ZELMIR_DAEMON_HM_BITMAP_TRUST_H

#include "hm_nl.h"

// At start-up, alone, after the registry and the owed copies were read and
// before any Add Protection, for a protection the module holds (@held and
// @st as hm_nl_held_status gave them, 1 or 2): when its file names another
// protection, or says less than the status read from hmdev.conf (no chunk
// to copy while a recovery was needed, a full copy finished while one was
// under way), the protection owes a full copy, written down and said once
// at the error level.  A file of another protection that the module has not
// loaded is made anew first, so the module never loads it.
struct hmdev;
void hm_bitmap_trust_check(struct hmdev* dev, int held, const hm_nl_status_t* st);

#endif  // ZELMIR_DAEMON_HM_BITMAP_TRUST_H
