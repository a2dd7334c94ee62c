// The main flow: identify the added disk, find its protection, re-register.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "volreadd.h"
#include "hm_nl_transport.h"
#include "disk_id_internal.h"
#include "disk_probe.h"
#include "mirapi/disk_id.h"
#include "mirapi/log.h"
#include "mirapi/scsi.h"
#include "mirapi/util.h"

namespace {

// Messages of the main flow are logged under the name "main".
const char kFunc[] = "main";

// Whether an existing device path names a whole disk: /sys/block lists it
// (a "/" below /dev as "!").  A partition answers SCSI commands as its disk
// does, so it would be taken for the disk and written at its own offset.
bool whole_disk(const char* path) {
  if (strncmp(path, "/dev/", 5) != 0) return false;
  char sys[HM_NAME_LEN + 16];
  int n = snprintf(sys, sizeof(sys), "/sys/block/%s", path + 5);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(sys)) return false;
  for (char* p = sys + strlen("/sys/block/"); *p; p++)
    if (*p == '/') *p = '!';
  return filepresent(sys) == 1;
}

// A signature on two disks (a clone, a restored snapshot, a mirror whose
// INQUIRY fails) names neither of them.
bool signature_shared(const hm_reg_disk& disk) {
  uint32_t signature;
  memcpy(&signature, disk.vid, sizeof(signature));
  char first[HM_NAME_LEN] = "", second[HM_NAME_LEN] = "";
  if (mirapi::disks_with_signature(signature, first, second) < 2) return false;
  printf("\033[1;31mThe signature of %s is on %s and on %s: it identifies no disk\033[0m\n",
         disk.name, first, second);
  log_write(LOG_ERR, kFunc, __LINE__, "%s the signature of %s is on %s and on %s: nothing sent\n",
            kFunc, disk.name, first, second);
  return true;
}

// What the added disk says of itself: whether it is a storage LUN, and the
// result and value of the one identity read for its side.
struct own_identity {
  int lun;  // volume_from_zelsolution: anything but 0 makes it a mirror
  int rc;
  uint32_t signature;
  char guid[HM_NAME_LEN];
};

// The added disk's identity, read through the library's prober as every
// disk of the partner walk is: a disk that does not answer within the bound
// (its path gone while the SCSI layer waits out its time-outs) gives the
// prober's failure, -ETIMEDOUT, instead of holding volreadd for minutes.
int read_own_identity(const char* path, own_identity* id) {
  auto read = [](const char* dev, void* out) {
    own_identity* r = static_cast<own_identity*>(out);
    r->lun = volume_from_zelsolution(dev);
    r->rc = r->lun != 0 ? hm_scsi_get_guid(dev, r->guid, sizeof(r->guid))
                        : get_volume_signature(dev, &r->signature);
    return 0;
  };
  int rc = 0;
  return mirapi::probe_disk(path, read, &rc, id, sizeof(*id));
}

bool member_in(const hm_nl_vol_status_t& m) { return (m.status >> In_Sync) & 1; }

// The module answers an Add with 0 once the protection exists, whether or not
// it could take both disks: only its status says what runs.  @done is the
// line for a protection whose two disks run, @who names the sender.
void report_running(const hm_reg_entry* entry, const char* done, const char* who) {
  hm_nl_status_t st;
  int rc = readd_status(entry, &st);
  if (rc != 0) {
    printf("%s failed: the module holds no protection of %s (%d)\n", who, entry->primary->name, rc);
    log_write(LOG_ERR, kFunc, __LINE__, "%s %s failed: no status of %s: %d\n", kFunc, who,
              entry->primary->name, rc);
    return;
  }
  bool primary_in = member_in(st.primary);
  bool mirror_in = st.nr_vol >= 2 && member_in(st.mirror);
  if (primary_in && mirror_in) {
    printf("%s", done);
    log_write(LOG_INFO, kFunc, __LINE__, "%s %s", kFunc, done);
    return;
  }
  printf("%s: primary %s %s, mirror %s %s\n", who, entry->primary->name,
         primary_in ? "runs" : "is out", entry->mirror->name,
         mirror_in ? "runs" : "is out: nothing is mirrored");
  log_write(LOG_ERR, kFunc, __LINE__, "%s %s: primary %s %s, mirror %s %s\n", kFunc, who,
            entry->primary->name, primary_in ? "runs" : "is out", entry->mirror->name,
            mirror_in ? "runs" : "is out");
}

