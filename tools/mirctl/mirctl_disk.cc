// The disk and daemon commands that only forward one request.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "blkdev.h"
#include "disk_probe.h"
#include "mirctl.h"
#include "disk_id_internal.h"
#include "mirapi/disk_id.h"
#include "mirapi/log.h"
#include "mirapi/scsi.h"

namespace {

// A request: header, then up to 16 + 16 + MIRCTL_PATH_MAX body bytes.
struct request {
  hm_header_t head;
  char body[64 + MIRCTL_PATH_MAX];
} __attribute__((packed));

void set_head(request* r, int code, int arg, size_t body_len) {
  r->head.cmd = static_cast<uint8_t>(code);
  r->head.arg = static_cast<uint8_t>(arg);
  r->head.body_len = static_cast<uint16_t>(body_len);
  r->head.retcode = 0;
}

int unknown_to_usage(int argc) {
  if (argc >= 1) return 0;
  mirctl_usage();
  return -1;
}

// fail, up, del and add name a disk by its bare name.
int disk_name_handler(int argc, char** argv, int code) {
  if (unknown_to_usage(argc) != 0) return -1;
  char path[MIRCTL_PATH_MAX + 2];
  int n = snprintf(path, sizeof(path), "/dev/%s", argv[0]);
  if (argv[0][0] == '\0' || n > MIRCTL_PATH_MAX) {
    printf("wrong arg: %s\n", argv[0]);
    mirctl_usage();
    return -1;
  }
  return mirctl_disk_name_cmd(path, code);
}

// The arguments after the path, less a last "-d" (it asks for console
// logging and stays in the list a handler gets).
int args_after_path(int argc, char** argv) {
  int n = argc - 1;
  if (n >= 1 && strcmp(argv[argc - 1], "-d") == 0) n--;
  return n;
}

// The copy's speed cap, "speed=N" in KB/s (the module counts the copy in KB
// per second).  It travels and is kept in 16 bits: a larger value would be
// cut to its low bits (100000 becoming 34464) and the copy run at a speed
// nobody asked for; 0, or no value, would start the copy at the cap already
// set while the administrator asked for another.  Sync without the argument
// keeps that cap.
bool sync_speed_ok(const char* arg, uint32_t* speed) {
  const char* value = strncmp(arg, "speed=", 6) == 0 ? arg + 6 : nullptr;
  unsigned long v = 0;
  if (is_all_digits(value)) {
    while (*value == '0') value++;
    if (strlen(value) <= 5) v = strtoul(value, nullptr, 10);
  }
  if (v < 1 || v > 0xffff) {
    printf("wrong arg: %s: the speed is in KB/s, from 1 to 65535\n", arg);
    return false;
  }
  *speed = static_cast<uint32_t>(v);
  return true;
}

// The protection whose mirror is the storage LUN with guid, as zelmird's
// status of every protection pairs them: 1 with its primary's path
// (HM_API_PATH_LEN bytes) and signature, 0 when no protection has it, else
// the failure (printed).
int protection_of_mirror(const char* guid, char* primary, uint32_t* signature) {
  request r = {};
  set_head(&r, UN_CMD_API_GET_STATUS, 0, 0);
  char* reply;
  int ret = do_un_cmd(&r, sizeof(r.head), &reply);
  if (ret < 0) return ret;
  const hm_header_t* h = reinterpret_cast<const hm_header_t*>(reply);
  if (h->retcode != 0) {
    printf("cmd: %s failed: %s\n", hm_un_cmd_name(UN_CMD_API_GET_STATUS), hm_un_retcode_text(h->retcode));
    ret = -h->retcode;
    free(reply);
    return ret;
  }
  int found = 0;
  size_t want = strlen(guid);
  for (size_t at = 0; !found && at + sizeof(hm_api_status_t) <= h->body_len; at += sizeof(hm_api_status_t)) {
    hm_api_status_t s;
    memcpy(&s, reply + sizeof(*h) + at, sizeof(s));
    if (strnlen(s.mirror_guid, sizeof(s.mirror_guid)) != want || memcmp(s.mirror_guid, guid, want) != 0) continue;
    // A primary is known by its signature GUID, whose first field is the
    // signature.
    char text[HM_API_GUID_LEN + 1];
    snprintf(text, sizeof(text), "%.*s", static_cast<int>(sizeof(s.primary_guid)), s.primary_guid);
    guid_t g;
    if (string_to_guid(text, &g) != 0) continue;
    *signature = g.data1;
    snprintf(primary, HM_API_PATH_LEN, "%.*s", static_cast<int>(sizeof(s.primary_path) - 1), s.primary_path);
    found = 1;
  }
  free(reply);
  return found;
}

// A storage LUN named to a command.  The mirror of a running protection
// cannot be read (the module guards it) and is known by its GUID: stat of
// it asks about its protection, by the primary's signature and the
// mirror's path, which zelmird checks against the protection's mirror.  The
// other commands act on a protection and are given its primary, never a
// LUN.  0 when stat may go on with *signature, else the failure (printed).
int lun_signature(const char* path, int code, const mirapi::disk_facts& f, uint32_t* signature) {
  const char* name = hm_un_cmd_name(code);
  if (f.guid_rc != 0) {
    printf("cmd: %s failed get volume: %s guid\n", name, path);
    return -1;
  }
  char primary[HM_API_PATH_LEN];
  int found = protection_of_mirror(f.guid, primary, signature);
  if (found < 0) return found;
  if (found && code == GET_STATUS) return 0;
  if (found)
    printf("cmd: %s failed: %s is the mirror of the protection of %s: name its primary\n", name, path,
           primary);
  else if (code == GET_STATUS)
    printf("cmd: %s failed: %s: %s is a storage LUN and no protection's mirror\n", name,
           hm_un_retcode_text(UN_RET_NOT_IN_PROTECTION), path);
  else
    printf("cmd: %s failed: %s is a storage LUN: name the protection's primary\n", name, path);
  return -1;
}

// The signature a request about the whole disk at path carries: a plain
// disk's own, a mirror's protection's for stat (above).  What the disk is
// and its identity are read in one call within a few seconds: a disk may
// take minutes to answer (its path gone while the SCSI layer waits out its
// time-outs, or a primary whose reads wait in the module behind a copy that
// waits on its mirror), and the administrator asking about it is told so
// rather than left waiting.  Whether another disk carries the signature
// zelmird tells, reading the disks itself, and only a refusal has every
// disk read here to say which (a request would otherwise cost a read of
// every disk twice).  0, else the failure (printed).
int request_signature(const char* path, int code, uint32_t* signature) {
  const char* name = hm_un_cmd_name(code);
  mirapi::disk_facts f;
  if (!mirapi::read_disk_facts(path, mirapi::kFactSignature | mirapi::kFactGuid, &f)) {
    mirctl_no_answer(name, path);
    return -UN_RET_TRY_AGAIN;
  }
  if (f.lun == 1) return lun_signature(path, code, f, signature);
  if (f.sig_rc != 0) {
    printf("cmd: %s failed get volume: %s signature\n", name, path);
    return -1;
  }
  if (f.lun != 0) {
    // zelmird refuses such a disk too: it cannot be told from a LUN.
    printf("cmd: %s failed: %s does not answer an INQUIRY: it cannot be told from a storage LUN\n", name,
           path);
    return -1;
  }
  *signature = f.sig;
  return 0;
}

// The first whole disk other than path that is no storage LUN and carries
// signature, into other (BLKDEV_PATH_LEN): 1, else 0.
int other_carrier(const char* path, uint32_t signature, char* other) {
  blkdev_link head;
  blkdev_list_init(&head);
  scan_block_devices(&head);
  int found = 0;
  for (blkdev_link* p = head.next; p != &head && !found; p = p->next) {
    const char* disk = blkdev_entry_of(p)->path;
    if (strcmp(disk, path) != 0 && mirapi::plain_disk_carries(disk, signature)) {
      snprintf(other, BLKDEV_PATH_LEN, "%s", disk);
      found = 1;
    }
  }
  free_block_devices(&head);
  return found;
}

struct named_disk {
  const char* path;
  uint32_t signature;
  int code;
};

// A request zelmird refused as no protection's: when another disk carries
// the signature, that is why.  1 when it said so.
int explain_refusal(int retcode, void* arg) {
  const named_disk* d = static_cast<const named_disk*>(arg);
  char other[BLKDEV_PATH_LEN];
  if (retcode != UN_RET_NOT_IN_PROTECTION || d->signature == 0 || volume_from_zelsolution(d->path) != 0 ||
      !other_carrier(d->path, d->signature, other))
    return 0;
  printf("cmd: %s failed: the signature %x of %s is on %s too: it names no one disk\n", hm_un_cmd_name(d->code),
         d->signature, d->path, other);
  return 1;
}

}  // namespace

