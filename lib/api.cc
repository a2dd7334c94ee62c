// The hm_disk_* client API over the local host-mirror protocol.
#include "mirapi/api.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mirapi/disk_id.h"
#include "mirapi/log.h"
#include "mirapi/scsi.h"
#include "mirapi/util.h"
#include "disk_id_internal.h"
#include "disk_probe.h"
#include "un_cmd.h"

using mirapi::do_un_cmd;

namespace {

constexpr size_t kReqBuf = 1024;   // every request is built in one such buffer
// Both the length hm_un_cmd_type2_msg reports and the number of bytes it zeroes, so the request
// carries nothing past the descriptor.
constexpr size_t kType2Len = sizeof(hm_header_t) + sizeof(hm_un_desc_t);   // 22

// Only used after do_un_cmd returned a non-negative result, which is when reply is set.
const hm_header_t *reply_header(const char *reply) {
  return reinterpret_cast<const hm_header_t *>(reply);
}

// The signature a primary's identity text names, and that text as the
// library writes it (signature_to_uuid, HM_GUID_BUF_LEN bytes) into
// canonical, which is what every comparison uses.  The text must be that
// signature GUID whole: eight hex digits (either case), not all zero, and
// the other groups zero; anything else would act on the protection of
// whatever its first eight characters happen to read as.  0, or -1.
int primary_signature(const char *text, uint32_t *signature, char *canonical) {
  // Everything after the eight signature digits must equal this exactly, so a GUID with any
  // nonzero later group, or with other separators, is refused.
  static const char kZeroGroups[] = "-0000-0000-0000-000000000000";
  // Bounding the scan at one past the expected length tells a too-long text from an exact one
  // without reading past it; a NULL text is refused here too.
  if (!text || strnlen(text, HM_GUID_TEXT_LEN + 1) != HM_GUID_TEXT_LEN) return -1;
  uint32_t sig = 0;
  // The first eight characters are read as big-endian hex, four bits per character:
  // "0000ABCD-0000-0000-0000-000000000000" gives sig 0xABCD after the eighth shift.
  for (int i = 0; i < 8; i++) {
    char c = text[i];
    int digit = c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    sig = sig << 4 | static_cast<uint32_t>(digit);
  }
  // A zero signature is refused because every unsigned disk reads 0 and it would name none of them
  // in particular.
  if (sig == 0 || strcmp(text + 8, kZeroGroups) != 0) return -1;
  *signature = sig;
  // The canonical text is written in lowercase, so "0000ABCD-..." and "0000abcd-..." both compare
  // as "0000abcd-0000-0000-0000-000000000000" against status records.
  signature_to_uuid(sig, canonical);
  return 0;
}

// The one-descriptor request of codes 2 to 6 and 15: header and a kind-1
// descriptor holding the primary's signature.  -1 when the identity text
// names no signature.
int hm_un_cmd_type2_msg(const char *primary, int cmd, int param, char *buf, int *len) {
  guid_t g = {};
  char canonical[HM_GUID_BUF_LEN];
  // The canonical text is not needed here; only the numeric signature goes into the descriptor.
  if (primary_signature(primary, &g.data1, canonical) != 0) {
    HM_LOG(LOG_ERR, "Wrong sguid:%s: no signature GUID", primary ? primary : "(null)");
    return -1;
  }
  memset(buf, 0, kType2Len);
  hm_header_t hdr = {};
  hdr.cmd = static_cast<uint8_t>(cmd);
  hdr.body_len = sizeof(hm_un_desc_t);
  hm_un_desc_t desc = {};
  desc.kind = HM_UN_DESC_SIGNATURE;
  desc.id.signature = g.data1;
  // Sync and resync pass their speed here; 0 leaves the field at the zero the initializer gave it.
  if (param != 0) desc.param = static_cast<uint32_t>(param);
  // Header and descriptor are packed back to back, which is what makes the total exactly
  // kType2Len.
  memcpy(buf, &hdr, sizeof(hdr));
  memcpy(buf + sizeof(hdr), &desc, sizeof(desc));
  HM_LOG(LOG_DEBUG, "signature: %x\n", g.data1);
  *len = static_cast<int>(kType2Len);
  return 0;
}

// Returns -1 for a malformed identity text, do_un_cmd's negative result, the daemon's retcode
// negated, or 0.
int hm_un_cmd_type2(const char *primary, int cmd, int param) {
  char req[kReqBuf];
  int len = 0;
  if (hm_un_cmd_type2_msg(primary, cmd, param, req, &len) != 0) return -1;
  char *reply = nullptr;
  int rc = do_un_cmd(req, len, &reply);
  if (rc < 0) return rc;
  const hm_header_t *hdr = reply_header(reply);
  if (hdr->retcode != 0) {
    HM_LOG(LOG_ERR, "cmd: %s failed: %s", hm_un_cmd_name(cmd), hm_un_retcode_text(hdr->retcode));
    rc = -static_cast<int>(hdr->retcode);
  } else {
    HM_LOG(LOG_INFO, "cmd: %s success\n", hm_un_cmd_name(cmd));
    // The reply body carries no terminator, so it is printed with its length as the precision.
    if (hdr->body_len)
      HM_LOG(LOG_DEBUG, "%d %.*s\n", hdr->body_len, static_cast<int>(hdr->body_len),
             reply + sizeof(hm_header_t));
  }
  // Freed on both branches; every path that got a reply from do_un_cmd releases it here.
  free(reply);
  return rc;
}

// A text field of a status record equals text: compared within the field,
// whether or not the daemon terminated it.
bool field_equals(const char *field, size_t size, const char *text) {
  // A field that fills its width without a terminator is measured only up to that width: "abc" in
  // an 8-byte field gives n 3 and matches only "abc".
  size_t n = strnlen(field, size);
  return strlen(text) == n && memcmp(field, text, n) == 0;
}

// Terminates every text field of a status record inside its own width, so
// callers may print them.
void terminate_fields(hm_api_status_t *s) {
  // A field the daemon filled to its last byte loses that byte here, trading one character for a
  // printable string.
  s->sync_status[sizeof(s->sync_status) - 1] = '\0';
  s->run_status[sizeof(s->run_status) - 1] = '\0';
  s->primary_status[sizeof(s->primary_status) - 1] = '\0';
  s->primary_path[sizeof(s->primary_path) - 1] = '\0';
  s->primary_guid[sizeof(s->primary_guid) - 1] = '\0';
  s->mirror_status[sizeof(s->mirror_status) - 1] = '\0';
  s->mirror_path[sizeof(s->mirror_path) - 1] = '\0';
  s->mirror_guid[sizeof(s->mirror_guid) - 1] = '\0';
}

// The primary by its signature and the mirror by its GUID, from one walk of
// the disks: 0, or -1 (logged).  A signature of 0 is every unsigned disk's
// and names none; an empty GUID names no LUN.
int find_protect_disks(const char *primary, uint32_t signature, const char *mirror, char *dev_p,
                       char *dev_m) {
  // Only used to name the second carrier in the log when the signature is ambiguous.
  char second[HM_NAME_LEN];
  // With a zero signature or an empty mirror GUID no walk happens; n stays 0 and the primary is
  // reported as not found.
  int n = signature == 0 || mirror[0] == '\0'
              ? 0
              : mirapi::protect_disks(signature, mirror, dev_p, second, dev_m);
  // protect_disks stops the walk at the second carrier, so n never exceeds 2 and second holds that
  // carrier's path.
  if (n > 1)
    HM_LOG(LOG_ERR, "disk signature %08x is on %s and %s: it identifies no disk", signature, dev_p,
           second);
  if (n != 1) {
    HM_LOG(LOG_ERR, "Can Not find src device by uuid: %s", primary);
    return -1;
  }
  HM_LOG(LOG_ERR, "disk path:%s", dev_p);
  // The primary was found exactly once but no LUN answered with the mirror GUID during the walk.
  if (dev_m[0] == '\0') {
    HM_LOG(LOG_ERR, "Can Not find dst device by uuid: %s", mirror);
    return -1;
  }
  return 0;
}

// READ CAPACITY of a disk the protect names, through the prober: its
// result, or -ETIMEDOUT when the disk does not answer (then the protect
// fails rather than waits on it).
int read_cap_bounded(const char *dev, uint64_t *size) {
  // Stays -1 unless the probe runs the callback and stores its result here.
  int rc = -1;
  int p = mirapi::probe_disk(
      dev, [](const char *d, void *out) { return device_size_scsi_read_cap(d, static_cast<uint64_t *>(out)); },
      &rc, size, sizeof(*size));
  // Any nonzero result from probe_disk is reported as -ETIMEDOUT, which callers treat as a disk
  // that does not answer.
  return p == 0 ? rc : -ETIMEDOUT;
}

}  // namespace

