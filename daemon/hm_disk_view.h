// A view of the host's whole disks for the requests that only read (a
// status by path): each disk's path and identity text as the last complete
// walk read it, so that such a request reads the disk it names and the few
// disks the view says carry the same identity, not every disk of the host.
//
// The view is kept current by the walks that read every disk (the status
// pass's, or a request's own when the view cannot be used), by every disk a
// request reads afresh, and by the listing of the block class: a device that
// came, went or was made anew since the walk changes the listing, and the
// next check walks again.  A view older than a few status passes is walked
// again too.  What the listing cannot show, a sector 0 rewritten in place on
// a disk that is not named, is seen by the next walk.
//
// The requests that act on a protection take only the set of whole disks
// from a view whose listing is current, and read sector 0 of each disk that
// is no storage LUN themselves, since a clone may have been written in place
// on any of them, unless every disk of the view was read after they were
// received.  What cannot change while a device exists, whether it is a
// storage LUN and a LUN's GUID, is asked once per device: it is kept with
// the listing it was asked under, and asked again once the listing changed.
#ifndef ZELMIR_DAEMON_HM_DISK_VIEW_H
#define ZELMIR_DAEMON_HM_DISK_VIEW_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// One whole disk as a walk read it: its identity text is empty when it
// could not be read (the disk is down, or its identity unreadable).
struct hm_disk_seen {
  std::string path;
  std::string text;
};

// The stamp a walk takes before it reads the listing and the disks: a disk
// read afresh after it keeps that newer reading when the walk is published.
uint64_t hm_disk_view_stamp(void);
// Makes the disks of a complete walk the view, with the listing taken
// before it; a walk that began before the view's own is not taken.
void hm_disk_view_publish(const std::string& listing, uint64_t stamp, const std::vector<hm_disk_seen>& disks);
// Keeps what a disk's identity read (from a stamp taken before the read),
// unless a newer reading is kept; a disk the view does not have is left out.
void hm_disk_view_keep(const char* path, const char* text, uint64_t stamp);
// The disks that did not answer a read this thread made through the view
// (HM_DISK_NOT_ANSWERING, hm_sys.h) since it last cleared the record: a
// request tells a disk that is not its protection's from one that could not
// be read now.
void hm_disk_view_unanswered_clear(void);
int hm_disk_view_unanswered(const char* path);
// Forgets the view (a test's new host).
void hm_disk_view_reset(void);

// Whether path is a whole disk, as a current view has it; the listing it
// was checked under goes to listing, if given (empty when none was read).
int hm_disk_view_whole(const char* path, std::string* listing = nullptr);
// Whether the whole disk at path alone carries the signature identity guid:
// its identity and that of each disk the view says carries guid are read
// afresh as hm_disk_view_sole_carrier reads them (with what does not change
// kept per device under listing, if given), and kept.  A listing given is
// the block class's as the caller just read it: the view is checked against
// it rather than against a listing read again.  1 when path carries
// it and no other disk does; else 0, with the other carrier, if there is
// one, in other (HM_NAME_LEN).  path's identity as read goes to named, if
// given.
int hm_disk_view_alone(const char* path, const char* guid, char* other, const std::string* listing = nullptr,
                       std::string* named = nullptr);

// The host's whole disks now: those of the view when its listing is the
// current one, else a walk's (paths only), with the listing taken first.
struct hm_disk_set {
  bool listed = false;  // the listing could be read
  std::string listing;
  std::vector<std::string> paths;
};
// 0, or -1 when the disks cannot be walked.
int hm_disk_view_disks(hm_disk_set* set);
// Whether the whole disk at path, one of set, alone carries the signature
// identity guid, as the disks said after the request was received (stamp
// received).  A disk's identity is read as a walk reads it, but with what
// cannot change kept per device: a storage LUN's GUID, any other disk's
// signature read now, and its path state asked when that matches.  When a
// view of the current listing was read entirely after received, it answers
// for path, and each disk it says carries guid is read again; otherwise
// every disk is read, and kept as the view.  So requests that waited in
// line together cost one read of every disk, and a clone written before a
// request was received is seen.  1 alone; 0 not, with the other carrier, if
// there is one, in other (HM_NAME_LEN); -1 when some disk could not be read
// for want of a descriptor, which says nothing about it.  path's identity
// as read (empty when it has none) goes to named.
int hm_disk_view_sole_carrier(const hm_disk_set& set, const char* path, const char* guid, uint64_t received,
                              char* other, std::string* named);

// Whether the device at path is a storage LUN, as is_zel_lun answers: what
// it answered while the block class gave listing (none: not kept), else
// asked now.
int hm_disk_view_lun(const char* path, const std::string* listing);
// A storage LUN's GUID into buf, as scsi_guid reads it: kept and asked as
// hm_disk_view_lun is.  0 or scsi_guid's failure.
int hm_disk_view_lun_guid(const char* path, const std::string* listing, char* buf, size_t size);

#endif  // ZELMIR_DAEMON_HM_DISK_VIEW_H
