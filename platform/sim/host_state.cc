/*
 * Keeps simkernel's host side in step with its kernel. HostState owns the parsed host.conf, the
 * DeviceTree shown in /sys, /proc and /dev, the transport classes and the uevent sender. The
 * operations that change the disk set take mu_, change the kernel through simk and, once it
 * accepts, update config_, rewrite host.conf and call refresh_locked. refresh_locked turns
 * simk::disks() into TreeDisk records, lets tree_.sync work out the difference and sends its
 * events as uevents. Kernel-side changes arrive through the on_disks_changed callback, which only
 * raises a flag for the refresher thread; a second thread polls the tree's delete files.
 */
#include "host_state.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sim/kernel.h>

#include "ctl_proto.h"

namespace sim {
namespace {

// Turns a fixed-width INQUIRY field into a string by dropping the trailing spaces and NULs that
// pad it, so the 8 bytes "AB" plus six spaces give "AB"; padding inside the field stays.
std::string trimmed(const uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Takes a negative errno as the simk and file calls return it, so -ENOENT gives strerror(ENOENT).
std::string errtext(int neg) { return strerror(-neg); }

// True when name is a disk in ds or any partition of one, so a new disk or a rename target cannot
// take a partition's name either.
bool is_known(const std::vector<simk::DiskInfo>& ds, const std::string& name) {
  for (const auto& d : ds) {
    if (d.name == name) return true;
    for (const auto& p : d.parts)
      if (p.name == name) return true;
  }
  return false;
}

}  // namespace

// The device tree gets all the paths; transports_ gets only paths.sys.
HostState::HostState(std::string config_path, TreePaths paths)
    : config_path_(std::move(config_path)), tree_(paths), transports_(paths.sys) {}

// Holds mu_ throughout, so no operation or watcher sees a half-booted state. The order is config,
// then device tree, then transport classes, and a failure in any of them stops boot with its
// -errno. A missing uevent socket is only logged; refresh_locked and announce then skip sending.
int HostState::boot(std::string* err) {
  std::lock_guard<std::mutex> l(mu_);
  int rc = load_config(config_path_, &config_, err);
  if (rc < 0) return rc;
  rc = tree_.init();
  if (rc < 0) {
    *err = "cannot write the device tree: " + errtext(rc);
    return rc;
  }
  rc = transports_.init();
  if (rc < 0) {
    *err = "cannot make the transport classes in /sys: " + errtext(rc);
    return rc;
  }
  // Registered before the disks are added, so any change they cause marks changed_; nothing waits
  // on it until start_watchers, so the refresher's first pass then runs at once.
  simk::on_disks_changed([this] { kernel_changed(); });
  int u = uevents_.open();
  uevents_ok_ = u == 0;
  if (!uevents_ok_) fprintf(stderr, "simkernel: no uevent socket: %s\n", strerror(-u));
  for (const auto& d : config_.disks) {
    simk::DiskSpec spec{d.name, d.image, d.size, d.major, d.minor, d.guid};
    rc = simk::disk_add(spec);
    // A disk that cannot come up stays in the config, as a LUN that is
    // missing at boot stays configured on a real host.
    if (rc < 0) fprintf(stderr, "simkernel: disk %s (%s): %s\n", d.name.c_str(), d.image.c_str(),
                        strerror(-rc));
  }
  // Shows whichever disks did come up, announcing them if the socket opened.
  refresh_locked();
  return 0;
}

// Both threads are detached and loop forever on this, so the HostState must stay alive as long as
// the process runs.
void HostState::start_watchers() {
  std::thread([this] { refresher(); }).detach();
  std::thread([this] { delete_watcher(); }).detach();
}

// Takes only change_mu_, never mu_, so the kernel can call it while an operation holding mu_ is
// inside simk; the refresh itself runs on the refresher thread.
void HostState::kernel_changed() {
  std::lock_guard<std::mutex> l(change_mu_);
  changed_ = true;
  change_cv_.notify_one();
}

// Several notifications before it wakes fold into one refresh. changed_ is cleared before
// refreshing, so a change during refresh() sets it again and causes another pass instead of being
// lost.
void HostState::refresher() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(change_mu_);
      change_cv_.wait(l, [&] { return changed_; });
      changed_ = false;
    }
    refresh();
  }
}