int hm_disk_protect(const char *primary, const char *mirror) {
  if (!primary || !mirror) return -1;

  uint32_t signature = 0;
  char canonical[HM_GUID_BUF_LEN];
  if (primary_signature(primary, &signature, canonical) != 0) {
    HM_LOG(LOG_ERR, "Wrong sguid:%s: no signature GUID", primary);
    return -1;
  }
  char dev_p[HM_NAME_LEN];
  char dev_m[HM_NAME_LEN];
  memset(dev_p, 0, sizeof(dev_p));
  memset(dev_m, 0, sizeof(dev_m));
  // One walk of the disks finds both: the primary must carry the signature on exactly one disk and
  // the mirror must be found by its GUID.
  if (find_protect_disks(primary, signature, mirror, dev_p, dev_m) != 0) return -1;
  HM_LOG(LOG_DEBUG, "dev_p: %s signature: %x dev_m: %s guid: %s", dev_p, signature, dev_m,
         mirror);

  // A failed status query also yields NULL, so it is treated the same as no existing protections
  // and taken stays false.
  hm_disk_stat_t *list = hm_disk_stat(nullptr);
  if (!list) HM_LOG(LOG_DEBUG, "No hmdev exist!");
  bool taken = false;
  for (hm_disk_stat_t *n = list; n; n = n->next) {
    const hm_api_status_t &s = n->status;
    HM_LOG(LOG_DEBUG, "Exist hmdev: '%s' & '%s'; Creating hmdev: '%s' & '%s'", s.primary_guid,
           s.mirror_guid, primary, mirror);
    // Each side of every existing pair is checked against both new identities: the primary in its
    // canonical form, the mirror as the caller gave it.
    if (field_equals(s.primary_guid, sizeof(s.primary_guid), canonical) ||
        field_equals(s.primary_guid, sizeof(s.primary_guid), mirror) ||
        field_equals(s.mirror_guid, sizeof(s.mirror_guid), canonical) ||
        field_equals(s.mirror_guid, sizeof(s.mirror_guid), mirror))
      taken = true;
  }
  hm_disk_stat_release(list);
  if (taken) {
    HM_LOG(LOG_ERR, "Device '%s' or '%s' is already protected", primary, mirror);
    return -1;
  }

  uint64_t size_p = 0, size_m = 0;
  // For the primary a timeout is fatal, while any other SCSI failure falls back to reading the
  // size from sysfs.
  int cap = read_cap_bounded(dev_p, &size_p);
  if (cap == -ETIMEDOUT) {
    HM_LOG(LOG_ERR, "%s does not answer: not protected", dev_p);
    return -1;
  }
  if (cap != 0) {
    HM_LOG(LOG_ERR, "Failed to get size of [%s] via SCSI command.", dev_p);
    HM_LOG(LOG_INFO, "Try to get size of [%s] via sysfs.", dev_p);
    if (hm_get_disk_size_via_sysfs(dev_p, &size_p) != 0) {
      HM_LOG(LOG_ERR, "Still cannot get size of [%s] via sysfs.", dev_p);
      return -1;
    }
  }
  // The mirror has no fallback: a timeout or any other failure refuses the protect.
  if (read_cap_bounded(dev_m, &size_m) != 0) {
    HM_LOG(LOG_ERR, "Failed to get size of '%s'", dev_m);
    return -1;
  }
  HM_LOG(LOG_ERR, "src size(%lu) VS. dst size(%lu)", static_cast<unsigned long>(size_p),
         static_cast<unsigned long>(size_m));
  // Equal sizes pass; a smaller mirror is refused without a log line.
  if (size_m < size_p) return -1;

  size_t len_p = strlen(dev_p), len_m = strlen(dev_m), len_g = strlen(mirror);
  // Fixed request part up to the text offset, then the three texts unterminated, then the tail:
  // with two 8-byte device paths and a 36-byte GUID the texts add 52 bytes.
  size_t body_len = HM_UN_PROTECT_TEXT_OFF + len_p + len_m + len_g + HM_UN_PROTECT_TAIL;
  // Checked before anything is written, which also keeps body_len small enough for the 16-bit
  // header field.
  if (sizeof(hm_header_t) + body_len > kReqBuf) {
    HM_LOG(LOG_ERR, "protect request of %zu bytes does not fit %zu: mirror text too long",
           sizeof(hm_header_t) + body_len, kReqBuf);
    return -1;
  }

  char req[kReqBuf];
  memset(req, 0, sizeof(req));
  char *body = req + sizeof(hm_header_t);
  hm_un_protect_req_t pr = {};
  pr.mode = HM_UN_MODE_BACKUP;
  pr.primary.kind = HM_UN_DESC_SIGNATURE;
  pr.primary.id.signature = signature;
  pr.mirror.kind = HM_UN_DESC_GUID;
  // Texts start past the fixed request part and are laid out in the order primary path, mirror
  // path, mirror GUID.
  uint32_t cursor = HM_UN_PROTECT_TEXT_OFF;
  value_insert(&pr.primary.path_off, &pr.primary.path_len, &cursor, body, dev_p, len_p);
  value_insert(&pr.mirror.path_off, &pr.mirror.path_len, &cursor, body, dev_m, len_m);
  value_insert(&pr.mirror.id.g.guid_off, &pr.mirror.id.g.guid_len, &cursor, body, mirror, len_g);
  // Copied only after the three inserts, since those fill the offsets and lengths inside pr;
  // copying earlier would send them as zero.
  memcpy(body, &pr, sizeof(pr));
  hm_header_t hdr = {};
  hdr.cmd = SET_DISK_PROTECT;
  hdr.body_len = static_cast<uint16_t>(body_len);
  memcpy(req, &hdr, sizeof(hdr));
  int msg_len = static_cast<int>(sizeof(hdr) + body_len);
  HM_LOG(LOG_DEBUG, "msg_len: %u body_len: %u", static_cast<unsigned>(msg_len),
         static_cast<unsigned>(body_len));

  char *reply = nullptr;
  int rc = do_un_cmd(req, msg_len, &reply);
  if (rc < 0) return rc;
  // The retcode is read before the reply is freed.
  unsigned retcode = reply_header(reply)->retcode;
  free(reply);
  if (retcode != 0) {
    // Unlike the one-descriptor commands, any daemon failure here becomes -1 and its code is only
    // logged.
    HM_LOG(LOG_ERR, "retcode: %d\n", static_cast<int>(retcode));
    return -1;
  }
  HM_LOG(LOG_INFO, "add protect: primary=%s mirror=%s Success", dev_p, dev_m);
  return 0;
}

