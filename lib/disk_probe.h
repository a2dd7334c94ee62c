// Bounded reads of a disk.  A disk may take minutes to answer (a LUN whose
// path is gone while the SCSI layer waits out its time-outs and retries), and
// a read already in the driver cannot be called back.  A program that asks
// disks about their identity or path state while it serves others (zelmird's
// status pass and requests) asks through a prober: the read runs on a thread
// of its own and is waited for a few seconds at most; a disk whose read is
// not back by then does not answer, for this caller and for every later one
// until that read returns, and no second read is sent to it meanwhile.  A
// caller that finds a read of the disk in flight for another waits for it,
// within the time that read has, and then reads: a healthy disk asked by two
// callers at once answers both, and is never taken for one that hangs.  So a
// disk that hangs costs each caller at most one wait, costs nothing once it
// is known to hang, and holds up nobody who does not ask about it.
//
// The seam is the disk's path: two callers naming one disk by one path share
// its outstanding read.  The wait is on the host's monotonic clock and as
// long on the machine's own: a test that moves the host's clock gives a disk
// no less time to answer.  Both clocks count whole milliseconds, so a wait
// may end up to one short of the limit by a finer clock.
#ifndef ZELMIR_LIB_DISK_PROBE_H
#define ZELMIR_LIB_DISK_PROBE_H

#include <stddef.h>

#include <functional>

namespace mirapi {

// How long a caller waits for a disk's answer, in milliseconds.
extern int g_disk_probe_limit_ms;

// The most a probe hands back besides its result (a sector).
constexpr size_t kProbeOutMax = 512;

// What a probe asks: it reads the disk at dev and writes what it found into
// out, returning its own result.  dev and out (kProbeOutMax zeroed bytes,
// aligned for any record) belong to the probe, never the caller: the read
// may outlive a caller that stopped waiting, so fn captures nothing of the
// caller's by reference.
typedef std::function<int(const char* dev, void* out)> probe_fn;

// Asks fn of the disk at dev and waits for it at most g_disk_probe_limit_ms.
// 0 when it answered: fn's result in *rc and the first out_len bytes of what
// it wrote copied to out.  -ETIMEDOUT when dev does not answer: its read is
// not back within the limit, or an earlier read of it was given up or is
// not back within its own limit (then fn is not run at all).  -EAGAIN when no thread could be started for
// the read, which says nothing of the disk.  Nothing is held across the wait.
int probe_disk(const char* dev, const probe_fn& fn, int* rc, void* out, size_t out_len);

// Whether a read of dev is outstanding: the disk does not answer now.
bool probe_outstanding(const char* dev);

// How many reads are outstanding, on every disk (for tests).
int probe_outstanding_count();

}  // namespace mirapi

#endif  // ZELMIR_LIB_DISK_PROBE_H