// Whether the registry, read again, still pairs the added disk with the
// partner the first read gave: 1 it does, 0 it does not, -1 it could not be
// read again (said by the reader).
int still_registered(const hm_reg_entry* entry, const hm_reg_disk& disk, int side) {
  LIST_HEAD(again);
  if (load_hmdevs_reg(&again) != 0) return -1;
  const hm_reg_entry* now = find_protection(&again, disk.guid, side);
  const hm_reg_disk* partner = side == HM_SIDE_PRIMARY ? entry->mirror : entry->primary;
  int same = now != nullptr &&
             strcmp((side == HM_SIDE_PRIMARY ? now->mirror : now->primary)->guid, partner->guid) == 0;
  free_hmdevs_reg(&again);
  return same;
}

// A running zelmird owns the protections: it may have cancelled this one
// since the registry was written, so it is asked to register it again, in
// the order of its other requests.  Without zelmird volreadd sends the Add
// itself, under the re-add lock, so that a zelmird started meanwhile
// cancels only after it.
void send_protection(hm_reg_entry* entry, const hm_reg_disk& disk, int side) {
  printf("primary:%s  mirror:%s\n", entry->primary->name, entry->mirror->name);
  log_write(LOG_INFO, kFunc, __LINE__, "%s primary:%s  mirror:%s\n", kFunc, entry->primary->name,
            entry->mirror->name);
  int lock = readd_lock_take();
  if (zelmird_runs()) {
    readd_lock_drop(lock);
    int rc = ask_zelmird_readd(&disk, side);
    if (rc == 0) {
      report_running(entry, "zelmird runs: it registered the protection again\n",
                     "zelmird's re-add");
    } else {
      printf(rc > 0 ? "\033[1;31mzelmird runs and did not register a protection of %s: it holds "
                      "none, or cannot find its disks now; nothing sent\033[0m\n"
                    : "\033[1;31mzelmird runs but does not answer: nothing sent for %s; it finds "
                      "the disk at its next status pass\033[0m\n",
             disk.name);
      log_write(LOG_ERR, kFunc, __LINE__, "%s zelmird did not register a protection of %s: %d\n",
                kFunc, disk.name, rc);
    }
    return;
  }
  int registered = still_registered(entry, disk, side);
  if (registered < 0) {
    readd_lock_drop(lock);
    printf("\033[1;31mThe registry could not be read again: nothing sent for %s\033[0m\n", disk.name);
    log_write(LOG_ERR, kFunc, __LINE__, "%s the registry could not be read again: nothing sent for %s\n",
              kFunc, disk.name);
    return;
  }
  if (registered == 0) {
    readd_lock_drop(lock);
    printf("\033[1;31mThe registry no longer holds the protection of %s: nothing sent\033[0m\n",
           disk.name);
    log_write(LOG_ERR, kFunc, __LINE__, "%s the registry no longer holds %s: nothing sent\n", kFunc,
              disk.name);
    return;
  }
  // The module opens the added disk for the Add: one whose reads do not
  // come back would hold the Add, and with it the re-add lock, every later
  // volreadd and zelmird's start, for as long as the disk.
  if (!volreadd_disk_answers(disk.name)) {
    readd_lock_drop(lock);
    printf("\033[1;31m%s does not answer: nothing sent\033[0m\n", disk.name);
    log_write(LOG_ERR, kFunc, __LINE__, "%s %s does not answer: nothing sent\n", kFunc, disk.name);
    return;
  }
  int rc = readd_protection(entry);
  bool unanswered = hm_nl_last_unanswered();
  readd_lock_drop(lock);
  if (rc != 0) {
    puts("Inform Kernel failed");
    log_write(LOG_INFO, kFunc, __LINE__, "%s Inform Kernel failed\n", kFunc);
    if (unanswered) {
      // The Add may still be carried out: it was not refused.
      printf("The module has not answered in %d s: whether it took the protection of %s is not known\n",
             (int)g_hm_nl_io_timeout_sec, entry->primary->name);
      log_write(LOG_ERR, kFunc, __LINE__, "%s the module has not answered in %d s: whether it took the "
                "protection of %s is not known\n", kFunc, (int)g_hm_nl_io_timeout_sec, entry->primary->name);
    }
    return;
  }
  report_running(entry, "Inform Kernel successfully", "Inform Kernel");
}

}  // namespace

