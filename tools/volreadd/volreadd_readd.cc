// Sending Add Protection for one registry entry, as zelmird would at start.
#include <stdio.h>
#include <string.h>

#include "hm_nl.h"
#include "volreadd.h"
#include "hm_nl_transport.h"
#include "mirapi/disk_id.h"
#include "mirapi/log.h"

namespace {

// Converts a registry disk into a volume record: its GUID text is copied into the UUID field, and
// the byte size becomes a sector count that is rounded up, so 1000 bytes gives (1000+511)>>9 = 2
// sectors.
void fill_volume(hm_nl_volume_t* vol, const hm_reg_disk* d, uint16_t off,
                 uint16_t len) {
  memcpy(vol->uuid, d->guid, sizeof(vol->uuid));
  vol->sector_max = (d->size + 511) >> 9;
  vol->dev_name_off = off;
  vol->dev_name_len = len;
}

}  // namespace

// Lays out the body as header1, primary record, primary path, mirror record, mirror path, with no
// padding between them; msg must hold HM_NL_PAYLOAD bytes, and the paths are sent without a
// terminating NUL, bounded by their lengths.
int build_add_protection(const hm_reg_entry* entry, uint8_t* msg) {
  memset(msg, 0, HM_NL_PAYLOAD);
  uint8_t* body = msg + sizeof(hm_nl_header_t);
  const hm_reg_disk* p = entry->primary;
  const hm_reg_disk* m = entry->mirror;
  // Names are held to 127 bytes, so both records and paths always fit.
  uint16_t plen = static_cast<uint16_t>(strnlen(p->name, HM_NAME_LEN - 1));
  uint16_t mlen = static_cast<uint16_t>(strnlen(m->name, HM_NAME_LEN - 1));

  hm_nl_header1_t h1 = {};
  h1.mode = 1;
  h1.nr_vol = 2;
  memcpy(body, &h1, sizeof(h1));

  // Offsets count from the start of the body, not the message; each record's dev_name_off points
  // just past that record.
  const uint16_t p_rec = sizeof(h1);
  const uint16_t p_path = p_rec + sizeof(hm_nl_volume_t);
  const uint16_t m_rec = p_path + plen;
  const uint16_t m_path = m_rec + sizeof(hm_nl_volume_t);

  hm_nl_volume_t vol = {};
  fill_volume(&vol, p, p_path, plen);
  // The module stamps the primary record's signature into every write to
  // the primary's sector 0; a zero here would wipe the disk's identity when
  // the module creates the protection from this request.
  guid_t id;
  if (string_to_guid(p->guid, &id) == 0)
    memcpy(&vol.vid.san_volume_id.vol_guid, &id, sizeof(id));
  memcpy(body + p_rec, &vol, sizeof(vol));
  memcpy(body + p_path, p->name, plen);
  log_write(LOG_DEBUG, "readd_protection", __LINE__, "send value primary:%s off:%d, len:%d.",
            p->name, p_path, plen);

  // Reset so the primary's signature and fields do not carry into the mirror record, which gets no
  // signature.
  vol = {};
  fill_volume(&vol, m, m_path, mlen);
  memcpy(body + m_rec, &vol, sizeof(vol));
  memcpy(body + m_path, m->name, mlen);
  log_write(LOG_DEBUG, "readd_protection", __LINE__, "send value mirror:%s off:%d, len:%d.",
            m->name, m_path, mlen);

  // The header is written last because msg_len, the body bytes from header1 to the end of the
  // mirror path, is only known once the layout is done.
  hm_nl_header_t head = {};
  head.cmd = HM_NL_CMD_ADD_PROTECT;
  head.msg_len = static_cast<uint16_t>(m_path + mlen);
  head.magic = HM_NL_MAGIC;
  memcpy(msg, &head, sizeof(head));
  return static_cast<int>(sizeof(head)) + head.msg_len;
}

// Any non-negative kernel result is reported as 0; no reply is read. The logged mode 1 matches
// h1.mode.
int readd_protection(hm_reg_entry* entry) {
  uint8_t msg[HM_NL_PAYLOAD];
  int len = build_add_protection(entry, msg);
  int ret = do_cmd_with_kernel(msg, len, nullptr, 0);
  HM_LOG(LOG_INFO, "add protect primary: %s mirror: %s mode: %u ret: %d\n",
         entry->primary->name, entry->mirror->name, 1u, ret);
  return ret < 0 ? ret : 0;
}

// The status request carries one primary record, with no header1, followed by its path; sector_max
// is cleared after the fill.
int build_get_status(const hm_reg_entry* entry, uint8_t* msg) {
  memset(msg, 0, HM_NL_PAYLOAD);
  uint8_t* body = msg + sizeof(hm_nl_header_t);
  const hm_reg_disk* p = entry->primary;
  uint16_t plen = static_cast<uint16_t>(strnlen(p->name, HM_NAME_LEN - 1));
  hm_nl_volume_t vol = {};
  fill_volume(&vol, p, sizeof(vol), plen);
  vol.sector_max = 0;
  memcpy(body, &vol, sizeof(vol));
  memcpy(body + sizeof(vol), p->name, plen);
  hm_nl_header_t head = {};
  head.cmd = HM_NL_CMD_GET_STATUS;
  head.msg_len = static_cast<uint16_t>(sizeof(vol) + plen);
  head.magic = HM_NL_MAGIC;
  memcpy(msg, &head, sizeof(head));
  return static_cast<int>(sizeof(head)) + head.msg_len;
}

int readd_status(const hm_reg_entry* entry, hm_nl_status_t* status) {
  uint8_t msg[HM_NL_PAYLOAD];
  int len = build_get_status(entry, msg);
  // Zeroed so that a reply the kernel never wrote reads as msg_len 0, which turns a success into
  // -1 below.
  uint8_t reply[sizeof(hm_nl_header_t) + sizeof(hm_nl_status_t)] = {};
  int ret = do_cmd_with_kernel(msg, len, reply, sizeof(reply));
  hm_nl_header_t head;
  memcpy(&head, reply, sizeof(head));
  if (ret == 0 && head.msg_len < sizeof(*status)) ret = -1;
  if (ret == 0) memcpy(status, reply + sizeof(head), sizeof(*status));
  HM_LOG(LOG_INFO, "get status primary: %s ret: %d\n", entry->primary->name, ret);
  return ret;
}