// Polls every 100 ms under mu_. A missing or empty delete file is skipped. One starting with '1'
// removes that disk as disk_remove does. Anything else, or a removal that fails, is written back
// to empty so it is not acted on again.
void HostState::delete_watcher() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [name, path] : tree_.delete_files()) {
      struct stat st;
      if (::stat(path.c_str(), &st) < 0 || st.st_size == 0) continue;
      char buf[16] = {};
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // At most 15 bytes are read, so buf stays NUL-terminated; only the first byte decides.
      ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf - 1) : -1;
      if (fd >= 0) ::close(fd);
      if (n > 0 && buf[0] == '1') {
        int rc = simk::disk_remove(name);
        if (rc < 0) {
          fprintf(stderr, "simkernel: delete %s: %s\n", name.c_str(), strerror(-rc));
          write_in_place(path, "");
          continue;
        }
        // The disk leaves config_ only after the kernel let it go, so host.conf keeps it when
        // removal fails.
        for (auto it = config_.disks.begin(); it != config_.disks.end(); ++it) {
          if (it->name == name) {
            config_.disks.erase(it);
            break;
          }
        }
        std::string msg;
        save_config_locked(&msg);
        // Drops the cached identity so a later disk of this name is asked afresh.
        idents_.erase(name);
        refresh_locked();
        break;  // the map we iterate is stale now
      }
      write_in_place(path, "");
    }
  }
}

void HostState::refresh() {
  std::lock_guard<std::mutex> l(mu_);
  refresh_locked();
}

// Fills d's vendor, model and revision from a per-name cache. The cache is filled once by a
// standard INQUIRY (opcode 0x12, 96-byte allocation length) through simk::sg_io, whose data holds
// the vendor at bytes 8-15, the product at 16-31 and the revision at 32-35. When the command
// fails, a fixed identity is used: one for disks with a GUID, another for plain disks. Entries are
// dropped only on remove, rename and delete.
void HostState::inquiry_of(const std::string& name, bool lun, TreeDisk* d) {
  // Asked once per disk: what sysfs shows must not change under a disk that
  // only went offline, or the tree would see a new disk and announce it.
  auto it = idents_.find(name);
  if (it == idents_.end()) {
    uint8_t cdb[6] = {0x12, 0, 0, 0, 96, 0};
    uint8_t data[96] = {};
    uint8_t sense[32];
    simk::SgIo io{cdb, 6, -3 /* from device */, data, sizeof data, sense, sizeof sense};
    io.at_scan = true;  // what the kernel read when it found the disk
    Ident id;
    // The identity is read from the reply only when the call, the SCSI status and the host status
    // are all zero; anything else picks the fallback.
    if (simk::sg_io(name, io) == 0 && io.status == 0 && io.host_status == 0)
      id = Ident{trimmed(data + 8, 8), trimmed(data + 16, 16), trimmed(data + 32, 4)};
    else if (lun)
      id = Ident{"UVO", "ZELSolution", "0001"};
    else
      id = Ident{"SIM", "VIRTUAL-DISK", "0001"};
    it = idents_.emplace(name, id).first;
  }
  d->vendor = it->second.vendor;
  d->model = it->second.model;
  d->rev = it->second.rev;
}

// The caller holds mu_. Each call builds the whole wanted set from simk::disks() and leaves the
// comparison with what is shown to tree_.sync, whose events are then sent in order.
void HostState::refresh_locked() {
  std::vector<TreeDisk> want;
  for (const auto& k : simk::disks()) {
    TreeDisk d;
    d.name = k.name;
    d.major = k.major;
    d.minor = k.minor;
    d.size = k.size;
    d.offline = k.offline;
    // A disk counts as a LUN for the fallback identity when the kernel holds a GUID for it.
    inquiry_of(k.name, !k.guid.empty(), &d);
    for (const auto& p : k.parts) d.parts.push_back({p.name, p.minor, p.start_sect, p.nr_sects});
    want.push_back(std::move(d));
  }
  for (const auto& e : tree_.sync(want)) {
    // Without a socket the tree is still updated and only the announcements are skipped. A failed
    // send is logged and the remaining events still go out.
    if (!uevents_ok_) break;
    int rc = uevents_.send(e);
    if (rc < 0) fprintf(stderr, "simkernel: uevent %s %s: %s\n", e.action.c_str(), e.name.c_str(),
                        strerror(-rc));
  }
}

