// A full copy a protection is owed, written down where it outlives the
// daemon, the module and a power cut.
//
// The bitmap is what tells a later copy which chunks differ.  When it can no
// longer be trusted (a page write failed: a bit the module set in memory
// may be missing on disk), only a full copy makes the mirror whole, and the
// bitmap file itself is no place to say so.  The record is a file of its own
// per protection in the configuration directory, "hm_<key>.fullcopy";
// whether it exists is all it says, so it is never read partly.
#ifndef ZELMIR_DAEMON_HM_OWED_H
#define ZELMIR_DAEMON_HM_OWED_H

struct hmdev;

// 0 once the record of @key is on disk (file and directory synced), else
// -errno.
int hm_owed_copy_record(const char* key);
// 1 when @key has a record, 0 when it has none; 1 too when that cannot be
// told (the directory cannot be read), which costs a copy at worst.
int hm_owed_copy_recorded(const char* key);
// 0 once the record of @key is gone from disk (or was never there), else
// -errno.
int hm_owed_copy_forget(const char* key);

// The protection owes a full copy from now on (hmdev copy_owed, so the
// status stops saying finished at once), and its record is written: 0 once
// it is on disk, else -errno (still owed in memory for this run).
int hm_owed_copy_owe(struct hmdev* dev);

// At start-up, alone: every protection of the registry with a record owes
// its full copy (hmdev copy_owed).
void hm_owed_copy_load(void);

// A kernel status said that the protection's bitmap failed a page write:
// the full copy is recorded (once per run of the daemon) and said at the
// error level; until the copy runs on a good bitmap the status does not say
// finished.
void hm_owed_bitmap_failed(struct hmdev* dev);

// Why no copy can start now, the owed one or one asked for: the bitmap the
// module holds failed a page write (an Initialize would fail on it after
// marking every chunk again), or the file at its path is no longer the one
// the module loaded (the copy's bits would go where the next load does not
// look).  The copy, owed from then on, waits for the module's next load,
// which brings a bitmap that can be written.  A text that says why, or null
// when the bitmap holds no copy back.
const char* hm_owed_copy_held_by_bitmap(struct hmdev* dev);

#endif  // ZELMIR_DAEMON_HM_OWED_H
