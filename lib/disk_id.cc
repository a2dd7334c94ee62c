// Disk signatures, GUID texts and lookups of the current device of a disk.
#include "mirapi/disk_id.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <sysfs/libsysfs.h>

#include "disk_id_internal.h"
#include "disk_probe.h"
#include "host/host.h"
#include "mirapi/log.h"
#include "mirapi/scsi.h"
#include "mirapi/util.h"

namespace mirapi {

// Seeks to HM_SIGNATURE_OFF and moves four bytes in the chosen direction; step names the stage
// that failed so the caller's log can say which.
int signature_at(int fd, uint32_t *sig, bool write, const char **step) {
  *step = "seek";
  // Cleared so a failed seek that set no errno still returns -EIO rather than 0.
  errno = 0;
  if (hl_lseek(fd, HM_SIGNATURE_OFF, SEEK_SET) != HM_SIGNATURE_OFF) return errno ? -errno : -EIO;
  *step = write ? "write" : "read";
  errno = 0;
  ssize_t n = write ? hl_write(fd, sig, sizeof(*sig)) : hl_read(fd, sig, sizeof(*sig));
  if (n == static_cast<ssize_t>(sizeof(*sig))) return 0;
  // A short transfer leaves errno as it was, often 0: it must still fail.
  if (n < 0 && errno != 0) return -errno;
  return -EIO;
}

bool sysfs_is_partition(const char *sysfs_dir) {
  char attr[SYSFS_PATH_MAX + 16];
  int n = snprintf(attr, sizeof(attr), "%s/partition", sysfs_dir);
  // True only when the attribute path fits the buffer and the file exists.
  return n > 0 && static_cast<size_t>(n) < sizeof(attr) && filepresent(attr) == 1;
}

}  // namespace mirapi

namespace {

// Whether the open fd is a block device: 0, -errno or -1 (logged).
int block_device_check(int fd, const char *dev) {
  // Returns -errno when fstat fails, -1 when the node is not a block device, otherwise 0.
  struct stat st;
  if (hl_fstat(fd, &st) != 0) {
    int err = errno;
    HM_LOG(LOG_ERR, "stat %s failed: %s\n", dev, strerror(err));
    return -err;
  }
  if (!S_ISBLK(st.st_mode)) {
    HM_LOG(LOG_ERR, "%s is not a block device\n", dev);
    return -1;
  }
  return 0;
}

}  // namespace

// *signature is written only on success and may be NULL; on failure the logged signature is 0.
int get_volume_signature(const char *dev, uint32_t *signature) {
  if (!filepresent(dev)) {
    HM_LOG(LOG_ERR, "file: %s not exist", dev ? dev : "(null)");
    return -1;
  }
  int fd = hl_open(dev, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    HM_LOG(LOG_ERR, "open %s failed: %s\n", dev, strerror(err));
    return -err;
  }
  uint32_t sig = 0;
  int rc = block_device_check(fd, dev);
  if (rc == 0) {
    const char *step = "";
    rc = mirapi::signature_at(fd, &sig, false, &step);
    if (rc != 0) {
      sig = 0;
      HM_LOG(LOG_ERR, "%s %s error: %s\n", step, dev, strerror(-rc));
    }
  }
  if (rc == 0 && signature) *signature = sig;
  HM_LOG(LOG_DEBUG, "dev: %s signature: %lx ret: %d\n", dev, static_cast<unsigned long>(sig), rc);
  hl_close(fd);
  return rc;
}

// Reads exactly HM_SECTOR0_SIZE bytes from offset 0; a short read, or one that set no errno, gives
// -EIO.
int read_volume_sector0(const char *dev, unsigned char *sector) {
  int fd = hl_open(dev, O_RDONLY);
  if (fd < 0) {
    int err = errno;
    HM_LOG(LOG_ERR, "open %s failed: %s\n", dev, strerror(err));
    return -err;
  }
  int rc = block_device_check(fd, dev);
  if (rc == 0) {
    errno = 0;
    ssize_t n = hl_pread(fd, sector, HM_SECTOR0_SIZE, 0);
    if (n != HM_SECTOR0_SIZE) {
      rc = n < 0 && errno != 0 ? -errno : -EIO;
      HM_LOG(LOG_ERR, "read %s error: %s\n", dev, strerror(-rc));
    }
  }
  hl_close(fd);
  return rc;
}

