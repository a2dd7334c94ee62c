// The signature transfer of the disk-identity routines, apart from the
// device checks so it can be exercised on any descriptor.
#ifndef ZELMIR_LIB_DISK_ID_INTERNAL_H
#define ZELMIR_LIB_DISK_ID_INTERNAL_H

#include <stdint.h>

#include "hm_volume.h"

namespace mirapi {

// Seeks fd to byte 440 and reads (write false) or writes the 4 signature
// bytes.  0, or a negative errno (-EIO for a short transfer, whatever errno
// says) with *step set to "seek", "read" or "write".
int signature_at(int fd, uint32_t *sig, bool write, const char **step);

// Whether a block device's sysfs directory is a partition's (it holds a
// "partition" attribute).  A partition's bytes 440..443 are no disk
// signature and it is never a LUN, so the lookups pass it by, whether or
// not the sysfs walk lists partitions at all.
bool sysfs_is_partition(const char *sysfs_dir);

// Walks the whole disks sysfs lists in its order: names of devices that are
// never disks of the system, partitions and names whose device file is
// missing are passed by.  visit gets the device path under /dev (a "!" in
// the name made a "/" when slashes is set) and ends the walk by returning
// non-zero.  0, -1 when the class cannot be opened, -2 when it has no
// device list.
typedef int (*disk_visit_fn)(const char *path, void *arg);
int walk_disks(bool slashes, disk_visit_fn visit, void *arg);

// What a walk of every disk asks of each one.  It is read through the
// prober (disk_probe.h) in one bounded call, so a disk that does not answer
// costs a walk one wait (none while an earlier read of it is outstanding)
// and holds up no other disk; and a disk that did not answer is never taken
// for the carrier of a signature or GUID.
struct disk_facts {
  int lun;                  // volume_from_zelsolution: 1 a storage LUN, 0 not, <0 not told
  int sig_rc;               // get_volume_signature, asked when wanted of a disk no LUN
  uint32_t sig;
  int guid_rc;              // hm_scsi_get_guid, asked when wanted of a storage LUN
  char guid[HM_NAME_LEN];
  int size_rc;              // device_size_scsi_read_cap, asked when wanted of any disk
  uint64_t size;
};
enum { kFactSignature = 1, kFactGuid = 2, kFactSize = 4 };
// Fills *f as want asks (what is not asked is left failed): true, or false
// when the disk did not answer within the prober's bound.
bool read_disk_facts(const char *path, unsigned want, disk_facts *f);
// Reads sector 0 of the disk at path (read_volume_sector0) through the
// prober: true with the read's result in *rc (the sector in sector when 0),
// or false when the disk did not answer within the prober's bound.
bool read_sector0_bounded(const char *path, unsigned char *sector, int *rc);
// Whether the disk at path answered as a plain disk (no storage LUN)
// carrying signature.
bool plain_disk_carries(const char *path, uint32_t signature);

// How many plain disks (no storage LUN) carry the signature, counting to
// two at most; the first two found are copied to first and second
// (HM_NAME_LEN each, either may be null).  A disk that does not answer is
// counted as carrying none.  Two copies of one sector 0 (a
// cloned disk, a restored snapshot, a mirror whose INQUIRY fails) carry one
// signature, and then it names no disk: the callers refuse it.
int disks_with_signature(uint32_t signature, char *first, char *second);

// A protect's two look-ups in one walk of the whole disks: the plain disks
// that carry the signature, counted and copied as disks_with_signature
// counts them (the walk ends at a second one), and the first storage LUN
// whose GUID is mirror_guid, whole, copied to mirror (HM_NAME_LEN; "" when
// there is none).  Each disk's INQUIRY is asked once for both.  The number
// of carriers, 0 when the walk fails.  A disk that does not answer is
// neither carrier nor mirror: a protect of the disks named fails when one
// of them does not answer, and goes on past any other disk that does not.
int protect_disks(uint32_t signature, const char *mirror_guid, char *first, char *second,
                  char *mirror);

}  // namespace mirapi

#endif  // ZELMIR_LIB_DISK_ID_INTERNAL_H
