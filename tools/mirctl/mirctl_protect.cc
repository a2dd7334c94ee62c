// protect, mark and update: the commands that look at the disks themselves
// before (or instead of) asking the daemon.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "blkdev.h"
#include "mirctl.h"
#include "disk_id_internal.h"
#include "mirapi/disk_id.h"
#include "mirapi/log.h"
#include "mirapi/scsi.h"

namespace {

struct request {
  hm_header_t head;
  char body[64 + 3 * HM_NAME_LEN];
} __attribute__((packed));

// Every read of a disk named to these commands goes through the library's
// prober: a disk may take minutes to answer (a path gone while the SCSI
// layer waits out its time-outs, or holds a failing path), and the
// administrator is told within a few seconds that it does not answer
// rather than left waiting.  False (said) when it did not.
bool facts_of(const char* name, const char* path, unsigned want, mirapi::disk_facts* f) {
  if (mirapi::read_disk_facts(path, want, f)) return true;
  mirctl_no_answer(name, path);
  return false;
}

bool sector0_of(const char* name, const char* path, unsigned char* sector, int* rc) {
  if (mirapi::read_sector0_bounded(path, sector, rc)) return true;
  mirctl_no_answer(name, path);
  return false;
}

// What volume_from_zelsolution answers for a disk that opened but whose
// INQUIRY failed (its path lost, or the command timed out); a disk that
// cannot be opened gives -errno.
constexpr int kInquiryFailed = -1;

// Such a disk cannot be told from a storage LUN: neither a primary nor a
// mirror.
void inquiry_failed(const char* role, const char* path) {
  printf("Failed: \n%s volume: %s does not answer an INQUIRY: it cannot be told from a storage "
         "LUN\n",
         role, path);
}

int mirctl_disks_exist(const char* primary, const char* mirror) {
  blkdev_link head;
  blkdev_list_init(&head);
  scan_block_devices(&head);
  bool have_primary = false, have_mirror = false;
  for (blkdev_link* p = head.next; p != &head; p = p->next) {
    const char* path = blkdev_entry_of(p)->path;
    if (strcmp(path, primary) == 0) have_primary = true;
    if (strcmp(path, mirror) == 0 && strcmp(mirror, primary) != 0)
      have_mirror = true;
  }
  free_block_devices(&head);
  if (!have_primary) printf("primary disk %s not exist\n", primary);
  if (!have_mirror) printf("mirror disk %s not exist\n", mirror);
  return have_primary && have_mirror ? 0 : -1;
}

// A signature drawn from the kernel's random source: the agent signs new
// disks from its own generator, seeded with the current second, and two
// generators seeded alike would draw one value for two disks.
uint32_t random_value(void) {
  uint32_t s = 0;
  FILE* f = fopen("/dev/urandom", "rb");
  bool got = f != nullptr && fread(&s, sizeof(s), 1, f) == 1;
  if (f != nullptr) fclose(f);
  if (!got) {
    // Still a value of this program's own: the nanoseconds and the pid.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned seed = static_cast<unsigned>(ts.tv_nsec) ^ (static_cast<unsigned>(getpid()) << 16);
    s = static_cast<uint32_t>(rand_r(&seed)) ^ (static_cast<uint32_t>(rand_r(&seed)) << 16);
  }
  return s;
}

uint32_t draw_signature(uint32_t refused) {
  uint32_t s;
  do {
    s = random_value();
  } while (s == 0 || s == refused);
  return s;
}

// The first disk of @head other than @path that is no storage LUN and
// carries @signature, copied to @other (BLKDEV_PATH_LEN bytes): 1, else 0.
int signature_elsewhere(blkdev_link* head, const char* path, uint32_t signature, char* other) {
  for (blkdev_link* p = head->next; p != head; p = p->next) {
    const char* dev = blkdev_entry_of(p)->path;
    if (strcmp(dev, path) != 0 && mirapi::plain_disk_carries(dev, signature)) {
      snprintf(other, BLKDEV_PATH_LEN, "%s", dev);
      return 1;
    }
  }
  return 0;
}

// Whether zelmird holds a protection whose primary is known by @signature
// (asked by the identity alone, as the library asks: the disk at hand may
// be a clone): 1 it does, 0 it does not, -1 it cannot be asked (the sender
// printed why).
int signature_protected(uint32_t signature) {
  request r = {};
  hm_un_desc_t desc = {};
  desc.kind = HM_UN_DESC_SIGNATURE;
  desc.id.signature = signature;
  memcpy(r.body, &desc, sizeof(desc));
  r.head.cmd = GET_STATUS;
  r.head.body_len = static_cast<uint16_t>(sizeof(desc));
  char* reply;
  if (do_un_cmd(&r, static_cast<int>(sizeof(r.head) + r.head.body_len), &reply) < 0) return -1;
  unsigned code = reinterpret_cast<const hm_header_t*>(reply)->retcode;
  free(reply);
  if (code == UN_RET_SUCCESS) return 1;
  return code == UN_RET_NOT_IN_PROTECTION ? 0 : -1;
}

// Makes *signature non-zero and unlike that of every other disk of the host
// that is no storage LUN. 1 when it had to change, 0 when not, -1 when it
// must change but may not (the reason printed): the signature is the
// identity of a protection zelmird holds (a clone beside its primary: a new
// one would hand the identity to the clone), or @sector0, the primary's
// sector 0 as read, holds data the four bytes would overwrite. Nothing is
// written here: the caller writes the new signature only once every check
// of the command has passed.
int check_volume_signature(const char* primary, uint32_t* signature,
                           const unsigned char* sector0) {
  blkdev_link head;
  blkdev_list_init(&head);
  scan_block_devices(&head);

  const uint32_t found = *signature;
  int changed = 0;
  if (*signature == 0) {
    *signature = draw_signature(0);
    changed = 1;
  }
  char other[BLKDEV_PATH_LEN];
  while (signature_elsewhere(&head, primary, *signature, other)) {
    *signature = draw_signature(*signature);
    changed = 1;
  }
  free_block_devices(&head);
  if (!changed) return 0;

  if (found != 0) {
    int held = signature_protected(found);
    if (held != 0) {
      printf(held > 0 ? "Failed: \nprimary volume: %s signature %x is the identity of a protection: "
                        "it is not changed\n"
                      : "Failed: \nprimary volume: %s signature %x: zelmird cannot tell whether it "
                        "is the identity of a protection: it is not changed\n",
             primary, found);
      return -1;
    }
  }
  if (!hm_sector0_takes_signature(sector0)) {
    printf("Failed: \nprimary volume: %s holds data in its first sector: no signature is written "
           "there\n",
           primary);
    return -1;
  }
  return 1;
}

// The sizes as READ CAPACITY(16) gave them in @p and @m.  One that could
// not be read is said: a protect refused without a word would leave the
// administrator guessing.
int mirctl_check_size(const char* primary, const mirapi::disk_facts& p, const char* mirror,
                      const mirapi::disk_facts& m) {
  if (p.size_rc != 0 || m.size_rc != 0) {
    printf("Failed: \n%s volume: %s does not answer READ CAPACITY: its size is not known\n",
           p.size_rc != 0 ? "primary" : "mirror", p.size_rc != 0 ? primary : mirror);
    return -1;
  }
  const uint64_t psize = p.size, msize = m.size;
  if (msize < psize) {
    printf("Failed:\nprimary: %s size: %lu Bytes\nmirror: %s size: %lu Bytes too small\n",
           primary, static_cast<unsigned long>(psize), mirror,
           static_cast<unsigned long>(msize));
    return -1;
  }
  return 0;
}

// Appends @text at *cursor of @body; its offset counts from @base.
void put_text(char* body, uint32_t* cursor, uint32_t base, const char* text,
              uint16_t* off, uint16_t* len) {
  size_t n = strlen(text);
  memcpy(body + *cursor, text, n);
  *off = static_cast<uint16_t>(*cursor - base);
  *len = static_cast<uint16_t>(n);
  *cursor += static_cast<uint32_t>(n);
}

// A signature as mark takes it: 1 to 8 hexadecimal digits after any
// leading zeros ("0x" before them allowed), a value of the field's 32 bits.
// strtoull alone would take a sign ("-1" becoming ffffffff) and cut a
// longer value to its low bits.
bool parse_signature(const char* value, uint32_t* signature) {
  if (value == nullptr) return false;
  if (value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) value += 2;
  if (*value == '\0') return false;
  for (const char* p = value; *p != '\0'; p++)
    if (!isxdigit(static_cast<unsigned char>(*p))) return false;
  while (value[0] == '0' && value[1] != '\0') value++;
  if (strlen(value) > 8) return false;
  *signature = static_cast<uint32_t>(strtoul(value, nullptr, 16));
  return true;
}

int wrong_arg(const char* arg) {
  printf("wrong arg: %s\n", arg);
  mirctl_usage();
  return -1;
}

}  // namespace