int hm_sector0_takes_signature(const unsigned char *sector) {
  // A sector ending in 0x55, 0xAA in that order qualifies at once.
  if (sector[HM_SECTOR0_SIZE - 2] == 0x55 && sector[HM_SECTOR0_SIZE - 1] == 0xAA) return 1;
  for (int i = 0; i < HM_SECTOR0_SIZE; i++) {
    // The four signature bytes are skipped, so a sector blank apart from an existing signature
    // still qualifies.
    if (i >= HM_SIGNATURE_OFF && i < HM_SIGNATURE_OFF + 4) continue;
    if (sector[i] != 0) return 0;
  }
  return 1;
}

// Logs through syslog directly; after a full write the data is synced, and an fsync failure
// returns -1.
int write_volume_signature(const char *dev, uint32_t signature) {
  int fd = hl_open(dev, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    syslog(LOG_ERR, "open %s failed: %s\n", dev, strerror(err));
    return -err;
  }
  int rc = 0;
  struct stat st;
  if (hl_fstat(fd, &st) != 0) {
    rc = -errno;
    syslog(LOG_ERR, "stat %s failed: %s\n", dev, strerror(errno));
  } else if (!S_ISBLK(st.st_mode)) {
    syslog(LOG_ERR, "%s is not a block device\n", dev);
    rc = -1;
  } else {
    const char *step = "";
    rc = mirapi::signature_at(fd, &signature, true, &step);
    if (rc != 0) {
      syslog(LOG_ERR, "%s %s error: %s\n", step, dev, strerror(-rc));
    } else if (hl_fsync(fd) != 0) {
      syslog(LOG_ERR, "fsync %s error: %s\n", dev, strerror(errno));
      rc = -1;
    }
  }
  hl_close(fd);
  return rc;
}

// Only the first group is set, so 0xabcd becomes "0000abcd-0000-0000-0000-000000000000", the shape
// primary_signature accepts back.
char *signature_to_uuid(uint32_t signature, char *buf) {
  guid_t g;
  memset(&g, 0, sizeof(g));
  g.data1 = signature;
  return guid_to_string(&g, buf, HM_GUID_BUF_LEN);
}

char *guid_to_string(const guid_t *guid, char *buf, int size) {
  // The text needs 36 bytes and its terminator: a smaller buffer would
  // hand back a cut identity.
  if (size < HM_GUID_BUF_LEN || !guid || !buf) {
    HM_LOG(LOG_ERR, "sguid buffer size: %d, must big than 32\n", size);
    return nullptr;
  }
  guid_t g;
  memcpy(&g, guid, sizeof(g));
  snprintf(buf, static_cast<size_t>(size),
           "%08x-%04hx-%04hx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx", g.data1,
           g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
           g.data4[5], g.data4[6], g.data4[7]);
  return buf;
}

int string_to_guid(const char *text, guid_t *guid) {
  // Texts shorter than 32 characters are refused; longer ones are handed to sscanf.
  if (!text || strnlen(text, 32) < 32) {
    HM_LOG(LOG_ERR, "Wrong sguid:%s to convert", text ? text : "(null)");
    return -1;
  }
  // Every field starts at zero, so a field sscanf does not match stays 0 in the result.
  unsigned int d1 = 0;
  unsigned short d2 = 0, d3 = 0;
  unsigned char d4[8] = {0};
  sscanf(text, "%08x-%04hx-%04hx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx", &d1, &d2,
         &d3, &d4[0], &d4[1], &d4[2], &d4[3], &d4[4], &d4[5], &d4[6], &d4[7]);
  guid_t g;
  g.data1 = d1;
  g.data2 = d2;
  g.data3 = d3;
  memcpy(g.data4, d4, sizeof(d4));
  memcpy(guid, &g, sizeof(g));
  return 0;
}

namespace {

// Names that are never disks of the system.
int virtual_device(const char *name) {
  // Matches by prefix only, so "md127", "ram0", "loop3" and "sr0" are all skipped.
  return strncmp(name, "md", 2) == 0 || strncmp(name, "ram", 3) == 0 ||
         strncmp(name, "loop", 4) == 0 || strncmp(name, "sr", 2) == 0;
}


// The device path of a listed name; false when it does not fit.
bool dev_path(const char *name, bool slashes, char *out, size_t size) {
  // sysfs writes a '/' inside a block device name as '!'; with slashes set it is turned back,
  // looking only past the "/dev/" prefix.
  int n = snprintf(out, size, "/dev/%s", name);
  if (n < 0 || static_cast<size_t>(n) >= size) return false;
  if (slashes)
    for (char *p = out + 5; *p; p++)
      if (*p == '!') *p = '/';
  return true;
}

}  // namespace

