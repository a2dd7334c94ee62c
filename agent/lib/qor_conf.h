// The codec of qorcd's configuration file (QOR_CONF_PATH): the whole of a
// qor_t as one XML document, read once when the working process starts and
// written out whole after every change.
#ifndef ZELMIR_AGENT_LIB_QOR_CONF_H
#define ZELMIR_AGENT_LIB_QOR_CONF_H

#include <stddef.h>

#include "qor_model.h"

// A new handle (released with qor_free) read from the file at path, or null
// on any failure, each logged: a missing or unparsable file, a root that is
// not "Tidewell", an IPAddr that is no IPv4 address, a number that does not
// fit its field (a port above 65535, a CDPTimeout of 2^32 or more, a time of
// 2^64 or more, a negative one), no memory.  A group or
// schedule with a missing field and a Disk without DiskGUID are dropped
// alone.  A null path gives null without a log.  A disk's or a group's
// schedule whose start time has passed is moved to its next due time
// (qor_cfg_start).
qor_t* qorcfg_read(const char* path);

// Writes qor as the whole file at path.  The document goes to a temporary
// file in the same directory that is synced and renamed over path, so a
// failed write (a full disk, a read-only directory, a crash) leaves the old
// file as it was.  0 when the file holds qor now; -1 (logged, with the
// cause) when it does not, a null path or handle included.  The caller holds
// qor's mutex.
int qorcfg_write(const char* path, qor_t* qor);

// Writes len bytes of data as the whole file at path the same way (a
// temporary file "PATH.tmp", created 0600, synced and renamed over path).
// false (logged) when path still holds what it held before.
bool qor_save_whole(const char* path, const char* data, size_t len);

#endif  // ZELMIR_AGENT_LIB_QOR_CONF_H