// Writes all of config_ to config_path_. On failure *msg names the file and the errno, and the
// in-memory config keeps the change.
int HostState::save_config_locked(std::string* msg) {
  int rc = store_config(config_path_, config_);
  if (rc < 0) *msg = "cannot rewrite " + config_path_ + ": " + errtext(rc);
  return rc;
}

// Argument checks run before mu_ is taken. Then, under mu_, it refuses a name already configured,
// present or used by a partition, picks the name actually given, creates or grows the image,
// chooses device numbers, adds the disk to the kernel, and records and saves it. For size 67108864
// (64 MiB), a new image is created at that length, a 32 MiB image is grown to it and a 128 MiB
// image is refused.
int HostState::disk_add(const std::string& name, uint64_t size, const std::string& guid,
                        std::string* msg) {
  if (!ctlproto::valid_disk_name(name)) {
    *msg = "bad disk name '" + name + "'";
    return -EINVAL;
  }
  // Only whole 512-byte sectors are accepted: 4096 passes, while 1000 fails because 1000 % 512 =
  // 488.
  if (size == 0 || size % 512) {
    *msg = "size must be a positive multiple of 512";
    return -EINVAL;
  }
  if (!guid.empty() && !valid_guid_text(guid)) {
    *msg = "bad GUID";
    return -EINVAL;
  }
  std::lock_guard<std::mutex> l(mu_);
  const std::vector<simk::DiskInfo> present = simk::disks();
  if (config_.find(name) || is_known(present, name)) {
    *msg = "disk " + name + " exists";
    return -EEXIST;
  }
  // A removed disk that somebody still holds open keeps its name: the disk
  // plugged in meanwhile gets the next free one, as on Linux.  The image is
  // the one asked for.
  const std::vector<simk::DiskInfo> held = simk::held_disks();
  std::string got = name;
  // A name is replaced only when a held disk has it. taken gathers the configured, present and
  // held names, so the replacement clashes with none of them.
  if (is_known(held, name)) {
    std::vector<std::string> taken;
    for (const auto& d : config_.disks) taken.push_back(d.name);
    for (const auto* list : {&present, &held})
      for (const auto& d : *list) taken.push_back(d.name);
    got = next_free_sd_name(name, taken);
    if (got.empty()) {
      *msg = "no free disk name left";
      return -ENOSPC;
    }
  }
  // The image path follows the requested name, not got, so the image is the same file whichever
  // name the disk ends up with.
  std::string image = std::string(kDiskDir) + "/" + name + ".img";
  // A renamed disk keeps its image: never put a second disk on it.
  for (const auto& d : config_.disks) {
    if (d.image == image) {
      *msg = "image " + image + " belongs to disk " + d.name;
      return -EEXIST;
    }
  }
  make_dirs(kDiskDir);
  int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    *msg = image + ": " + strerror(e);
    return -e;
  }
  struct stat st;
  int rc = ::fstat(fd, &st) < 0 ? -errno : 0;
  // A longer image is refused rather than truncated, so data past size is never cut.
  if (rc == 0 && static_cast<uint64_t>(st.st_size) > size) {
    ::close(fd);
    *msg = image + " exists and is larger than " + std::to_string(size) + " bytes";
    return -EEXIST;
  }
  // A shorter image is extended to size; an image of exactly size is used as it is.
  if (rc == 0 && static_cast<uint64_t>(st.st_size) < size &&
      ::ftruncate(fd, static_cast<off_t>(size)) < 0)
    rc = -errno;
  ::close(fd);
  if (rc < 0) {
    *msg = image + ": " + errtext(rc);
    return rc;
  }
  ConfigDisk cd;
  cd.name = got;
  cd.image = image;
  cd.size = size;
  cd.guid = guid;
  std::vector<std::pair<unsigned, unsigned>> held_numbers;
  for (const auto& d : held) held_numbers.emplace_back(d.major, d.minor);
  // held_numbers keep the device numbers of removed but still-open disks from being given again.
  pick_devnum(config_, got, &cd.major, &cd.minor, held_numbers);
  simk::DiskSpec spec{cd.name, cd.image, cd.size, cd.major, cd.minor, cd.guid};
  // If the kernel refuses, config_ and host.conf stay unchanged; the image file opened above stays
  // where it is.
  rc = simk::disk_add(spec);
  if (rc < 0) {
    *msg = "kernel refused disk " + got + ": " + errtext(rc);
    return rc;
  }
  config_.disks.push_back(cd);
  // The disk is in the kernel and in config_ even when the rewrite fails; the caller then gets the
  // rewrite's error in *msg instead of the name.
  rc = save_config_locked(msg);
  refresh_locked();
  if (rc == 0) *msg = got;  // the name the disk got
  return rc;
}

