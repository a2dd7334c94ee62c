#include "hm_lane.h"

#include <pthread.h>
#include <string.h>

#include <deque>
#include <vector>

#include "hm_conn.h"
#include "hm_registry.h"
#include "hm_unix.h"
#include "hm_unix_cmd.h"
#include "mirapi/log.h"

namespace {

struct lane {
  uint32_t signature;
  char mirror_guid[HM_NAME_LEN];
  struct hm_request* running;
  std::deque<struct hm_request*> waiting;
};

// The lanes, and the requests they hold (running and waiting).  A leaf:
// nothing is taken while it is held.
pthread_mutex_t lanes_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<lane*> lanes;
int held;

// The requests that wait for their protection's module answer.
int acts_on_one(uint32_t cmd) {
  switch (cmd) {
    case CANCEL_DISK_PROTECT: case DISK_SYNC: case DISK_RESYNC: case DISK_STOP_SYNC:
      return 1;
    default:
      return 0;
  }
}

// The signature the request's descriptor names, as its handler reads it.
int request_signature(const struct hm_request* r, uint32_t* sig) {
  const unsigned char* data = static_cast<const unsigned char*>(r->data);
  hm_header_t h;
  memcpy(&h, data + HM_REQ_HDR_OFF, sizeof(h));
  hm_un_desc_t d;
  if (h.body_len < sizeof(d) || h.body_len > HM_REQ_BODY_MAX) return -1;
  memcpy(&d, data + HM_REQ_BODY_OFF, sizeof(d));
  *sig = d.id.signature;
  return 0;
}

lane* lane_of(uint32_t sig) {
  for (lane* l : lanes)
    if (l->signature == sig) return l;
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
  pthread_mutex_lock(&lanes_lock);
  struct hm_request* r = l->running;
  pthread_mutex_unlock(&lanes_lock);
  while (r) {
    hm_unix_handle_received(static_cast<unsigned char*>(r->data), r->received);
    pthread_mutex_lock(&lanes_lock);
    held--;
    struct hm_request* next = nullptr;
    if (l->waiting.empty()) {
      lane_drop(l);
    } else {
      next = l->waiting.front();
      l->waiting.pop_front();
    }
    l->running = next;
    pthread_mutex_unlock(&lanes_lock);
    hm_request_finished(r);
    r = next;
  }
  delete l;
  return nullptr;
}

}  // namespace

int hm_lane_take(struct hm_request* r) {
  uint32_t sig;
  if (!acts_on_one(r->cmd) || request_signature(r, &sig) != 0) return 0;
  pthread_mutex_lock(&lanes_lock);
  lane* l = lane_of(sig);
  if (held >= g_unix_queue_max) {
    pthread_mutex_unlock(&lanes_lock);
    HM_LOG(LOG_ERR, "%d requests about protections wait for the module: cmd %u refused", g_unix_queue_max, r->cmd);
    hm_request_reply_code(r, UN_RET_TRY_AGAIN);
    hm_request_finished(r);
    return 1;
  }
  if (l) {
    // Behind the request about the same protection that runs: in order.
    l->waiting.push_back(r);
    held++;
    pthread_mutex_unlock(&lanes_lock);
    return 1;
  }
  pthread_mutex_unlock(&lanes_lock);
  // No lane of it, and only this worker starts one: the lookup below cannot
  // race another start.  A request that names no protection is refused by
  // its handler at once, here on the worker.
  volume_id_t vid;
  memset(&vid, 0, sizeof(vid));
  vid.mbp_volumeid.signature = sig;
  struct hmdev* dev = hmdev_find_by_vid(&vid);
  if (!dev) return 0;
  lane* nl = new lane();
  nl->signature = sig;
  if (dev->mirror) hm_strlcpy(nl->mirror_guid, dev->mirror->guid, sizeof(nl->mirror_guid));
  hmdev_put(dev);
  nl->running = r;
  pthread_mutex_lock(&lanes_lock);
  lanes.push_back(nl);
  held++;
  pthread_mutex_unlock(&lanes_lock);
  pthread_t t;
  if (pthread_create(&t, nullptr, lane_thread, nl) == 0) {
    pthread_detach(t);
    return 1;
  }
  // No thread: the worker runs it itself, as before there were lanes.  No
  // request joined the lane meanwhile, since only this worker adds to lanes.
  HM_LOG(LOG_ERR, "no thread for the requests about %x: cmd %u runs on the worker", sig, r->cmd);
  pthread_mutex_lock(&lanes_lock);
  lane_drop(nl);
  held--;
  pthread_mutex_unlock(&lanes_lock);
  delete nl;
  return 0;
}

int hm_lane_claims(uint32_t signature, const char* mirror_guid) {
  pthread_mutex_lock(&lanes_lock);
  int claimed = 0;
  for (lane* l : lanes)
    if (l->signature == signature || (mirror_guid && l->mirror_guid[0] && strcmp(l->mirror_guid, mirror_guid) == 0))
      claimed = 1;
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