int volreadd_main(int argc, char** argv) {
  // The path ends up in 128-byte fields, and in the module's.
  if (argc < 2 || argv[1][0] == '\0' || strlen(argv[1]) >= HM_NAME_LEN) {
    printf("usage: volreadd DEVICE_PATH (at most %d characters)\n",
           HM_NAME_LEN - 1);
    return 0;
  }
  hm_reg_disk disk = {};
  snprintf(disk.name, sizeof(disk.name), "%s", argv[1]);
  if (filepresent(disk.name) == 1 && !whole_disk(disk.name)) {
    printf("%s is not a whole disk: ignored\n", disk.name);
    log_write(LOG_INFO, kFunc, __LINE__, "%s %s is not a whole disk: ignored\n", kFunc, disk.name);
    return 0;
  }

  // A disk whose identity is unknown matches no protection, and waiting
  // minutes on it would only hold up whatever started volreadd.
  own_identity id = {};
  int probe = read_own_identity(disk.name, &id);
  if (probe != 0) {
    const char* why = probe == -ETIMEDOUT ? "does not answer" : "could not be read";
    printf("\033[1;31m%s %s: its identity cannot be read, nothing sent\033[0m\n", disk.name, why);
    log_write(LOG_ERR, kFunc, __LINE__, "%s %s %s: nothing sent\n", kFunc, disk.name, why);
    return 0;
  }

  int side;
  if (id.lun != 0) {
    side = HM_SIDE_MIRROR;
    if (id.rc != 0) {
      puts("\033[1;31mFailed to get disk guid\033[0m");
      log_write(LOG_ERR, kFunc, __LINE__, "%s Failed to get disk guid\n", kFunc);
      return 0;
    }
    snprintf(disk.guid, sizeof(disk.guid), "%s", id.guid);
    printf("Add new dev:\033[1;32m%s\033[0m, come from \033[1;32mZELSOLUTION\033[0m\n",
           disk.name);
    printf("dev:%s -- uuid:%s\n", disk.name, disk.guid);
    log_write(LOG_INFO, kFunc, __LINE__,
              "%s Add new dev:\033[1;32m%s\033[0m, come from \033[1;32mZELSOLUTION\033[0m\n",
              kFunc, disk.name);
  } else {
    side = HM_SIDE_PRIMARY;
    if (id.rc != 0) {
      puts("Failed to get disk signature");
      log_write(LOG_ERR, kFunc, __LINE__, "%s Failed to get disk signature\n", kFunc);
      return 0;
    }
    memcpy(disk.vid, &id.signature, sizeof(id.signature));
    signature_to_uuid(id.signature, disk.guid);
    printf("Add new dev:\033[1;32m%s\033[0m, come from \033[1;32mOthers\033[0m\n",
           disk.name);
    printf("dev:%s -- uuid:%s\n", disk.name, disk.guid);
    log_write(LOG_INFO, kFunc, __LINE__,
              "%s Add new dev:\033[1;32m%s\033[0m, come from \033[1;32mOthers\033[0m\n",
              kFunc, disk.name);
  }
  log_write(LOG_INFO, kFunc, __LINE__, "%s dev:%s -- uuid:%s\n", kFunc, disk.name, disk.guid);

  LIST_HEAD(list);
  if (load_hmdevs_reg(&list) != 0) {
    puts("Failed to load conf file");
    log_write(LOG_ERR, kFunc, __LINE__, "%s Failed to load conf file\n", kFunc);
    return 0;
  }
  volreadd_test_hold();

  hm_reg_entry* entry = find_protection(&list, disk.guid, side);
  if (entry != nullptr) {
    puts("\033[1;32mFind hmdev protection\033[0m");
    log_write(LOG_INFO, kFunc, __LINE__, "%s Find hmdev protection\n", kFunc);
    hm_reg_disk* own = side == HM_SIDE_PRIMARY ? entry->primary : entry->mirror;
    if (side == HM_SIDE_PRIMARY && signature_shared(disk)) {
      // Nothing is sent until one of the disks is signed anew.
    } else {
      snprintf(own->name, sizeof(own->name), "%s", disk.name);
      if (find_partner_disk(entry, side) == HM_PARTNER_AMBIGUOUS) {
        log_write(LOG_ERR, kFunc, __LINE__, "%s the signature of primary %s is on two disks: nothing sent\n",
                  kFunc, entry->primary->guid);
      } else {
        send_protection(entry, disk, side);
      }
    }
  } else {
    printf("\033[1;31mDisk %s not in protection\033[0m\n", disk.name);
    log_write(LOG_INFO, kFunc, __LINE__, "%s Disk %s not in protection\n", kFunc, disk.name);
  }

  puts("\nAll protection:");
  print_protections(&list);
  free_hmdevs_reg(&list);
  return 0;
}