// Visits each whole disk that is not virtual, whose path fits, whose node exists and which is not
// a partition; a nonzero visit result ends the walk, still returning 0.
int mirapi::walk_disks(bool slashes, disk_visit_fn visit, void *arg) {
  struct sysfs_class *cls = sysfs_open_class("block");
  if (!cls) {
    HM_LOG(LOG_ERR, "open subsystem block failed");
    return -1;
  }
  struct dlist *devs = sysfs_get_class_devices(cls);
  if (!devs) {
    sysfs_close_class(cls);
    // -2 when the class opened but gave no device list; the class is closed before returning.
    return -2;
  }
  struct sysfs_class_device *cdev;
  dlist_for_each_data(devs, cdev, struct sysfs_class_device) {
    if (virtual_device(cdev->name)) continue;
    char path[HM_NAME_LEN];
    if (!dev_path(cdev->name, slashes, path, sizeof(path))) continue;
    if (!filepresent(path)) continue;
    if (mirapi::sysfs_is_partition(cdev->path)) continue;
    if (visit(path, arg)) break;
  }
  sysfs_close_class(cls);
  return 0;
}

bool mirapi::read_disk_facts(const char *path, unsigned want, disk_facts *f) {
  static_assert(sizeof(disk_facts) <= kProbeOutMax, "a probe hands back at most kProbeOutMax bytes");
  auto read = [want](const char *dev, void *out) {
    disk_facts *r = static_cast<disk_facts *>(out);
    // Facts not wanted, or not read, stay at -1 so callers can test each rc alone.
    r->sig_rc = r->guid_rc = r->size_rc = -1;
    // The signature is read only when lun is 0 or below, the GUID only when lun is exactly 1; the
    // size for any lun.
    r->lun = volume_from_zelsolution(dev);
    if (r->lun <= 0 && (want & kFactSignature)) r->sig_rc = get_volume_signature(dev, &r->sig);
    if (r->lun == 1 && (want & kFactGuid)) r->guid_rc = hm_scsi_get_guid(dev, r->guid, sizeof(r->guid));
    if (want & kFactSize) r->size_rc = device_size_scsi_read_cap(dev, &r->size);
    return 0;
  };
  int rc = 0;
  // The callback always returns 0, so rc is ignored; on no answer f is not filled and the disk is
  // skipped.
  if (probe_disk(path, read, &rc, f, sizeof(*f)) != 0) {
    HM_LOG(LOG_INFO, "%s does not answer: it carries no identity this walk looks for", path);
    return false;
  }
  return true;
}

bool mirapi::read_sector0_bounded(const char *path, unsigned char *sector, int *rc) {
  static_assert(HM_SECTOR0_SIZE <= kProbeOutMax, "a probe hands back at most kProbeOutMax bytes");
  auto read = [](const char *dev, void *out) { return read_volume_sector0(dev, static_cast<unsigned char *>(out)); };
  // When the disk answers, rc receives read_volume_sector0's result and sector its bytes.
  if (probe_disk(path, read, rc, sector, HM_SECTOR0_SIZE) != 0) {
    HM_LOG(LOG_INFO, "%s does not answer: its first sector is not read", path);
    return false;
  }
  return true;
}

bool mirapi::plain_disk_carries(const char *path, uint32_t signature) {
  disk_facts f;
  // Requires lun exactly 0, narrower than count_carrier, which also accepts a negative lun.
  return read_disk_facts(path, kFactSignature, &f) && f.lun == 0 && f.sig_rc == 0 && f.sig == signature;
}

namespace {

// Walks the whole disks and stops at the first one for which match gives
// true, its path copied to result.
template <typename Match>
int walk_block_disks(bool slashes, char *result, Match match) {
  struct Ctx {
    Match *match;
    char *result;
    int rc;
  } ctx = {&match, result, -1};
  auto visit = [](const char *path, void *arg) {
    Ctx *c = static_cast<Ctx *>(arg);
    if (!(*c->match)(path)) return 0;
    // result must hold HM_NAME_LEN bytes, the size the path was built in.
    memcpy(c->result, path, strlen(path) + 1);
    c->rc = 0;
    return 1;
  };
  if (mirapi::walk_disks(slashes, visit, &ctx) != 0) return -1;
  return ctx.rc;
}

// out holds where the first and second carriers' paths go; either slot may be NULL.
struct SigCount {
  uint32_t signature;
  int count;
  char *out[2];
};

// A plain disk that answered with the signature: counted, and the walk ends
// at the second.
int count_carrier(SigCount *c, const char *path, const mirapi::disk_facts &f) {
  if (f.lun > 0 || f.sig_rc != 0 || f.sig != c->signature) return 0;
  if (c->out[c->count]) memcpy(c->out[c->count], path, strlen(path) + 1);
  // Returning true at the second carrier ends the walk, so count never passes 2 and out is never
  // indexed past its second slot.
  return ++c->count == 2;
}

int count_signature(const char *path, void *arg) {
  mirapi::disk_facts f;
  if (!mirapi::read_disk_facts(path, mirapi::kFactSignature, &f)) return 0;
  return count_carrier(static_cast<SigCount *>(arg), path, f);
}

struct ProtectWalk {
  SigCount sigs;
  const char *guid;
  char *mirror;
};

int protect_visit(const char *path, void *arg) {
  ProtectWalk *w = static_cast<ProtectWalk *>(arg);
  // The GUID is asked for only until a mirror is found, so the first matching LUN in walk order
  // wins.
  bool want_mirror = w->mirror[0] == '\0';
  mirapi::disk_facts f;
  if (!mirapi::read_disk_facts(path, mirapi::kFactSignature | (want_mirror ? mirapi::kFactGuid : 0), &f))
    return 0;
  if (f.lun == 1 && want_mirror && f.guid_rc == 0 && strcmp(f.guid, w->guid) == 0) {
    HM_LOG(LOG_DEBUG, "find device: %s uuid: %s by guid: %s", path, w->guid, f.guid);
    memcpy(w->mirror, path, strlen(path) + 1);
  }
  // Both searches share one walk, which ends at the second signature carrier even if no mirror was
  // found yet.
  return count_carrier(&w->sigs, path, f);
}

}  // namespace

