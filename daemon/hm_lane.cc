#include "hm_lane.h"

#include <pthread.h>
#include <string.h>

#include <deque>
#include <vector>

#include "hm_cdp.h"
#include "hm_conn.h"
#include "hm_registry.h"
#include "hm_unix.h"
#include "hm_unix_cmd.h"
#include "mirapi/log.h"
#include "mirapi/util.h"

namespace {

// A request the lane runs, or the rest of one (a protect's Add) when set.
struct step {
  struct hm_request* r;
  struct un_rest* rest;
};

struct lane {
  uint32_t signature;
  char mirror_guid[HM_NAME_LEN];
  step running;
  std::deque<step> waiting;
};

// The lanes, and the requests they hold (running and waiting).  A leaf:
// nothing is taken while it is held.
pthread_mutex_t lanes_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<lane*> lanes;
int held;
// The lane whose thread this is: a request of it is not refused for its own
// lane's claim.
thread_local lane* own_lane;

// The requests that wait for their protection's module answer, or the mark
// library's.
int acts_on_one(uint32_t cmd) {
  switch (cmd) {
    case CANCEL_DISK_PROTECT: case DISK_SYNC: case DISK_RESYNC: case DISK_STOP_SYNC:
    case UN_CMD_UPDATE_DISK: case UN_CMD_API_CREATE_CDP:
      return 1;
    default:
      return 0;
  }
}

// The protection a request names, as its handler reads it: by the primary's
// signature (*sig), or by a GUID (guid[0] set: an update of a disk known by
// its GUID, a mark of the mirror's).  -1 when it cannot be read; the
// handler refuses it then, on the worker.
int request_names(const struct hm_request* r, uint32_t* sig, char* guid) {
  const unsigned char* data = static_cast<const unsigned char*>(r->data);
  hm_header_t h;
  memcpy(&h, data + HM_REQ_HDR_OFF, sizeof(h));
  const unsigned char* body = data + HM_REQ_BODY_OFF;
  guid[0] = '\0';
  *sig = 0;
  if (h.body_len > HM_REQ_BODY_MAX) return -1;
  if (r->cmd == UN_CMD_API_CREATE_CDP) {
    char name[HM_NAME_LEN] = {0};
    if (h.body_len == 0 || h.body_len >= sizeof(name)) return -1;
    memcpy(name, body, h.body_len);
    return cdp_name_to_guid(name, guid, HM_NAME_LEN);
  }
  if (r->cmd == UN_CMD_UPDATE_DISK) {
    hm_un_update_req_t rq;
    if (h.body_len < sizeof(rq)) return -1;
    memcpy(&rq, body, sizeof(rq));
    if (rq.disk.kind == HM_UN_DESC_SIGNATURE) {
      *sig = rq.disk.id.signature;
      return 0;
    }
    if (rq.disk.id.g.guid_len == 0 ||
        !value_get(body + HM_UN_UPDATE_BASE, h.body_len - HM_UN_UPDATE_BASE, rq.disk.id.g.guid_off,
                   rq.disk.id.g.guid_len, guid, HM_NAME_LEN))
      return -1;
    return 0;
  }
  hm_un_desc_t d;
  if (h.body_len < sizeof(d)) return -1;
  memcpy(&d, body, sizeof(d));
  *sig = d.id.signature;
  return 0;
}

// The lane of the protection of the primary's signature, or (guid set) of
// the mirror with the GUID.
bool lane_is(const lane* l, const uint32_t* sig, const char* guid) {
  return (sig && l->signature == *sig) || (guid && l->mirror_guid[0] && strcmp(l->mirror_guid, guid) == 0);
}

lane* lane_of(const uint32_t* sig, const char* guid) {
  for (lane* l : lanes)
    if (lane_is(l, sig, guid)) return l;
  return nullptr;
}

void lane_drop(lane* l) {
  for (size_t i = 0; i < lanes.size(); i++) {
    if (lanes[i] != l) continue;
    lanes[i] = lanes.back();
    lanes.pop_back();
    return;
  }
}

// Runs the lane's requests until none waits.  The lane is gone before the
// last reply is handed back, so a client's next request about the
// protection, sent once it has its reply, never finds it still claimed.
void* lane_thread(void* arg) {
  lane* l = static_cast<lane*>(arg);
  own_lane = l;
  pthread_mutex_lock(&lanes_lock);
  step s = l->running;
  pthread_mutex_unlock(&lanes_lock);
  while (s.r) {
    unsigned char* data = static_cast<unsigned char*>(s.r->data);
    if (s.rest)
      hm_unix_handle_rest(data, s.rest);
    else
      hm_unix_handle_received(data, s.r->received);
    pthread_mutex_lock(&lanes_lock);
    held--;
    step next = {nullptr, nullptr};
    if (l->waiting.empty()) {
      lane_drop(l);
    } else {
      next = l->waiting.front();
      l->waiting.pop_front();
    }
    l->running = next;
    pthread_mutex_unlock(&lanes_lock);
    hm_request_finished(s.r);
    s = next;
  }
  own_lane = nullptr;
  delete l;
  return nullptr;
}

// A new lane of the protection, which runs s first.  Only the worker starts
// lanes, so none of the protection can have been started meanwhile.  0 when
// no thread could be had: the worker runs s itself, as before there were
// lanes; no request joined the lane meanwhile, since only it adds to lanes.
int lane_start(step s, uint32_t sig, const char* mirror_guid) {
  lane* nl = new lane();
  nl->signature = sig;
  hm_strlcpy(nl->mirror_guid, mirror_guid, sizeof(nl->mirror_guid));
  nl->running = s;
  pthread_mutex_lock(&lanes_lock);
  lanes.push_back(nl);
  held++;
  pthread_mutex_unlock(&lanes_lock);
  pthread_t t;
  if (pthread_create(&t, nullptr, lane_thread, nl) == 0) {
    pthread_detach(t);
    return 1;
  }
  HM_LOG(LOG_ERR, "no thread for the requests about %x: cmd %u runs on the worker", sig, s.r->cmd);
  pthread_mutex_lock(&lanes_lock);
  lane_drop(nl);
  held--;
  pthread_mutex_unlock(&lanes_lock);
  delete nl;
  return 0;
}

}  // namespace

