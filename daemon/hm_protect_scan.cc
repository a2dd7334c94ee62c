#include "hm_protect_scan.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "hm_disk_view.h"
#include "hm_registry.h"
#include "hm_sys.h"
#include "mirapi/scsi.h"
#include "mirapi/util.h"

namespace {

struct scan {
  const char* ppath;
  const char* mpath;
  uint32_t signature;
  char text[HM_GUID_BUF_LEN];  // the signature's identity text
  struct hm_protect_scan* out;
  const std::string* listing;  // the block class's before the walk, if read
};

// Whether the disk's identity text would be the signature's: a storage LUN
// is known by its own GUID, any other disk by its signature (never 0), and a
// disk whose path is down by nothing.  Asked in this order, a disk that does
// not match costs two commands instead of three, and the answer is the one
// its identity text gives.  Whether a device is a LUN, and a LUN's GUID,
// are asked once per device.
int carries(const scan* s, const char* path) {
  if (hm_disk_view_lun(path, s->listing) > 0) {
    char guid[HM_NAME_LEN] = {0};
    if (hm_disk_view_lun_guid(path, s->listing, guid, sizeof(guid)) != 0 || strcmp(guid, s->text) != 0) return 0;
  } else {
    uint32_t sig = 0;
    if (g_disk_ops.signature(path, &sig) != 0 || sig == 0 || sig != s->signature) return 0;
  }
  int state = g_disk_ops.check_path(path);
  return state != HM_PATH_DOWN && state != HM_DISK_NOT_ANSWERING;
}

void count(scan* s, const char* path) {
  if (strlen(path) > HM_DEV_PATH_MAX || !carries(s, path)) return;
  if (s->out->carriers == 1) hm_strlcpy(s->out->other, path, sizeof(s->out->other));
  s->out->carriers++;
}

int visit_disk(const char* path, void* arg) {
  scan* s = static_cast<scan*>(arg);
  if (strcmp(path, s->ppath) == 0) s->out->primary_whole = 1;
  if (strcmp(path, s->mpath) == 0) s->out->mirror_whole = 1;
  count(s, path);
  return 0;
}

// Entries of "/dev/cciss", for disks sysfs does not list.
int visit_cciss(const char* name, void* arg) {
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  if (strchr(name, 'p') || strchr(name, 'P')) return 0;
  char path[HM_NAME_LEN];
  if (snprintf(path, sizeof(path), "/dev/cciss/%s", name) >= (int)sizeof(path)) return 0;
  count(static_cast<scan*>(arg), path);
  return 0;
}

}  // namespace

void hm_scan_for_protect(const char* ppath, const char* mpath, uint32_t signature,
                         struct hm_protect_scan* out) {
  memset(out, 0, sizeof(*out));
  std::string listing;
  scan s = {ppath, mpath, signature, {0}, out, g_disk_ops.block_listing(&listing) == 0 ? &listing : nullptr};
  signature_to_uuid(signature, s.text);
  out->walk_rc = g_disk_ops.for_each_disk(visit_disk, &s);
  if (out->walk_rc < 0) {
    out->primary_whole = out->mirror_whole = 0;
    return;
  }
  if (out->carriers == 0) g_disk_ops.for_each_cciss(visit_cciss, &s);
}