int mirctl_disk_protect(int argc, char** argv) {
  if (argc < 2) {
    mirctl_usage();
    return -1;
  }
  const char* primary = get_key_value(argv[0], "primary");
  if (primary == nullptr) return wrong_arg(argv[0]);
  const char* mirror = get_key_value(argv[1], "mirror");
  if (mirror == nullptr) return wrong_arg(argv[1]);
  if (!mirctl_path_ok(primary, argv[0]) || !mirctl_path_ok(mirror, argv[1]))
    return -1;

  if (mirctl_disks_exist(primary, mirror) != 0) return -1;

  const char* name = "SET_DISK_PROTECT";
  unsigned char sector0[HM_SECTOR0_SIZE];
  uint32_t signature;
  int rc;
  if (!sector0_of(name, primary, sector0, &rc)) return -1;
  if (rc != 0) {
    printf("cmd: %s Failed get volume: %s signature\n", name, primary);
    return -1;
  }
  memcpy(&signature, sector0 + HM_SIGNATURE_OFF, sizeof(signature));
  int changed = check_volume_signature(primary, &signature, sector0);
  if (changed < 0) {
    printf("cmd: %s Failed check volume: %s signature\n", "SET_DISK_PROTECT",
           primary);
    return -1;
  }

  mirapi::disk_facts pf, mf;
  if (!facts_of(name, primary, mirapi::kFactSize, &pf)) return -1;
  if (pf.lun == kInquiryFailed) {
    inquiry_failed("primary", primary);
    return -1;
  }
  if (pf.lun != 0) {
    printf("Failed: \nprimary volume: %s must not come from ZELSolution\n",
           primary);
    return -1;
  }
  if (!facts_of(name, mirror, mirapi::kFactSize | mirapi::kFactGuid, &mf)) return -1;
  if (mf.lun == 0) {
    printf("Failed: \nmirror volume: %s not come from ZELSolution\n", mirror);
    return -1;
  }
  if (mf.lun == kInquiryFailed) {
    inquiry_failed("mirror", mirror);
    return -1;
  }
  if (mirctl_check_size(primary, pf, mirror, mf) != 0) return -1;
  if (mf.guid_rc != 0) {
    printf("cmd: %s Failed get volume: %s guid\n", name, mirror);
    return -1;
  }
  char guid[HM_NAME_LEN] = {};
  snprintf(guid, sizeof(guid), "%s", mf.guid);

  // Every check has passed: only now may the primary get its new signature.
  if (changed) {
    // Read again right before the write: the checks took a while, and a
    // disk that the agent signed or someone wrote to meanwhile is left alone.
    unsigned char again[HM_SECTOR0_SIZE];
    if (!sector0_of(name, primary, again, &rc)) return -1;
    if (rc != 0 || memcmp(again, sector0, sizeof(again)) != 0) {
      printf("Failed: \nprimary volume: %s first sector changed during the checks: no signature "
             "is written\n",
             primary);
      return -1;
    }
    printf("%s %s signature change to: %x\n", "check_volume_signature", primary,
           signature);
    if (write_volume_signature(primary, signature) != 0) {
      printf("cmd: %s Failed check volume: %s signature\n", name,
             primary);
      return -1;
    }
  }

  HM_LOG(LOG_DEBUG, "dev_p: %s signature: %x dev_m: %s guid: %s\n",
         primary, signature, mirror, guid);
  request r = {};
  hm_un_protect_req_t fixed = {};
  fixed.mode = HM_UN_MODE_BACKUP;
  fixed.primary.kind = HM_UN_DESC_SIGNATURE;
  fixed.primary.id.signature = signature;
  fixed.mirror.kind = HM_UN_DESC_GUID;
  uint32_t cursor = HM_UN_PROTECT_TEXT_OFF;
  uint16_t off, len;
  put_text(r.body, &cursor, 0, primary, &off, &len);
  fixed.primary.path_off = off;
  fixed.primary.path_len = len;
  put_text(r.body, &cursor, 0, mirror, &off, &len);
  fixed.mirror.path_off = off;
  fixed.mirror.path_len = len;
  put_text(r.body, &cursor, 0, guid, &off, &len);
  fixed.mirror.id.g.guid_off = off;
  fixed.mirror.id.g.guid_len = len;
  memcpy(r.body, &fixed, sizeof(fixed));
  uint32_t body_len = cursor + HM_UN_PROTECT_TAIL;
  r.head.cmd = SET_DISK_PROTECT;
  r.head.body_len = static_cast<uint16_t>(body_len);
  uint32_t msg_len = static_cast<uint32_t>(sizeof(r.head)) + body_len;
  HM_LOG(LOG_DEBUG, "msg_len: %u body_len: %u\n", msg_len, body_len);

  char* reply;
  int ret = do_un_cmd(&r, static_cast<int>(msg_len), &reply);
  if (ret < 0) return ret;
  const hm_header_t* h = reinterpret_cast<const hm_header_t*>(reply);
  if (h->retcode != 0) {
    HM_LOG(LOG_ERR, "retcode: %d\n", h->retcode);
    printf("add protect: primary=%s mirror=%s failed: %s\n", primary, mirror,
           hm_un_retcode_text(h->retcode));
    ret = -h->retcode;
  } else {
    printf("add protect: primary=%s mirror=%s success\n", primary, mirror);
  }
  free(reply);
  return ret;
}