// Cancel takes no parameter, so the descriptor's param stays 0.
int hm_disk_unprotect(const char *primary) { return hm_un_cmd_type2(primary, CANCEL_DISK_PROTECT, 0); }

// The speed travels in the descriptor's param field.
int hm_disk_sync(const char *primary, int speed) { return hm_un_cmd_type2(primary, DISK_SYNC, speed); }

int hm_disk_resync(const char *primary, int speed) {
  return hm_un_cmd_type2(primary, DISK_RESYNC, speed);
}

int hm_disk_stop_sync(const char *primary) { return hm_un_cmd_type2(primary, DISK_STOP_SYNC, 0); }

int hm_disk_mark_cdp(const char *guid) {
  if (!guid) return -1;
  char req[kReqBuf];
  memset(req, 0, sizeof(req));
  char *body = req + sizeof(hm_header_t);
  size_t room = sizeof(req) - sizeof(hm_header_t);
  // The body is the formatted mark name; n excludes the terminator snprintf writes, so the
  // terminator is not sent.
  int n = snprintf(body, room, HM_UN_CDP_NAME_FMT, guid);
  // A negative result or one that reached room means the name was cut, and a cut name is never
  // sent.
  if (n < 0 || static_cast<size_t>(n) >= room) {
    // The GUID is cut to 64 characters in the log because it was too long to fit.
    HM_LOG(LOG_ERR, "CREATE_CDP: mark name for '%.64s...' does not fit a request", guid);
    return -1;
  }
  hm_header_t hdr = {};
  hdr.cmd = UN_CMD_API_CREATE_CDP;
  hdr.body_len = static_cast<uint16_t>(n);
  memcpy(req, &hdr, sizeof(hdr));
  char *reply = nullptr;
  int rc = do_un_cmd(req, static_cast<int>(sizeof(hdr)) + n, &reply);
  if (rc < 0) return rc;
  unsigned retcode = reply_header(reply)->retcode;
  free(reply);
  if (retcode != 0) {
    HM_LOG(LOG_ERR, "CREATE_CDP failed: %s", hm_un_retcode_text(retcode));
    return -static_cast<int>(retcode);
  }
  HM_LOG(LOG_INFO, "create cdp success");
  return 0;
}

