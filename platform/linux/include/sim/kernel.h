// What the simulated kernel offers the simkernel process around it: disks,
// the user-space block I/O path, SG_IO, the module loader, reboot and the
// kernel log. The module itself never includes this; it sees only <linux/...>.
#ifndef ZELMIR_SIM_KERNEL_H
#define ZELMIR_SIM_KERNEL_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace simk {

struct DiskSpec {
  std::string name;    // "sdb"
  std::string image;   // image file the driver reads and writes
  uint64_t size = 0;   // bytes, a multiple of 512
  unsigned major = 8, minor = 0;
  std::string guid;    // empty: a plain disk of another vendor; else a LUN of the maker's storage
};

enum FailMode { kFailNone = 0, kFailRead = 1, kFailWrite = 2, kFailAll = 3 };

struct DiskInfo {
  std::string name;
  unsigned major, minor;
  uint64_t size;       // bytes
  std::string guid;
  int fail;            // FailMode
  bool offline;
  struct Part { std::string name; unsigned minor; uint64_t start_sect, nr_sects; };
  std::vector<Part> parts;
};

// Starts the interrupt-context I/O threads, jiffies and the netlink endpoint
// directory (rundir/nl). Call once before anything else.
int boot(const std::string& rundir);
// Clean shutdown: runs the reboot notifier chain (reboot_notify), unloads
// the module, stops the I/O threads. Not called on a crash.
void shutdown();

int disk_add(const DiskSpec& spec);                 // 0 or -errno; reads the MBR for partitions
int disk_remove(const std::string& name);
int disk_rename(const std::string& old_name, const std::string& new_name);
int disk_fail(const std::string& name, FailMode mode);
int disk_heal(const std::string& name);             // clears fail and offline
int disk_offline(const std::string& name);
// Makes a disk answer late, as a LUN does while the SCSI layer waits out its
// time-outs and retries: every request the disk's driver takes while the
// rule stands is held @ms milliseconds (-1: until disk_delay_off), then run
// (fail false) or failed with EIO (fail true).  A held request waits on a
// thread of its own, so the disk's other requests taken before the rule,
// and every other disk, go on.  SCSI commands (sg_io) are not held: see
// scsi_delay.  Host file systems ("fs0", ...) take a rule as disks do.
int disk_delay(const std::string& name, long ms, bool fail);
// Lifts the rule: requests taken from now on run at once, and those held
// until the rule was lifted are let go; those held for a time keep it.
int disk_delay_off(const std::string& name);
// Requests held by a delay now, on all disks.
int disk_delay_held();
// Makes the kernel's block I/O to the host file system that holds @path fail
// (what a bitmap page read or write reaches below the file system), as a
// file system shut down after an error does; kFailNone heals it.  Programs
// of the host still reach their files.  0 or -errno of the path's stat.
int fs_fail(const std::string& path, FailMode mode);
// Holds a disk or partition (on) as a mount of the host or another exclusive
// opener does, with bd_claim and the disk open, or lets it go, also after
// the disk was removed: 0, -ENXIO, -EBUSY when it is held by another holder,
// -EINVAL to let go of what the host does not hold.
int disk_hold(const std::string& name, bool on);
std::vector<DiskInfo> disks();
// Removed disks that a holder still has open (a file, a claim, I/O in
// flight): as a SCSI disk's index, their names and device numbers stay taken
// until the last holder lets go, so disk_add refuses them (-EEXIST).  Their
// nodes are gone and I/O to them fails.  Name and numbers only.
std::vector<DiskInfo> held_disks();

// Block I/O from user space (NBD, the host layer): builds bios and submits them
// through generic_make_request on the named disk or partition, as a write to
// /dev/NAME would; blocks until every bio completed. 0 or -errno (-EIO;
// -ESHUTDOWN from the reboot chain on, when a kernel has no user space left).
int user_io(const std::string& name, bool write, uint64_t offset, void* buf, uint32_t len);
int user_flush(const std::string& name);

// SCSI pass-through, answered by the disk's SCSI model (bypasses the queue).
struct SgIo {
  const uint8_t* cdb; uint8_t cdb_len;
  int dxfer_direction;   // SG_DXFER_NONE, SG_DXFER_TO_DEV, SG_DXFER_FROM_DEV
  void* dxferp; uint32_t dxfer_len;
  uint8_t* sbp; uint8_t mx_sb_len;
  uint32_t timeout_ms = 0;  // the caller's time-out (0: the queue's default, 60 s)
  // The kernel's own INQUIRY when it adds a disk, which no hold meets.
  bool at_scan = false;
  // results
  uint8_t status = 0, sb_len_wr = 0, host_status = 0, driver_status = 0;
  int32_t resid = 0;
};
int sg_io(const std::string& name, SgIo& io);       // 0 or -errno (-ENXIO no such disk)
// Makes a disk's SCSI commands answer late, as a LUN whose path fails or
// whose target stalls: every command sg_io takes while the rule stands is
// held @ms milliseconds (-1: until scsi_delay_off), then answered (fail
// false) or failed as on a lost path (host status DID_NO_CONNECT, no data).
// @honour: a command whose caller's time-out comes first ends then, as the
// SCSI layer aborts it (driver status DRIVER_TIMEOUT, no data); else the
// caller waits the whole hold, as while the error handler holds a failing
// path for minutes.  Reads and writes are not held (disk_delay).
int scsi_delay(const std::string& name, long ms, bool fail, bool honour);
// Lifts the rule: commands from now on are answered at once, those held
// until the rule was lifted are answered now; those held for a time keep it.
int scsi_delay_off(const std::string& name);
// SCSI commands held by a rule now, on all disks.
int scsi_delay_held();

// Knobs of a LUN's SCSI model used by tests: "vpd_page_len_over", "short_designator",
// "bad_guid_char", "standby", "none" (back to normal).
int scsi_knob(const std::string& name, const std::string& knob);
// The parameter list of the last MODE SELECT(10) the disk accepted (empty if none).
std::vector<uint8_t> scsi_last_mode_select(const std::string& name);

int module_load(const std::string& so_path);        // runs its init_module; 0 or its result
int module_unload();                                // runs cleanup_module, waits, dlcloses
bool module_loaded();
// The reboot notifier chain, SYS_RESTART, as a kernel runs it on the way
// down: user I/O is refused from then on, until the next boot, and the chain
// runs once every user request admitted before has sent its bios.
void reboot_notify();

// Failures on demand (tests only): the nth call (1: the next) of a site from
// now on fails once; nth 0 disarms.  Sites: "alloc" (kmalloc and its kin,
// pages, vmalloc, slab caches; a mempool falls back on its reserve) and
// "kthread_create".  0, or -EINVAL for an unknown site.
int fail_nth(const std::string& site, unsigned long nth);
// Calls of a site counted since the process started.
unsigned long site_calls(const std::string& site);

// Tests: requests to the kernel's netlink socket whose command (the first
// byte after the netlink header) is @cmd wait before the module sees them,
// until another command or -1 is set, or the socket is released; they then
// run as they came.  netlink_held: how many wait now.
void netlink_hold(int cmd);
int netlink_held();

std::string dmesg();                                // the kernel log as printk kept it
// Called after every change of the disk set, so simkernel can redo /sys, /proc, /dev.
void on_disks_changed(std::function<void()> cb);

}  // namespace simk

#endif  // ZELMIR_SIM_KERNEL_H