int mirctl_disk_mark(int argc, char** argv) {
  if (argc < 2) {
    mirctl_usage();
    return -1;
  }
  const char* path = argv[0];
  if (!mirctl_path_ok(path, path)) return -1;
  uint32_t want;
  if (!parse_signature(get_key_value(argv[1], "Signature"), &want)) {
    printf("wrong arg: %s: the signature is 1 to 8 hexadecimal digits, 0 to ffffffff\n", argv[1]);
    mirctl_usage();
    return -1;
  }
  if (!mirctl_whole_disk_ok(path, "mark")) return -1;
  // The four bytes go where protect would write them, and only where
  // protect would: a sector 0 that holds a whole-disk file system's or
  // another system's data is not written into.
  unsigned char sector0[HM_SECTOR0_SIZE];
  int rc;
  if (!sector0_of("mark", path, sector0, &rc)) return -1;
  if (rc != 0) {
    printf("cmd: mark Failed to write volume: %s signature\n", path);
    return -1;
  }
  if (!hm_sector0_takes_signature(sector0)) {
    printf("cmd: mark failed: %s holds data in its first sector: no signature is written there\n", path);
    return -1;
  }
  // A signature is the disk's identity: one that another disk carries names
  // neither, and a protection of that disk stops at the next start.
  if (want != 0) {
    blkdev_link head;
    blkdev_list_init(&head);
    scan_block_devices(&head);
    char other[BLKDEV_PATH_LEN];
    int taken = signature_elsewhere(&head, path, want, other);
    free_block_devices(&head);
    if (taken) {
      printf("cmd: mark Failed: signature %x is already on %s: %s not changed\n", want, other, path);
      return -1;
    }
  }
  int ret = write_volume_signature(path, want);
  // A protected primary keeps the signature it was registered with (the
  // module restamps sector 0), so a write that went through may still have
  // changed nothing: only the signature read back tells.
  mirapi::disk_facts f;
  if (ret == 0 && (!mirapi::read_disk_facts(path, mirapi::kFactSignature, &f) || f.sig_rc != 0 || f.sig != want))
    ret = -1;
  // The write's own reasons go to syslog; the administrator must still see
  // that the disk does not carry the signature.
  if (ret != 0) printf("cmd: mark Failed to write volume: %s signature\n", path);
  return ret;
}

