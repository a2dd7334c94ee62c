// The one walk of the host's disks that a protect request needs.
#ifndef ZELMIR_DAEMON_HM_PROTECT_SCAN_H
#define ZELMIR_DAEMON_HM_PROTECT_SCAN_H

#include <stdint.h>

#include "mirapi/disk_id.h"  // HM_NAME_LEN

struct hm_protect_scan {
  int primary_whole;       // the primary's path is a whole disk of the walk
  int mirror_whole;        // the mirror's path is one too
  int carriers;            // disks whose identity is the signature's
  char other[HM_NAME_LEN]; // the second of them
  int walk_rc;             // the walk's result: 0, or negative when it failed
};

// Walks the whole disks once for what a protect checks of its two paths and
// of the primary's identity: which paths are whole disks, and how many disks
// carry the identity of @signature, counted as the registry finds a volume
// by it (a disk down, or whose identity cannot be read, carries none).  Each
// disk is asked whether it is a storage LUN and then only its own kind of
// identity; whether its path is down only when that identity matches.
void hm_scan_for_protect(const char* ppath, const char* mpath, uint32_t signature,
                         struct hm_protect_scan* out);

#endif  // ZELMIR_DAEMON_HM_PROTECT_SCAN_H