// The kernel goes first, and if it fails nothing else changes. A name that config_ does not hold
// is still removed from the kernel and from the tree.
int HostState::disk_remove(const std::string& name, std::string* msg) {
  std::lock_guard<std::mutex> l(mu_);
  int rc = simk::disk_remove(name);
  if (rc < 0) {
    *msg = "cannot remove " + name + ": " + errtext(rc);
    return rc;
  }
  for (auto it = config_.disks.begin(); it != config_.disks.end(); ++it) {
    if (it->name == name) {
      config_.disks.erase(it);
      break;
    }
  }
  idents_.erase(name);
  rc = save_config_locked(msg);
  refresh_locked();
  return rc;
}

int HostState::disk_rename(const std::string& from, const std::string& to, std::string* msg) {
  if (!ctlproto::valid_disk_name(to)) {
    *msg = "bad disk name '" + to + "'";
    return -EINVAL;
  }
  std::lock_guard<std::mutex> l(mu_);
  // to must be free among the configured, present and held disks and their partitions.
  if (config_.find(to) || is_known(simk::disks(), to) || is_known(simk::held_disks(), to)) {
    *msg = "disk " + to + " exists";
    return -EEXIST;
  }
  int rc = simk::disk_rename(from, to);
  if (rc < 0) {
    *msg = "cannot rename " + from + ": " + errtext(rc);
    return rc;
  }
  // config_ follows only when from is configured. The cached identity of from is dropped, so to
  // gets a fresh INQUIRY at the refresh below.
  if (ConfigDisk* d = config_.find(from)) d->name = to;
  idents_.erase(from);
  rc = save_config_locked(msg);
  refresh_locked();
  return rc;
}

// Mode must be read, write or all; failures are ended through disk_heal. There is no refresh
// because the fail state is not among what refresh_locked copies into the tree.
int HostState::disk_fail(const std::string& name, int mode, std::string* msg) {
  if (mode < simk::kFailRead || mode > simk::kFailAll) {
    *msg = "fail mode must be read, write or all";
    return -EINVAL;
  }
  std::lock_guard<std::mutex> l(mu_);
  int rc = simk::disk_fail(name, static_cast<simk::FailMode>(mode));
  if (rc < 0) *msg = "cannot fail " + name + ": " + errtext(rc);
  return rc;
}

// Unlike disk_fail, this also accepts kFailNone, which is how a file system's failures are ended.
int HostState::fs_fail(const std::string& path, int mode, std::string* msg) {
  if (mode < simk::kFailNone || mode > simk::kFailAll) {
    *msg = "fail mode must be read, write or all";
    return -EINVAL;
  }
  int rc = simk::fs_fail(path, static_cast<simk::FailMode>(mode));
  if (rc < 0) *msg = "cannot fail the file system of " + path + ": " + errtext(rc);
  return rc;
}

// Refreshes even when heal fails, because heal also ends offline and the tree shows offline state.
int HostState::disk_heal(const std::string& name, std::string* msg) {
  std::lock_guard<std::mutex> l(mu_);
  int rc = simk::disk_heal(name);
  if (rc < 0) *msg = "cannot heal " + name + ": " + errtext(rc);
  refresh_locked();
  return rc;
}