int mirctl_disk_update_protect_state(int argc, char** argv) {
  HM_LOG(LOG_INFO, "mirctl update disk %s", argc >= 1 ? argv[0] : "");
  if (argc != 1) {
    mirctl_usage();
    return -1;
  }
  if (argv[0][0] == '\0') return 0;
  if (!mirctl_path_ok(argv[0], argv[0]) || !mirctl_whole_disk_ok(argv[0], "update")) return -1;
  char path[HM_NAME_LEN] = {};
  snprintf(path, sizeof(path), "%s", argv[0]);

  hm_un_update_req_t fixed = {};
  fixed.mode = HM_UN_MODE_BACKUP;
  char guid[HM_NAME_LEN] = {};
  mirapi::disk_facts f;
  if (!facts_of("update", path, mirapi::kFactSignature | mirapi::kFactGuid, &f)) return -1;
  if (f.lun == kInquiryFailed) {
    // zelmird refuses such a disk too: it cannot be told from a LUN.
    printf("cmd: update failed: %s does not answer an INQUIRY: it cannot be told from a storage LUN\n", path);
    return -1;
  }
  if (f.lun != 0) {
    if (f.guid_rc != 0) {
      printf("cmd: update Failed to get volume %s guid\n", path);
      HM_LOG(LOG_ERR, "cmd: update Failed to get volume %s guid\n", path);
      return -1;
    }
    snprintf(guid, sizeof(guid), "%s", f.guid);
    HM_LOG(LOG_INFO, "CMD:Update mirror:%s guid:%s", path, guid);
    fixed.disk.kind = HM_UN_DESC_GUID;
  } else {
    uint32_t signature = f.sig;
    if (f.sig_rc != 0) {
      printf("cmd: update Failed to get volume %s signature\n", path);
      HM_LOG(LOG_ERR, "cmd: update Failed to get volume %s signature\n", path);
      return -1;
    }
    HM_LOG(LOG_INFO, "CMD:Update primary:%s signature:%x", path, signature);
    fixed.disk.kind = HM_UN_DESC_SIGNATURE;
    fixed.disk.id.signature = signature;
  }

  request r = {};
  uint32_t cursor = HM_UN_UPDATE_TEXT_OFF;
  uint16_t off, len;
  put_text(r.body, &cursor, HM_UN_UPDATE_BASE, path, &off, &len);
  fixed.disk.path_off = off;
  fixed.disk.path_len = len;
  if (fixed.disk.kind == HM_UN_DESC_GUID) {
    put_text(r.body, &cursor, HM_UN_UPDATE_BASE, guid, &off, &len);
    fixed.disk.id.g.guid_off = off;
    fixed.disk.id.g.guid_len = len;
  }
  memcpy(r.body, &fixed, sizeof(fixed));
  r.head.cmd = UN_CMD_UPDATE_DISK;
  r.head.body_len = static_cast<uint16_t>(cursor);
  uint32_t msg_len = static_cast<uint32_t>(sizeof(r.head)) + cursor;
  HM_LOG(LOG_DEBUG, "msg_len: %u body_len: %u\n", msg_len, cursor);

  char* reply;
  int ret = do_un_cmd(&r, static_cast<int>(msg_len), &reply);
  if (ret < 0) return ret;
  const hm_header_t* h = reinterpret_cast<const hm_header_t*>(reply);
  if (h->retcode != 0) {
    HM_LOG(LOG_ERR, "retcode: %d\n", h->retcode);
    HM_LOG(LOG_ERR, "mirctl: update disk state failed diskpath:%s", path);
    printf("mirctl: update disk state failed diskpath:%s", path);
    ret = -h->retcode;
  } else {
    printf("update disk %s success\n", path);
  }
  free(reply);
  return ret;
}