int mirapi::protect_disks(uint32_t signature, const char *mirror_guid, char *first, char *second,
                          char *mirror) {
  mirror[0] = '\0';
  ProtectWalk w = {{signature, 0, {first, second}}, mirror_guid, mirror};
  // A failed walk counts as no carrier found.
  if (mirapi::walk_disks(true, protect_visit, &w) != 0) return 0;
  return w.sigs.count;
}

int mirapi::disks_with_signature(uint32_t signature, char *first, char *second) {
  SigCount c = {signature, 0, {first, second}};
  // Same as protect_disks: a failed walk gives 0.
  if (mirapi::walk_disks(true, count_signature, &c) != 0) return 0;
  return c.count;
}

int find_disk_by_signature(uint32_t signature, char *path) {
  // Every unsigned disk holds 0: it names no disk in particular.
  if (signature == 0 || !path) return -1;
  char first[HM_NAME_LEN], second[HM_NAME_LEN];
  int n = mirapi::disks_with_signature(signature, first, second);
  if (n == 0) return -1;
  if (n > 1) {
    HM_LOG(LOG_ERR, "disk signature %08x is on %s and %s: it identifies no disk", signature, first,
           second);
    return -1;
  }
  // Copied only after the count proved this disk the only carrier.
  memcpy(path, first, strlen(first) + 1);
  HM_LOG(LOG_ERR, "disk path:%s", path);
  return 0;
}

int find_disk_by_uuid(const char *guid, char *path) {
  if (!guid || !path || !*guid) return -1;
  // Names are used without turning '!' into '/', unlike the signature walks.
  return walk_block_disks(false, path, [&](const char *dev) {
    mirapi::disk_facts f;
    if (!mirapi::read_disk_facts(dev, mirapi::kFactGuid, &f)) return false;
    if (f.lun != 1 || f.guid_rc != 0 || strcmp(f.guid, guid) != 0) return false;
    HM_LOG(LOG_DEBUG, "find device: %s uuid: %s by guid: %s", dev, guid, f.guid);
    return true;
  });
}

int get_guid_by_name(const char *dev, char *buf) {
  if (!dev || !buf) {
    HM_LOG(LOG_ERR, "get_guid_by_name: invalid input");
    return -1;
  }
  // A disk reported down is refused before any read.
  if (hm_check_path(dev) == HM_PATH_DOWN) {
    HM_LOG(LOG_ERR, "get_guid_by_name: %s is offline", dev);
    return -1;
  }
  char text[HM_GUID_BUF_LEN];
  memset(text, 0, sizeof(text));
  // A lun above 0 gives its SCSI GUID; any other disk gives the text built from its signature, and
  // a signature of 0 is refused.
  if (volume_from_zelsolution(dev) > 0) {
    if (hm_scsi_get_guid(dev, text, sizeof(text)) != 0) return -1;
  } else {
    uint32_t sig = 0;
    if (get_volume_signature(dev, &sig) != 0) return -1;
    if (sig == 0) {
      HM_LOG(LOG_ERR, "get_guid_by_name: %s has no disk signature", dev);
      return -1;
    }
    signature_to_uuid(sig, text);
  }
  // The whole HM_GUID_BUF_LEN buffer is copied, so buf must be at least that large.
  memcpy(buf, text, sizeof(text));
  return 0;
}
