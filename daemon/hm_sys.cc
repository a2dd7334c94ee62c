#include "hm_sys.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include <sysfs/libsysfs.h>

#include "host/host.h"
#include "zel/zel_outside.h"
#include "disk_id_internal.h"
#include "disk_probe.h"
#include "hm_bitmap_file.h"
#include "hm_unix.h"
#include "mirapi/disk_id.h"
#include "mirapi/log.h"
#include "mirapi/scsi.h"
#include "mirapi/util.h"

namespace {

const hm_paths kPaths = {
    "/usr/local/zelmir/conf/",
    "/boot/hmdevs.reg",
    "/usr/local/zelmir/bin/update_bootimage.sh",
    "/usr/local/zelmir/conf/zelmir.conf",
    HM_BITMAP_DIR,
    "/boot",
    "/etc/ferrolux/zel.cfg",
    "/sys",
    HM_READD_LOCK_PATH,
};

// Every read zelmird makes to identify or check a disk is bounded: a disk
// that does not answer (disk_probe.h) is one whose path is down and whose
// identity is unknown for this caller, never one that holds the status pass
// or a request for minutes.
template <typename Read>
int bounded(const char* dev, void* out, size_t out_len, Read read) {
  int rc = -1;
  int p = mirapi::probe_disk(dev, read, &rc, out, out_len);
  return p == 0 ? rc : HM_DISK_NOT_ANSWERING;
}

int guid_by_name(const char* dev, char* buf) {
  return bounded(dev, buf, HM_NAME_LEN,
                 [](const char* d, void* o) { return get_guid_by_name(d, static_cast<char*>(o)); });
}

int size_scsi(const char* dev, uint64_t* size) {
  return bounded(dev, size, sizeof(*size),
                 [](const char* d, void* o) { return device_size_scsi_read_cap(d, static_cast<uint64_t*>(o)); });
}

int check_path(const char* dev) {
  return bounded(dev, nullptr, 0, [](const char* d, void*) { return hm_check_path(d); });
}

int is_zel_lun(const char* dev) {
  return bounded(dev, nullptr, 0, [](const char* d, void*) { return volume_from_zelsolution(d); });
}

int signature(const char* dev, uint32_t* sig) {
  return bounded(dev, sig, sizeof(*sig),
                 [](const char* d, void* o) { return get_volume_signature(d, static_cast<uint32_t*>(o)); });
}

int scsi_guid(const char* dev, char* buf, size_t size) {
  if (size > mirapi::kProbeOutMax) size = mirapi::kProbeOutMax;
  return bounded(dev, buf, size,
                 [size](const char* d, void* o) { return hm_scsi_get_guid(d, static_cast<char*>(o), size); });
}

int file_exists(const char* path) { return filepresent(path); }

int for_each_block(hm_dev_visit_fn fn, void* arg) {
  struct sysfs_class* cls = sysfs_open_class("block");
  if (!cls) return -1;
  struct dlist* devs = sysfs_get_class_devices(cls);
  if (!devs) {
    sysfs_close_class(cls);
    return -2;
  }
  struct sysfs_class_device* cd;
  dlist_for_each_data(devs, cd, struct sysfs_class_device) {
    if (fn(cd->name, arg)) break;
  }
  sysfs_close_class(cls);
  return 0;
}

int for_each_disk(hm_dev_visit_fn fn, void* arg) { return mirapi::walk_disks(true, fn, arg); }

// Where libsysfs finds the class "block": /sys/class/block, or /sys/block
// on a kernel without it.
DIR* open_block_class() {
  DIR* d = opendir("/sys/class/block");
  return d ? d : opendir("/sys/block");
}

// When a directory last changed: a device file made or removed there
// changes it.  Its time is the kernel's coarse clock, so a second change
// within the same tick would leave it as it is: a directory that changed
// within the last second gives a text that no later listing repeats.
std::string changed_at(const char* dir) {
  struct stat st;
  if (stat(dir, &st) != 0) return "-";
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t age_ns = (int64_t)(now.tv_sec - st.st_mtim.tv_sec) * 1000000000 + (now.tv_nsec - st.st_mtim.tv_nsec);
  if (age_ns < 1000000000) return "changing " + std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec);
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Every request that names a disk reads this listing, so its cost per device
// is what makes such a request grow with the host's disks: one entry per
// device, its name kept in one buffer, in inode order (an integer compare
// per step; an inode is one entry's in a directory, a name breaks a tie all
// the same), written out once.
int block_listing(std::string* out) {
  DIR* d = open_block_class();
  if (!d) return -1;
  struct device {
    ino_t ino;
    size_t at, len;  // of its name in names
  };
  std::vector<device> devices;
  std::string names;
  devices.reserve(64);
  names.reserve(64 * 8);
  struct dirent* e;
  while ((e = readdir(d)) != nullptr) {
    if (e->d_name[0] == '.') continue;
    size_t len = strlen(e->d_name);
    devices.push_back({e->d_ino, names.size(), len});
    names.append(e->d_name, len);
  }
  closedir(d);
  auto name = [&names](const device& v) { return std::string_view(names).substr(v.at, v.len); };
  std::sort(devices.begin(), devices.end(),
            [&name](const device& a, const device& b) { return a.ino != b.ino ? a.ino < b.ino : name(a) < name(b); });
  // The device files may come after the class entries (udev makes them).
  *out = "/dev " + changed_at("/dev") + " /dev/cciss " + changed_at("/dev/cciss") + "\n";
  out->reserve(out->size() + names.size() + devices.size() * 22);
  char ino[24];
  for (const device& v : devices) {
    out->append(names, v.at, v.len);
    out->push_back(' ');
    out->append(ino, std::to_chars(ino, ino + sizeof(ino), static_cast<unsigned long long>(v.ino)).ptr);
    out->push_back('\n');
  }
  return 0;
}

int for_each_cciss(hm_dev_visit_fn fn, void* arg) {
  DIR* d = opendir("/dev/cciss");
  if (!d) return -1;
  struct dirent* e;
  while ((e = readdir(d)) != nullptr)
    if (fn(e->d_name, arg)) break;
  closedir(d);
  return 0;
}

// The shell in a process group of its own, so that a time-out ends what the
// command started too, with the signals the daemon ignores at their defaults
// and the daemon's umask 022 (what the boot image script makes is written
// by root alone).
pid_t spawn_shell(const char* command) {
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return -1;
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGALRM);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char sh[] = "sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Runs the command through the shell for at most g_run_limit_s seconds of
// the host's clock; the shell's wait status, or -1.
int run(const char* command) {
  const int64_t deadline = hl_monotonic_ms() + (int64_t)g_run_limit_s * 1000;
  pid_t pid = spawn_shell(command);
  if (pid < 0) return -1;
  int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    int64_t left = deadline - hl_monotonic_ms();
    if (left <= 0) {
      HM_LOG(LOG_ERR, "%s still running after %d s: killed", command, g_run_limit_s);
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      status = -1;
      break;
    }
    // Without a process descriptor the end is looked for between short waits.
    struct pollfd p = {pidfd, POLLIN, 0};
    int wait_ms = pidfd >= 0 ? (int)(left > 1000 ? 1000 : left) : (int)(left > 50 ? 50 : left);
    hl_poll(&p, pidfd >= 0 ? 1 : 0, wait_ms);
  }
  if (pidfd >= 0) close(pidfd);
  return status;
}

