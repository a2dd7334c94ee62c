#include "hm_bitmap_trust.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "hm_bitmap.h"
#include "hm_conf.h"
#include "hm_nl.h"
#include "hm_nl_client.h"
#include "hm_owed.h"
#include "hm_registry.h"
#include "hm_sys.h"
#include "mirapi/disk_id.h"
#include "mirapi/log.h"

namespace {

// What a bitmap file says of itself, as the module would load it.
struct file_view {
  int foreign;           // names another protection
  char names[40];        // the identity it names, as text
  int any_bit;           // a chunk to copy
  uint32_t init_state;   // low nibble of the state word
};

int read_all(int fd, void* buf, size_t len, off_t off) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = pread(fd, p, len, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    len -= (size_t)n;
    off += n;
  }
  return 0;
}

// 0 with @v filled when the file was read whole and is one the module would
// load; -1 otherwise (the module refuses it, or its bits cannot be told: a
// file not read whole is no clean one), which leaves it to the module.
int view_file(const struct hmdev* dev, const char* path, file_view* v) {
  memset(v, 0, sizeof(*v));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // The module writes the blocks below the file system: what a cache kept of
  // an earlier read may be older than the disk.
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  bitmap_super_t sb;
  int rc = read_all(fd, &sb, sizeof(sb), 0);
  if (rc == 0 && (sb.magic != BITMAP_MAGIC || (sb.version != 3 && sb.version != 4) ||
                  sb.chunksize != BITMAP_CHUNKSIZE || sb.bp_off == 0 || sb.bp_off > 1024))
    rc = -1;
  if (rc == 0 && !hm_bitmap_identity_none(sb.uuid)) {
    guid_t own, named;
    memcpy(&named, sb.uuid, sizeof(named));
    v->foreign = hm_bitmap_identity(dev->uuid, &own) != 0 || memcmp(&own, &named, sizeof(own)) != 0;
    guid_to_string(&named, v->names, sizeof(v->names));
  }
  v->init_state = sb.state & 0xf;
  // The chunks the module counts: the primary's sectors, a part chunk at
  // the end included.
  uint64_t sectors = (dev->primary->size + 511) >> 9;
  uint64_t chunks = (sectors + (BITMAP_CHUNKSIZE >> 9) - 1) / (BITMAP_CHUNKSIZE >> 9);
  uint64_t left = (chunks + 7) / 8;
  off_t off = (off_t)sb.bp_off * 4096;
  std::vector<unsigned char> buf(65536);
  while (rc == 0 && left > 0 && !v->any_bit) {
    size_t n = left < buf.size() ? (size_t)left : buf.size();
    rc = read_all(fd, buf.data(), n, off);
    for (size_t i = 0; rc == 0 && i < n; i++)
      if (buf[i]) v->any_bit = 1;
    left -= n;
    off += n;
  }
  close(fd);
  return rc;
}

// What the status read from hmdev.conf says is owed, in words; nullptr when
// nothing.
const char* recorded(const struct hmdev* dev) {
  if (hm_test_bit(dev->status, HM_INITIALIZE_ON)) return "a full copy was under way";
  if (hm_test_bit(dev->status, HM_RECOVERY_NEEDED)) return "writes missed the mirror";
  return nullptr;
}

// Why the bitmap says less than @rec, or nullptr when it does not.  @held 2:
// the module loaded it already, and its status is what it made of it.
const char* says_less(const struct hmdev* dev, int held, const hm_nl_status_t* st, const file_view* v) {
  if (held == 2) {
    // A recovery the module ran and finished since it loaded the file is
    // no sign of an old one; a module that never had one to run loaded a
    // file without the bits.
    uint64_t s = st->status;
    if (hm_test_bit(dev->status, HM_RECOVERY_NEEDED) && !hm_test_bit(s, HM_RECOVERY_NEEDED) &&
        !hm_test_bit(s, HM_RECOVERY_ON) && !hm_test_bit(s, HM_RECOVERY_FINISHED) &&
        !hm_test_bit(s, HM_INITIALIZE_ON) && st->chunk_needed == 0)
      return "the module loaded it with no chunk to copy";
    return nullptr;
  }
  if (hm_test_bit(dev->status, HM_INITIALIZE_ON) && v->init_state == 4)
    return "it says the full copy finished";
  if (hm_test_bit(dev->status, HM_RECOVERY_NEEDED) && !v->any_bit) return "it says no chunk differs";
  return nullptr;
}

}  // namespace

void hm_bitmap_trust_check(struct hmdev* dev, int held, const hm_nl_status_t* st) {
  char path[512], conf[512];
  if (held <= 0 || hmdev_bitmap_path(dev, path, sizeof(path)) != 0) return;
  snprintf(conf, sizeof(conf), "%s/hmdev.conf", g_hm_paths.conf_dir);
  file_view v;
  int viewed = view_file(dev, path, &v);
  if (viewed == 0 && v.foreign) {
    // Not yet loaded: made anew before the module is told of it (it would
    // refuse it).  Loaded already: the module writes the file it loaded.
    int remade = held == 1 ? hmdev_bitmap_init(dev) : 1;
    int rc = hm_owed_copy_owe(dev);
    HM_LOG(LOG_ERR, "bitmap file %s belongs to another protection (it names %s): %s; a full copy of %s "
           "is owed (%s) and it is not said in sync until it ran", path, v.names,
           remade == 0 ? "it is made anew" : remade > 0 ? "the module keeps the file it loaded"
                                                     : "it cannot be made anew",
           dev->uuid, rc == 0 ? "written down" : strerror(-rc));
    return;
  }
  const char* rec = recorded(dev);
  if (!rec || __atomic_load_n(&dev->copy_owed, __ATOMIC_RELAXED)) return;
  if (held != 2 && viewed != 0) return;
  const char* why = says_less(dev, held, st, &v);
  if (!why) return;
  int rc = hm_owed_copy_owe(dev);
  HM_LOG(LOG_ERR, "bitmap file %s is older than the protection's record: %s, while %s says %s; a full "
         "copy of %s is owed (%s) and it is not said in sync until it ran", path, why, conf, rec, dev->uuid,
         rc == 0 ? "written down" : strerror(-rc));
}