int hm_lane_take(struct hm_request* r) {
  uint32_t sig;
  char guid[HM_NAME_LEN];
  if (!acts_on_one(r->cmd) || request_names(r, &sig, guid) != 0) return 0;
  // A request named by a GUID is the lane's of the protection that has it.
  // The lookup takes only the registry's lock, for a moment.
  struct hmdev* dev = nullptr;
  if (guid[0]) {
    dev = hmdev_find_by_guid(guid);
    if (dev) sig = dev->primary->vid.mbp_volumeid.signature;
  }
  pthread_mutex_lock(&lanes_lock);
  // A GUID no registered protection has may be a cancel's, whose
  // protection is out of the list until its Stop is answered.
  lane* l = guid[0] && !dev ? lane_of(nullptr, guid) : lane_of(&sig, nullptr);
  if (held >= g_unix_queue_max) {
    pthread_mutex_unlock(&lanes_lock);
    if (dev) hmdev_put(dev);
    HM_LOG(LOG_ERR, "%d requests about protections wait for the module: cmd %u refused", g_unix_queue_max, r->cmd);
    hm_request_reply_code(r, UN_RET_TRY_AGAIN);
    hm_request_finished(r);
    return 1;
  }
  if (l) {
    // Behind the request about the same protection that runs: in order.
    l->waiting.push_back({r, nullptr});
    held++;
    pthread_mutex_unlock(&lanes_lock);
    if (dev) hmdev_put(dev);
    return 1;
  }
  pthread_mutex_unlock(&lanes_lock);
  // No lane of it, and only this worker starts one.  A request that names
  // no protection is refused by its handler at once, here on the worker.
  if (!dev && !guid[0]) {
    volume_id_t vid;
    memset(&vid, 0, sizeof(vid));
    vid.mbp_volumeid.signature = sig;
    dev = hmdev_find_by_vid(&vid);
  }
  if (!dev) return 0;
  char mirror_guid[HM_NAME_LEN] = {0};
  if (dev->mirror) hm_strlcpy(mirror_guid, dev->mirror->guid, sizeof(mirror_guid));
  hmdev_put(dev);
  return lane_start({r, nullptr}, sig, mirror_guid);
}

int hm_lane_carry(struct hm_request* r, struct un_rest* rest) {
  pthread_mutex_lock(&lanes_lock);
  lane* l = lane_of(&rest->signature, rest->mirror_guid);
  if (l) {
    // A protect of a lane's disks is refused before it registers, so no lane
    // is found here; were one found, the Add would still wait its turn.
    l->waiting.push_back({r, rest});
    held++;
    pthread_mutex_unlock(&lanes_lock);
    return 1;
  }
  pthread_mutex_unlock(&lanes_lock);
  return lane_start({r, rest}, rest->signature, rest->mirror_guid);
}

int hm_lane_claims(uint32_t signature, const char* mirror_guid) {
  pthread_mutex_lock(&lanes_lock);
  int claimed = 0;
  for (lane* l : lanes)
    if (l != own_lane && lane_is(l, &signature, mirror_guid)) claimed = 1;
  pthread_mutex_unlock(&lanes_lock);
  return claimed;
}

int hm_lane_waiting(void) {
  pthread_mutex_lock(&lanes_lock);
  int n = 0;
  for (lane* l : lanes) n += (int)l->waiting.size();
  pthread_mutex_unlock(&lanes_lock);
  return n;
}