const hm_disk_ops kDiskOps = {
    guid_by_name,
    size_scsi,
    hm_get_disk_size_via_sysfs,
    check_path,
    is_zel_lun,
    signature,
    scsi_guid,
    file_exists,
    for_each_block,
    for_each_disk,
    for_each_cciss,
    run,
    block_listing,
};

const hm_outside_ops kOutside = {
    zel_log_init, zel_set_logdaemon, zel_set_loglevel, Zel_parse_cfgfile, zel_call_markcdp,
};

}  // namespace

int g_run_limit_s = 300;
hm_paths g_hm_paths = kPaths;
hm_disk_ops g_disk_ops = kDiskOps;
hm_outside_ops g_outside_ops = kOutside;

namespace {
std::atomic<unsigned> fd_shortages{0};
}

void hm_fd_shortage_note(void) { fd_shortages.fetch_add(1, std::memory_order_relaxed); }

unsigned hm_fd_shortage_count(void) { return fd_shortages.load(std::memory_order_relaxed); }

int hm_fd_short(void) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  if (errno != EMFILE && errno != ENFILE) return 0;
  hm_fd_shortage_note();
  return 1;
}

void hm_sys_reset(void) {
  g_hm_paths = kPaths;
  g_disk_ops = kDiskOps;
  g_outside_ops = kOutside;
}

void hm_die_point(const char* step) {
  static const char* const at = getenv("ZELMIRD_DIE_AT");
  if (!at || strcmp(at, step) != 0) return;
  HM_LOG(LOG_ERR, "dying at %s as asked", step);
  kill(getpid(), SIGKILL);
  pause();
}