void mirctl_no_answer(const char* name, const char* path) {
  printf("cmd: %s failed: %s does not answer now: %s\n", name, path, hm_un_retcode_text(UN_RET_TRY_AGAIN));
}

int mirctl_disk_cmd(int argc, char** argv, int code) {
  if (argc < 1) {
    mirctl_usage();
    return -1;
  }
  const char* path = argv[0];
  if (!mirctl_path_ok(path, path)) return -1;
  int more = args_after_path(argc, argv);
  uint32_t speed = 0;
  if (code == DISK_SYNC && more >= 1 && !sync_speed_ok(argv[1], &speed)) return -1;
  // A resync copies what differs at the cap the last sync set; its request
  // carries none.
  if (code == DISK_RESYNC && more >= 1)
    printf("note: resync takes no speed: %s is not used; the copy keeps the speed set by the last sync\n",
           argv[1]);
  if (!mirctl_whole_disk_ok(path, hm_un_cmd_name(code))) return -1;

  uint32_t signature = 0;
  int read = request_signature(path, code, &signature);
  if (read != 0) return read;
  printf("signature: %x\n", signature);

  request r = {};
  size_t path_len = strlen(path);
  hm_un_desc_t desc = {};
  desc.kind = HM_UN_DESC_SIGNATURE;
  desc.id.signature = signature;
  desc.path_off = HM_UN_DESC_PATH_OFF;
  desc.path_len = static_cast<uint16_t>(path_len);
  if (code == DISK_SYNC && more >= 1) {
    printf("param: %s\n", argv[1]);
    desc.param = speed;
  }
  memcpy(r.body, &desc, sizeof(desc));
  memcpy(r.body + HM_UN_DESC_PATH_OFF, path, path_len);
  size_t body_len = HM_UN_DESC_PATH_OFF + path_len;
  set_head(&r, code, 0, body_len);
  named_disk named = {path, signature, code};
  return mirctl_send_and_explain(&r, static_cast<int>(sizeof(r.head) + body_len), code, explain_refusal,
                                 &named);
}