// Drops the query's error code: NULL means a failed query, no such protection, or no protections
// at all.
hm_disk_stat_t *hm_disk_stat(const char *primary) {
  hm_disk_stat_t *list = nullptr;
  hm_disk_stat_query(primary, &list);
  return list;
}

int hm_disk_stat_query(const char *primary, hm_disk_stat_t **out) {
  *out = nullptr;
  char req[kReqBuf];
  int len = 0;
  // Without a primary the request is a bare header asking for every protection; with one, a
  // malformed text gives -EINVAL before anything is sent.
  if (primary) {
    if (hm_un_cmd_type2_msg(primary, UN_CMD_API_GET_STATUS, 0, req, &len) != 0) return -EINVAL;
  } else {
    hm_header_t hdr = {};
    hdr.cmd = UN_CMD_API_GET_STATUS;
    memcpy(req, &hdr, sizeof(hdr));
    len = sizeof(hdr);
  }
  char *reply = nullptr;
  int rc = do_un_cmd(req, len, &reply);
  if (rc < 0) return rc;
  const hm_header_t *hdr = reply_header(reply);
  // For UN_RET_NOT_IN_PROTECTION the function still returns 0, with *out left NULL.
  if (hdr->retcode != 0) {
    HM_LOG(LOG_ERR, "API_GET_STATUS failed: %s", hm_un_retcode_text(hdr->retcode));
    // "No such protection" is an answer; any other failure is not.
    int ret = hdr->retcode == UN_RET_NOT_IN_PROTECTION ? 0 : -static_cast<int>(hdr->retcode);
    free(reply);
    return ret;
  }
  HM_LOG(LOG_DEBUG, "API_GET_STATUS success, len: %d", hdr->body_len);
  // Only whole records are used; a body of two and a half records yields two nodes.
  size_t count = hdr->body_len / sizeof(hm_api_status_t);
  const char *rec = reply + sizeof(hm_header_t);
  hm_disk_stat_t *head = nullptr;
  // Appending through the tail pointer keeps the nodes in the order the daemon sent them.
  hm_disk_stat_t **tail = &head;
  for (size_t i = 0; i < count; i++, rec += sizeof(hm_api_status_t)) {
    hm_disk_stat_t *node = static_cast<hm_disk_stat_t *>(malloc(sizeof(*node)));
    if (!node) {
      HM_LOG(LOG_ERR, "Out of memory");
      // Nodes already built are freed, so on -ENOMEM *out stays NULL and nothing leaks to the
      // caller.
      hm_disk_stat_release(head);
      free(reply);
      return -ENOMEM;
    }
    memcpy(&node->status, rec, sizeof(node->status));
    terminate_fields(&node->status);
    node->next = nullptr;
    *tail = node;
    tail = &node->next;
  }
  free(reply);
  *out = head;
  return 0;
}

// A NULL list is accepted and does nothing.
void hm_disk_stat_release(hm_disk_stat_t *list) {
  while (list) {
    hm_disk_stat_t *next = list->next;
    free(list);
    list = next;
  }
}

int hm_disk_backup_list(void) { return 0; }
