// Finding the other disk of a protection among the host's whole disks: a
// mirror by its SCSI GUID, a primary by its signature GUID.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "volreadd.h"
#include "disk_id_internal.h"
#include "disk_probe.h"
#include "mirapi/disk_id.h"
#include "mirapi/scsi.h"

namespace {

struct search {
  const hm_reg_entry* entry;
  int side;                    // of the new disk
  int count;
  char found[2][HM_NAME_LEN];  // the first two matches
  char silent[HM_NAME_LEN];    // the first disk that did not answer
  bool silent_carries;         // it carries the partner's identity
};

// A disk that did not answer is noted: whether it is the partner cannot be
// told, and the run says so.
void note_silent(search* s, const char* path) {
  if (!s->silent[0]) snprintf(s->silent, sizeof(s->silent), "%s", path);
}

// Every disk is read through the library's prober: a disk that does not
// answer (a LUN whose path is gone, its reads held for minutes) is no match
// and costs the walk one bounded wait, so a healthy protection is re-added
// past it; and it is never taken for the partner, nor counted as a second
// carrier of a primary's signature.
bool is_mirror_match(search* s, const char* path) {
  const hm_reg_entry* e = s->entry;
  mirapi::disk_facts f;
  bool answered = mirapi::read_disk_facts(path, mirapi::kFactGuid, &f);
  if (!answered) note_silent(s, path);
  if (answered && f.lun == 0) return false;
  // A disk whose INQUIRY failed may still be the mirror: its GUID is asked
  // all the same, as a LUN's is.
  int rc = !answered ? -1 : f.lun == 1 ? f.guid_rc : volreadd_read_guid(path, f.guid);
  if (rc != 0) {
    puts("\033[1;31mFailed to get disk guid\033[0m");
    return false;
  }
  if (strcmp(f.guid, e->mirror->guid) != 0) return false;
  // Its SCSI commands answer, its reads may not: the module would open it
  // and wait on it, holding up the Add and every later one.
  if (!volreadd_disk_answers(path)) {
    snprintf(s->silent, sizeof(s->silent), "%s", path);
    s->silent_carries = true;
    return false;
  }
  return true;
}

bool is_primary_match(search* s, const char* path) {
  const hm_reg_entry* e = s->entry;
  mirapi::disk_facts f;
  bool answered = mirapi::read_disk_facts(path, mirapi::kFactSignature, &f);
  if (!answered) note_silent(s, path);
  if (answered && f.lun != 0) return false;
  if (!answered || f.sig_rc != 0) {
    puts("Failed to get disk signature");
    return false;
  }
  char guid[HM_NAME_LEN] = {};
  signature_to_uuid(f.sig, guid);
  if (strcmp(guid, e->primary->guid) != 0) return false;
  return strcmp(path, e->mirror->name) != 0;
}

// A mirror is known by its LUN GUID: the first one is it.  A primary's
// signature must be on one disk only, so its search counts to two.
int visit(const char* path, void* arg) {
  search* s = static_cast<search*>(arg);
  bool match = s->side == HM_SIDE_PRIMARY ? is_mirror_match(s, path) : is_primary_match(s, path);
  if (!match) return 0;
  snprintf(s->found[s->count], HM_NAME_LEN, "%s", path);
  s->count++;
  return s->side == HM_SIDE_PRIMARY || s->count == 2;
}

// The module leaves a member whose path ends in "?" closed.
void mark_missing(char* name) {
  size_t n = strlen(name);
  if (n > 0 && name[n - 1] == '?') return;
  if (n + 1 < HM_NAME_LEN) {
    name[n] = '?';
    name[n + 1] = '\0';
  }
}

}  // namespace

bool volreadd_disk_answers(const char* path) {
  auto read = [](const char* dev, void*) { return hm_check_path(dev); };
  int rc = 0;
  return mirapi::probe_disk(path, read, &rc, nullptr, 0) != -ETIMEDOUT;
}

int volreadd_read_guid(const char* path, char* guid) {
  auto read = [](const char* dev, void* out) {
    return hm_scsi_get_guid(dev, static_cast<char*>(out), HM_NAME_LEN);
  };
  int rc = 0;
  int probe = mirapi::probe_disk(path, read, &rc, guid, HM_NAME_LEN);
  return probe != 0 ? probe : rc;
}

int find_partner_disk(hm_reg_entry* entry, int side) {
  // A new primary looks for its mirror, a new mirror for its primary.
  hm_reg_disk* searched = side == HM_SIDE_PRIMARY ? entry->mirror : entry->primary;
  search s = {entry, side, 0, {{0}, {0}}, {0}, false};
  if (mirapi::walk_disks(true, visit, &s) != 0) return -1;
  if (s.count > 1) {
    printf("\033[1;31mprimary %s: its signature is on %s and on %s\033[0m\n", searched->name,
           s.found[0], s.found[1]);
    return HM_PARTNER_AMBIGUOUS;
  }
  if (s.count == 1) {
    printf(side == HM_SIDE_PRIMARY ? "mirror:%s(old) => %s(new)\n" : "primary: %s(old) => %s(new)\n",
           searched->name, s.found[0]);
    snprintf(searched->name, sizeof(searched->name), "%s", s.found[0]);
    return 0;
  }
  mark_missing(searched->name);
  printf("failed to get primary disk:%s\n", entry->primary->name);
  // Sent as absent, the member is left closed if the module has it out, and
  // kept if it runs it (the module keeps the disk it has open): nothing is
  // taken out for being slow.
  const char* partner = side == HM_SIDE_PRIMARY ? "mirror" : "primary";
  if (s.silent_carries)
    printf("\033[1;31m%s carries the %s's identity but does not answer: sent as absent\033[0m\n", s.silent,
           partner);
  else if (s.silent[0])
    printf("\033[1;31m%s does not answer: whether it is the %s is not known; sent as absent\033[0m\n",
           s.silent, partner);
  return -1;
}
