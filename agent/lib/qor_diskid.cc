// Signatures, signature GUID texts, disk GUIDs and the signing of disks that
// have no identity yet.
#include "qor_diskid.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "mirapi/disk_id.h"
#include "mirapi/log.h"
#include "mirapi/scsi.h"
#include "mirapi/util.h"
#include "qor_client.h"
#include "qor_disk_call.h"
#include "qor_inventory.h"
#include "qor_lock.h"

namespace {

constexpr off_t kSectorSize = 512;

// Signings that ran at once could each draw the same value within one second
// and each check it against an enumeration made before the other's write, so
// two disks would share one identity; and two signers that both saw a disk
// unsigned would give it two identities in turn.  In the agent's lock order
// this lock comes after g_client.lock and before disk_num_lock (it is held
// across the enumeration that takes disk_num_lock).
pthread_mutex_t sign_lock = PTHREAD_MUTEX_INITIALIZER;

// A candidate is drawn again only when another disk already carries it.
// Redraws continue the generator's sequence instead of reseeding it, so each
// one gives a new value; collisions are rare enough that a few suffice.
constexpr int kMaxDraws = 64;

// Opens a block device for the signature, logging the agent's texts; the
// descriptor, or -1.  Close-on-exec: a program another thread starts
// meanwhile (an iscsid left running) must not keep the disk open.
int open_block(const char* path, int flags) {
  if (!filepresent(path)) {
    HM_LOG(LOG_ERR, "Disk '%s' not exist", path);
    return -1;
  }
  int fd = hl_open(path, flags | O_CLOEXEC);
  if (fd < 0) {
    HM_LOG(LOG_ERR, "Failed to open '%s': %s", path, strerror(errno));
    return -1;
  }
  struct stat st;
  if (hl_fstat(fd, &st) != 0) {
    HM_LOG(LOG_ERR, "Failed to stat '%s': %s", path, strerror(errno));
    hl_close(fd);
    return -1;
  }
  if (!S_ISBLK(st.st_mode)) {
    HM_LOG(LOG_ERR, "'%s' is not a block device", path);
    hl_close(fd);
    return -1;
  }
  return fd;
}

int seek_signature(int fd, const char* path) {
  if (hl_lseek(fd, HM_SIGNATURE_OFF, SEEK_SET) != HM_SIGNATURE_OFF) {
    HM_LOG(LOG_ERR, "Seek '%s' error: %s", path, strerror(errno));
    return -1;
  }
  return 0;
}

// Values whose write did not come back in time: the write may still land,
// and the disk, not answering meanwhile, shows no identity in any
// enumeration, so nothing else would keep another disk from the same value.
// Kept for the process's life (one a late write; a disk takes no second
// call while one is outstanding).  Under sign_lock.
std::vector<uint32_t>& unsettled_values() {
  static auto* values = new std::vector<uint32_t>;
  return *values;
}

// Whether a disk of the enumeration other than the one at path carries guid,
// or a write not yet back may have given it to one.
bool guid_taken(const struct list_head* disks, const char* path, const char* guid) {
  for (uint32_t value : unsettled_values()) {
    char text[QOR_SIG_GUID_SIZE];
    signature_to_uuid(value, text);
    if (strcmp(text, guid) == 0) return true;
  }
  const struct list_head* pos;
  list_for_each(pos, disks) {
    const qor_disk* d = list_entry(pos, qor_disk, list);
    if (d->guid == nullptr || d->path == nullptr) continue;
    if (strcmp(d->path, path) == 0) continue;
    if (strcmp(d->guid, guid) == 0) return true;
  }
  return false;
}

// Sector 0 of the disk at path, read through the host layer; 0 or -1.
int read_sector0_now(const char* path, unsigned char* sector) {
  int fd = open_block(path, O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = hl_pread(fd, sector, kSectorSize, 0);
  int err = errno;
  hl_close(fd);
  if (n != kSectorSize) {
    HM_LOG(LOG_ERR, "Failed to read '%s': %s", path, n < 0 ? strerror(err) : "short read");
    return -1;
  }
  return 0;
}

// read_sector0_now as a bounded call: -1 also when the disk does not answer.
int read_sector0(const char* path, unsigned char* sector) {
  struct Read {
    int rc = -1;
    unsigned char sector[kSectorSize];
  };
  auto r = std::make_shared<Read>();
  std::string p = path;
  if (!qor_disk_call(path, [r, p] { r->rc = read_sector0_now(p.c_str(), r->sector); })) return -1;
  if (r->rc == 0) memcpy(sector, r->sector, kSectorSize);
  return r->rc;
}

// The identity of the disk at path, read now: qor_read_disk_guid's outcome.
int read_identity(const char* path, int on_storage, char** guid) {
  *guid = nullptr;
  char* text = static_cast<char*>(calloc(1, QOR_DISK_GUID_SIZE));
  if (text == nullptr) return -1;
  if (on_storage) {
    HM_LOG(LOG_DEBUG, "start get scsi disk guid.");
    hm_scsi_get_guid(path, text, QOR_DISK_GUID_SIZE);
    HM_LOG(LOG_DEBUG, "finish get scsi disk guid.");
    *guid = text;
    return 0;
  }
  HM_LOG(LOG_DEBUG, "start get disk signature.");
  uint32_t signature = 0;
  int rc = read_disk_signature(path, &signature);
  HM_LOG(LOG_DEBUG, "finish get disk signature.");
  if (rc != 0) {
    // Not "ffffffff-...": an identity read from a disk that did not answer
    // would be taken for a real one, or the disk for an unsigned one.
    free(text);
    return -1;
  }
  if (signature == 0) {
    HM_LOG(LOG_WARNING, "Cannot get the signature of diskk %s.", path);
    free(text);
    return 0;
  }
  char* sig_guid = signature_to_guid(signature);
  if (sig_guid == nullptr) {
    free(text);
    return -1;
  }
  snprintf(text, QOR_DISK_GUID_SIZE, "%s", sig_guid);
  free(sig_guid);
  *guid = text;
  return 0;
}

// write_disk_signature as a bounded call: 0 written, -1 refused or failed,
// and -1 when the disk does not answer in time, its value then unsettled.
// sign_lock held.
int write_signature_bounded(const char* path, uint32_t signature) {
  auto rc = std::make_shared<int>(-1);
  std::string p = path;
  QorDiskCall call(path, [rc, p, signature] { *rc = write_disk_signature(p.c_str(), signature); });
  if (call.wait(qor_disk_deadline())) return *rc;
  // Not refused but late: the write may still land.
  if (call.started()) unsettled_values().push_back(signature);
  return -1;
}

}  // namespace

uint32_t random_signature(void) {
  srand(static_cast<unsigned>(hl_time(nullptr)));
  return static_cast<uint32_t>(rand());
}

char* signature_to_guid(uint32_t signature) {
  char* text = static_cast<char*>(calloc(1, QOR_SIG_GUID_SIZE));
  if (text == nullptr) {
    HM_LOG(LOG_ERR, "Failed to allocate memory");
    return nullptr;
  }
  signature_to_uuid(signature, text);
  return text;
}

int write_disk_signature(const char* path, uint32_t signature) {
  int fd = open_block(path, O_WRONLY);
  if (fd < 0) return -1;
  int rc = seek_signature(fd, path);
  if (rc == 0) {
    errno = 0;
    ssize_t n = hl_write(fd, &signature, sizeof(signature));
    if (n != static_cast<ssize_t>(sizeof(signature))) {
      // A short write leaves errno as it was: it must still fail.
      rc = errno != 0 ? -errno : -EIO;
      HM_LOG(LOG_ERR, "Failed to write '%s': %s", path, strerror(-rc));
    } else if (hl_fsync(fd) != 0) {
      HM_LOG(LOG_ERR, "Failed to fsync '%s': %s", path, strerror(errno));
      rc = -1;
    }
  }
  hl_close(fd);
  return rc;
}

int read_disk_signature(const char* path, uint32_t* signature) {
  if (path == nullptr) return -1;
  int fd = open_block(path, O_RDONLY);
  if (fd < 0) return -1;
  int rc = seek_signature(fd, path);
  if (rc == 0) {
    uint32_t value = 0;
    errno = 0;
    ssize_t n = hl_read(fd, &value, sizeof(value));
    if (n == static_cast<ssize_t>(sizeof(value))) {
      *signature = value;
    } else {
      HM_LOG(LOG_ERR, "Failed to read '%s': %s", path, strerror(errno != 0 ? errno : EIO));
      rc = -1;
    }
  }
  hl_close(fd);
  return rc;
}

int32_t get_disk_signature(const char* path) {
  uint32_t signature = 0;
  if (read_disk_signature(path, &signature) != 0) return -1;
  return static_cast<int32_t>(signature);
}

struct QorGuidRead::Result {
  int rc = -1;
  char* guid = nullptr;
  ~Result() { free(guid); }
};

QorGuidRead::QorGuidRead(const char* path, int on_storage)
    : result_(std::make_shared<Result>()),
      call_(path, [r = result_, p = std::string(path), on_storage] {
        r->rc = read_identity(p.c_str(), on_storage, &r->guid);
      }) {}

QorGuidRead::~QorGuidRead() = default;

int QorGuidRead::take(int64_t deadline_ms, char** guid) {
  *guid = nullptr;
  // A LUN whose inquiry is late has no identity yet, not the empty one of
  // an inquiry that failed.
  if (!call_.wait(deadline_ms)) return -1;
  *guid = result_->guid;
  result_->guid = nullptr;
  return result_->rc;
}

int qor_read_disk_guid(const char* path, int on_storage, char** guid) {
  *guid = nullptr;
  if (path == nullptr) return -1;
  QorGuidRead read(path, on_storage);
  return read.take(qor_disk_deadline(), guid);
}

char* get_disk_guid(const char* path, int on_storage) {
  char* guid = nullptr;
  qor_read_disk_guid(path, on_storage, &guid);
  return guid;
}

int qor_sector0_signable(const unsigned char* sector) {
  uint32_t signature;
  memcpy(&signature, sector + HM_SIGNATURE_OFF, sizeof(signature));
  if (signature != 0) return 0;
  return hm_sector0_takes_signature(sector);
}

namespace {

// Whether sector 0 of the disk, read now, may take a signature: four bytes
// at 440 must land in an empty sector or a partition table's boot code, not
// in a raw data disk, and nobody may have signed the disk since the
// inventory saw it unsigned.
bool sector0_allows_signing(const char* path) {
  unsigned char sector[kSectorSize];
  if (read_sector0(path, sector) != 0) return false;
  if (!qor_sector0_signable(sector)) {
    HM_LOG(LOG_DEBUG, "Disk %s is not signed: its first sector is in use.", path);
    return false;
  }
  return true;
}

}  // namespace

namespace {

qor_disk* disk_at(const struct list_head* disks, const char* path) {
  const struct list_head* pos;
  list_for_each(pos, disks) {
    qor_disk* d = list_entry(pos, qor_disk, list);
    if (d->path != nullptr && strcmp(d->path, path) == 0) return d;
  }
  return nullptr;
}

// Signs the disk at path when disks, the enumeration the write follows,
// shows a plain, valid, unsigned disk there: the path the caller had may
// name another disk by now (a LUN renamed into the name of a disk that went
// away).  The new identity is entered in disks, so the disks signed after it
// from the same enumeration draw other values.  sign_lock held.
void sign_in(struct list_head* disks, const char* path) {
  qor_disk* disk = disk_at(disks, path);
  // An enumeration without the disk being signed is no base for telling
  // which values the host's disks carry.
  if (disk == nullptr) {
    HM_LOG(LOG_ERR, "Disk %s is not among the host's disks; it is not signed.", path);
    return;
  }
  if (!qor_disk_needs_signature(disk)) {
    HM_LOG(LOG_INFO, "Disk %s is not signed: it is no valid unsigned disk off the storage now.", path);
    return;
  }
  bool found = false;
  uint32_t candidate = 0;
  char* guid = nullptr;
  for (int draw = 0; draw < kMaxDraws && !found; ++draw) {
    free(guid);
    candidate = draw == 0 ? random_signature() : static_cast<uint32_t>(rand());
    guid = signature_to_guid(candidate);
    found = guid != nullptr && !guid_taken(disks, path, guid);
  }
  if (!found) {
    free(guid);
    HM_LOG(LOG_ERR, "No unique signature found for %s.", path);
    return;
  }
  // Read again, just before the write: the enumeration can take long
  // ("zeldisk -r" runs up to its limit), and a disk that gained data or a
  // signature meanwhile must be left alone.
  if (sector0_allows_signing(path) && write_signature_bounded(path, candidate) == 0) {
    free(disk->guid);
    disk->guid = guid;
    guid = nullptr;
  }
  free(guid);
}

}  // namespace

void qor_sign_disks(const char* const* paths, size_t count) {
  MutexLock l(&sign_lock);
  // A disk already in use needs no enumeration of all disks.
  std::vector<const char*> wanted;
  for (size_t i = 0; i < count; ++i)
    if (paths[i] != nullptr && sector0_allows_signing(paths[i])) wanted.push_back(paths[i]);
  if (wanted.empty()) return;

  struct list_head disks;
  INIT_LIST_HEAD(&disks);
  qor_get_disks(&disks, 0);
  for (const char* path : wanted) sign_in(&disks, path);
  disk_list_free(&disks);
}

void set_unique_signature(const char* path) { qor_sign_disks(&path, 1); }

int qor_guid_online(const char* guid) {
  // A LUN whose inquiry failed carries the empty text, which names no disk.
  if (guid == nullptr || guid[0] == '\0') return 0;
  struct list_head disks;
  INIT_LIST_HEAD(&disks);
  qor_get_disks(&disks, 1);
  int online = 0;
  struct list_head* pos;
  list_for_each(pos, &disks) {
    const qor_disk* d = list_entry(pos, qor_disk, list);
    if (!d->state || d->guid == nullptr) continue;
    if (strcmp(d->guid, guid) == 0) {
      online = 1;
      break;
    }
    struct list_head* p;
    list_for_each(p, &d->parts) {
      const qor_part* part = list_entry(p, qor_part, list);
      if (part->guid != nullptr && strcmp(part->guid, guid) == 0) {
        online = 1;
        break;
      }
    }
    if (online) break;
  }
  disk_list_free(&disks);
  return online;
}