// ms is checked only when a delay is set, and off ignores it. -1 holds each request until off;
// other values run from 0 to INT32_MAX, which fits the long passed on.
int HostState::disk_delay(const std::string& name, int what, int64_t ms, std::string* msg) {
  if (what != ctlproto::kDelayOff && (ms < -1 || ms > INT32_MAX)) {
    *msg = "delay must be -1 or 0 to 2147483647 ms";
    return -EINVAL;
  }
  int rc = what == ctlproto::kDelayOff
               ? simk::disk_delay_off(name)
               : simk::disk_delay(name, static_cast<long>(ms), what == ctlproto::kDelayFail);
  if (rc < 0) *msg = "cannot delay " + name + ": " + errtext(rc);
  return rc;
}

// Works like disk_delay, but for SCSI commands; honour chooses whether a held command ends at its
// caller's time-out.
int HostState::scsi_delay(const std::string& name, int what, bool honour, int64_t ms,
                          std::string* msg) {
  if (what != ctlproto::kDelayOff && (ms < -1 || ms > INT32_MAX)) {
    *msg = "delay must be -1 or 0 to 2147483647 ms";
    return -EINVAL;
  }
  int rc = what == ctlproto::kDelayOff
               ? simk::scsi_delay_off(name)
               : simk::scsi_delay(name, static_cast<long>(ms), what == ctlproto::kDelayFail, honour);
  if (rc < 0) *msg = "cannot delay the SCSI commands of " + name + ": " + errtext(rc);
  return rc;
}

// Refreshes so the tree shows the disk offline; its identity stays cached, so it is not taken for
// a new disk.
int HostState::disk_offline(const std::string& name, std::string* msg) {
  std::lock_guard<std::mutex> l(mu_);
  int rc = simk::disk_offline(name);
  if (rc < 0) *msg = "cannot take " + name + " offline: " + errtext(rc);
  refresh_locked();
  return rc;
}

int HostState::disk_hold(const std::string& name, bool on, std::string* msg) {
  std::lock_guard<std::mutex> l(mu_);
  int rc = simk::disk_hold(name, on);
  if (rc < 0) *msg = std::string(on ? "cannot hold " : "cannot let go of ") + name + ": " + errtext(rc);
  return rc;
}

int HostState::disk_knob(const std::string& name, const std::string& knob, std::string* msg) {
  std::lock_guard<std::mutex> l(mu_);
  int rc = simk::scsi_knob(name, knob);
  if (rc < 0) *msg = "knob " + knob + " on " + name + ": " + errtext(rc);
  return rc;
}

// An empty path means config_.module. The access check gives a plain errno for a missing or
// unreadable file before the kernel is asked. A positive result from module_load is reported as
// its number and returned as -EINVAL, so rc 1 gives "failed: 1", while rc -12 also shows its
// strerror text.
int HostState::insmod(const std::string& path, std::string* msg) {
  std::lock_guard<std::mutex> l(mu_);
  std::string p = path.empty() ? config_.module : path;
  if (p.empty()) {
    *msg = "no module given and none configured";
    return -EINVAL;
  }
  if (simk::module_loaded()) {
    *msg = "a module is loaded already";
    return -EEXIST;
  }
  if (::access(p.c_str(), R_OK) < 0) {
    int e = errno;
    *msg = p + ": " + strerror(e);
    return -e;
  }
  int rc = simk::module_load(p);
  if (rc != 0) {
    *msg = "loading " + p + " failed: " + std::to_string(rc) + (rc < 0 ? " (" + errtext(rc) + ")" : "");
    return rc < 0 ? rc : -EINVAL;
  }
  return 0;
}

// Returns -ENOENT when nothing is loaded, so the caller can tell that apart from a failed unload.
int HostState::rmmod(std::string* msg) {
  std::lock_guard<std::mutex> l(mu_);
  if (!simk::module_loaded()) {
    *msg = "no module is loaded";
    return -ENOENT;
  }
  int rc = simk::module_unload();
  if (rc < 0) *msg = "unloading failed: " + errtext(rc);
  return rc;
}

