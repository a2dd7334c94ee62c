// volreadd: given the path of a block device that was just added, finds its
// protection in the boot registry, finds the partner disk and registers the
// pair with the kernel module directly, without zelmird.
#ifndef ZELMIR_TOOLS_VOLREADD_VOLREADD_H
#define ZELMIR_TOOLS_VOLREADD_VOLREADD_H

#include <stdint.h>

#include "hm_list.h"
#include "hm_nl.h"
#include "hm_volume.h"   // HM_NAME_LEN

#define HM_REG_PATH "/vyrboot/hmdevs.reg"
#define HM_REG_LINE 1024

// One disk of a registry line.
struct hm_reg_disk {
  char name[HM_NAME_LEN];  // as stored ("...?"), later the found path
  char guid[HM_NAME_LEN];
  uint64_t size;           // bytes, by READ CAPACITY at load; 0 on failure
  uint8_t vid[16];         // 0 in every entry
};

// One protection of the registry.
struct hm_reg_entry {
  struct list_head list;
  hm_reg_disk* primary;
  hm_reg_disk* mirror;
};

enum { HM_SIDE_PRIMARY = 0, HM_SIDE_MIRROR = 1 };

// The whole program; main() is only this. Always 0.
int volreadd_main(int argc, char** argv);

int load_hmdevs_reg(struct list_head* list);
int parse_reg_line(const char* line, int length, char* pname, char* pguid,
                   char* mname, char* mguid);
int parse_reg_token(const char* text, int length, char* name, char* guid);
hm_reg_entry* find_protection(struct list_head* list, const char* guid,
                              int side);
// The SCSI GUID text of the disk at @path into @guid (HM_NAME_LEN), read
// through the library's prober (lib/disk_probe.h): 0, hm_scsi_get_guid's
// failure, or -ETIMEDOUT when the disk does not answer within the bound.
int volreadd_read_guid(const char* path, char* guid);
// Whether the disk at @path answers the check every disk reader of the
// system makes (TEST UNIT READY and a direct read, through the prober): a
// disk that does not answer within the bound would hold the module's Add
// that opens it, and with it every later Add.
bool volreadd_disk_answers(const char* path);
// Every disk of the walk is read through the prober: a disk that does not
// answer is no match, is counted as no carrier, and the walk goes on past it.
// 0 found (its name set), -1 not found (its name marked "?") or no walk,
// HM_PARTNER_AMBIGUOUS when a primary's signature is on two disks, which
// names neither: nothing may be sent then.
enum { HM_PARTNER_AMBIGUOUS = -2 };
int find_partner_disk(hm_reg_entry* entry, int side);
int readd_protection(hm_reg_entry* entry);
void print_protections(struct list_head* list);
// Unlinks and frees every entry.
void free_hmdevs_reg(struct list_head* list);

// Builds the Add Protection message (12-byte header and body) for @entry
// into @msg (2048 bytes); gives its length.
int build_add_protection(const hm_reg_entry* entry, uint8_t* msg);

// Builds Get Protection Status for @entry's primary into @msg (2048 bytes);
// gives its length.
int build_get_status(const hm_reg_entry* entry, uint8_t* msg);
// What the module runs of @entry's protection: 0 with *status filled, or the
// negative result of the exchange (-2: the module holds no such protection).
int readd_status(const hm_reg_entry* entry, hm_nl_status_t* status);

// 1 when zelmird runs (its pid file is locked), else 0.
int zelmird_runs(void);
// Asks the running zelmird to find @disk again and re-register its
// protection (the update command): 0 when it did, 1 when it refused, or the
// sender's negative failure.
int ask_zelmird_readd(const hm_reg_disk* disk, int side);

// The re-add lock (HM_READD_LOCK_PATH), waited for: its descriptor, or -1
// when the file cannot be opened or locked (logged).
int readd_lock_take(void);
void readd_lock_drop(int fd);

// Tests only (builds with the tests): when VOLREADD_TEST_HOLD names a FIFO,
// waits there for one line; called right after the registry is read.
void volreadd_test_hold(void);

// Tests only: read the registry from @path (null restores the real one).
void volreadd_set_registry_path_for_test(const char* path);

#endif  // ZELMIR_TOOLS_VOLREADD_VOLREADD_H