int index_cmd(const char* arg, int code) {
  const char* value = get_key_value(arg, "IndexID");
  // The index travels in the header's one-byte argument.
  if (!is_all_digits(value) || strlen(value) > 3 || atoi(value) > 255) {
    printf("wrong arg: %s\n", arg);
    mirctl_usage();
    return -1;
  }

  request r = {};
  set_head(&r, GET_HMDEV_INFO, atoi(value), 0);
  char* reply;
  int ret = do_un_cmd(&r, sizeof(r.head), &reply);
  if (ret < 0) return ret;
  const hm_header_t* h = reinterpret_cast<const hm_header_t*>(reply);
  if (h->retcode != 0) {
    printf("cmd: %s failed: %s\n", hm_un_cmd_name(GET_HMDEV_INFO),
           hm_un_retcode_text(h->retcode));
    ret = -h->retcode;
    free(reply);
    return ret;
  }
  // The primary's descriptor is all that is sent on; a reply too short to
  // hold it must not be read past its end.
  if (h->body_len < sizeof(hm_un_desc_t)) {
    printf("cmd: %s failed: %s\n", hm_un_cmd_name(GET_HMDEV_INFO),
           hm_un_retcode_text(UN_RET_HMDEV_NOT_FOUND));
    free(reply);
    return -UN_RET_HMDEV_NOT_FOUND;
  }
  hm_un_desc_t primary;
  memcpy(&primary, reply + sizeof(*h), sizeof(primary));
  free(reply);

  printf("%s send unprotect cmd\n", "index_cmd");
  primary.path_off = 0;
  primary.path_len = 0;
  r = {};
  memcpy(r.body, &primary, sizeof(primary));
  set_head(&r, code, 0, sizeof(primary));
  return mirctl_send_and_report(
      &r, static_cast<int>(sizeof(r.head) + sizeof(primary)), code);
}

