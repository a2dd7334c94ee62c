// A protection of a pair and its stamp (qor_protection.h).
#include "qor_protection.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "hm_bitmap_file.h"
#include "mirapi/api.h"

// A failed query leaves held at kUnknown with no stamp, and an empty list means kNone; otherwise
// only the first record is compared, and only a matching mirror gets a stamp.
QorProtection qor_protection_of(const char* local, const char* mirror) {
  QorProtection p;
  hm_disk_stat_t* list = nullptr;
  if (hm_disk_stat_query(local, &list) < 0) return p;
  if (list == nullptr) {
    p.held = QorHeld::kNone;
    return p;
  }
  const hm_api_status_t& st = list->status;
  // The field may lack a terminator, so its length is capped at the field size; equal lengths make
  // a mirror such as "ab" not match a field holding "abc".
  const bool same = strnlen(st.mirror_guid, sizeof(st.mirror_guid)) == strlen(mirror) &&
                    strncmp(st.mirror_guid, mirror, sizeof(st.mirror_guid)) == 0;
  p.held = same ? QorHeld::kSameMirror : QorHeld::kOther;
  if (same) {
    // The extra zeroed byte terminates the copy even when the GUID fills its field.
    char guid[sizeof(st.primary_guid) + 1] = {0};
    memcpy(guid, st.primary_guid, sizeof(st.primary_guid));
    p.stamp = qor_protection_stamp(guid);
  }
  hm_disk_stat_release(list);
  return p;
}

std::string qor_protection_stamp(const char* primary_guid) {
  // zelmird's own text of the primary names the file, as it made it.
  if (primary_guid == nullptr || primary_guid[0] == '\0' || strchr(primary_guid, '/') != nullptr)
    return "";
  char path[512];
  int n = snprintf(path, sizeof(path), HM_BITMAP_NAME, HM_BITMAP_DIR, primary_guid);
  struct stat st;
  // A path cut short at 512 bytes, a missing file or a non-regular one gives no stamp.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(path) || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
    return "";
  char stamp[160];
  // For example, device 0x803, inode 0x1a and mtime 5 s 7 ns begin the stamp
  // "803:1a:5.000000007:", followed by ctime in the same form.
  snprintf(stamp, sizeof(stamp), "%llx:%llx:%lld.%09ld:%lld.%09ld",
           static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
           static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec),
           static_cast<long long>(st.st_ctim.tv_sec), static_cast<long>(st.st_ctim.tv_nsec));
  return stamp;
}