// The transport wrappers take mu_ only so they run one at a time with the other operations; the
// result and *msg come from TransportTree.
int HostState::iscsi_session_add(const std::string& iqn, const std::string& iface,
                                 const std::string& portal, std::string* msg) {
  std::lock_guard<std::mutex> l(mu_);
  return transports_.session_add(iqn, iface, portal, msg);
}

int HostState::iscsi_session_remove(const std::string& iqn, const std::string& iface,
                                    const std::string& portal, std::string* msg) {
  std::lock_guard<std::mutex> l(mu_);
  return transports_.session_remove(iqn, iface, portal, msg);
}

int HostState::fc_add(const std::string& name, const std::string& wwn, std::string* msg) {
  std::lock_guard<std::mutex> l(mu_);
  return transports_.fc_add(name, wwn, msg);
}

int HostState::fc_remove(const std::string& name, const std::string& wwn, std::string* msg) {
  std::lock_guard<std::mutex> l(mu_);
  return transports_.fc_remove(name, wwn, msg);
}

// Checks action against the six words below, and name and devtype against the disk-name rule,
// before taking mu_. A device the tree shows lends its own devpath, type and numbers; any other
// name is sent as a virtual disk without a device number. no_node clears e.node.
int HostState::announce(const std::string& action, const std::string& name,
                        const std::string& devtype, bool no_node, std::string* msg) {
  static const char* const kActions[] = {"add", "remove", "change", "online", "offline", "move"};
  bool known_action = false;
  for (const char* a : kActions) known_action = known_action || action == a;
  if (!known_action) {
    *msg = "bad action '" + action + "'";
    return -EINVAL;
  }
  if (!ctlproto::valid_disk_name(name) || (!devtype.empty() && !ctlproto::valid_disk_name(devtype))) {
    *msg = "bad device name or devtype";
    return -EINVAL;
  }
  std::lock_guard<std::mutex> l(mu_);
  DeviceEvent e{action, "", "", name, 0, 0};
  if (!tree_.describe(name, &e)) {
    e.devpath = "/devices/virtual/block/" + name;
    e.devtype = "disk";
    e.devnum = false;
  }
  if (!devtype.empty()) e.devtype = devtype;
  e.node = !no_node;
  if (!uevents_ok_) {
    *msg = "no uevent socket";
    return -ENOTCONN;
  }
  int rc = uevents_.send(e);
  if (rc < 0) *msg = "uevent: " + errtext(rc);
  return rc;
}

// Reads the kernel's view, not config_, so a configured disk that did not come up at boot is not
// listed. The state shows offline first and otherwise the fail mode, and a disk with a GUID is
// typed lun.
std::string HostState::disks_text() {
  std::string s;
  char line[256];
  snprintf(line, sizeof line, "%-8s %-8s %14s %-9s %-10s %s\n", "NAME", "DEV", "BYTES", "TYPE",
           "STATE", "GUID");
  s += line;
  for (const auto& d : simk::disks()) {
    const char* state = d.offline ? "offline"
                        : d.fail == simk::kFailRead  ? "fail-read"
                        : d.fail == simk::kFailWrite ? "fail-write"
                        : d.fail == simk::kFailAll   ? "fail-all"
                                                     : "ok";
    std::string dev = std::to_string(d.major) + ":" + std::to_string(d.minor);
    snprintf(line, sizeof line, "%-8s %-8s %14llu %-9s %-10s %s\n", d.name.c_str(), dev.c_str(),
             static_cast<unsigned long long>(d.size), d.guid.empty() ? "disk" : "lun", state,
             d.guid.empty() ? "-" : d.guid.c_str());
    s += line;
    for (const auto& p : d.parts) {
      // Partitions share the disk's major and state, and their size is sectors times 512, so 2048
      // sectors print as 1048576.
      dev = std::to_string(d.major) + ":" + std::to_string(p.minor);
      snprintf(line, sizeof line, "%-8s %-8s %14llu %-9s %-10s %s\n", p.name.c_str(), dev.c_str(),
               static_cast<unsigned long long>(p.nr_sects * 512), "partition", state, "-");
      s += line;
    }
  }
  return s;
}

}  // namespace sim