int mirctl_disk_name_cmd(const char* path, int code) {
  request r = {};
  size_t len = strlen(path);
  memcpy(r.body, path, len);
  set_head(&r, code, 0, len);
  return mirctl_send_and_report(&r, static_cast<int>(sizeof(r.head) + len),
                                code);
}

int mirctl_text_cmd(int code) {
  request r = {};
  set_head(&r, code, 0, 0);
  char* reply;
  int ret = do_un_cmd(&r, sizeof(r.head), &reply);
  if (ret < 0) return ret;
  const hm_header_t* h = reinterpret_cast<const hm_header_t*>(reply);
  if (h->retcode != 0) {
    printf("retcode: %d\n", h->retcode);
    printf("cmd: %s code: %d failed: %s\n", hm_un_cmd_name(code), code,
           hm_un_retcode_text(h->retcode));
    ret = -h->retcode;
  } else if (h->body_len != 0) {
    puts(reply + sizeof(*h));
  }
  free(reply);
  return ret;
}

int mirctl_debug_switch(int code) {
  request r = {};
  set_head(&r, code, 0, 0);
  return mirctl_daemon_cmd(&r, sizeof(r.head));
}

int mirctl_disk_unprotect(int argc, char** argv) {
  if (argc >= 1 && strncmp(argv[0], "IndexID", 7) == 0)
    return index_cmd(argv[0], CANCEL_DISK_PROTECT);
  return mirctl_disk_cmd(argc, argv, CANCEL_DISK_PROTECT);
}

int mirctl_disk_sync(int argc, char** argv) {
  return mirctl_disk_cmd(argc, argv, DISK_SYNC);
}

int mirctl_disk_resync(int argc, char** argv) {
  return mirctl_disk_cmd(argc, argv, DISK_RESYNC);
}

int mirctl_disk_stopsync(int argc, char** argv) {
  return mirctl_disk_cmd(argc, argv, DISK_STOP_SYNC);
}

int mirctl_disk_stat(int argc, char** argv) {
  return mirctl_disk_cmd(argc, argv, GET_STATUS);
}

int mirctl_disk_statall(int, char**) { return mirctl_text_cmd(GET_STATUS_ALL); }

int mirctl_disk_list(int, char**) { return mirctl_text_cmd(DISK_LIST); }

int mirctl_disk_fail(int argc, char** argv) {
  return disk_name_handler(argc, argv, UN_CMD_DISK_FAIL);
}

int mirctl_disk_up(int argc, char** argv) {
  return disk_name_handler(argc, argv, UN_CMD_DISK_UP);
}

int mirctl_disk_del(int argc, char** argv) {
  return disk_name_handler(argc, argv, UN_CMD_DISK_DEL);
}

int mirctl_disk_add(int argc, char** argv) {
  return disk_name_handler(argc, argv, UN_CMD_DISK_ADD);
}

int mirctl_debugon(int, char**) {
  return mirctl_debug_switch(UN_CMD_ZELMIRD_DEBUG_ON);
}

int mirctl_debugoff(int, char**) {
  return mirctl_debug_switch(UN_CMD_ZELMIRD_DEBUG_OFF);
}

int mirctl_debug_level(int argc, char** argv) {
  if (argc < 1) {
    mirctl_usage();
    return -1;
  }
  // strtol, not atoi: a long run of digits must not overflow into range.
  long level = isdigit(static_cast<unsigned char>(argv[0][0]))
                   ? strtol(argv[0], nullptr, 10)
                   : -1;
  if (level < 0 || level >= 8) {
    printf("debug level must be in range [0, 7]\n");
    return -1;
  }
  request r = {};
  set_head(&r, UN_CMD_ZELMIRD_DEBUG_SET, static_cast<int>(level), 0);
  return mirctl_daemon_cmd(&r, sizeof(r.head));
}
