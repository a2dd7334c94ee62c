#include "hm_nl_event.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "hm_nl.h"
#include "hm_nl_client.h"
#include "hm_registry.h"
#include "host/host.h"
#include "mirapi/log.h"

int g_nl_event_renew_s = 10;

namespace {

// A socket of its own, bound to a port the module picks for it.
int open_event_socket(uint32_t* port) {
  int sock = hl_socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, HM_NL_PROTOCOL);
  if (sock < 0) return -1;
  struct sockaddr_nl a = {};
  a.nl_family = AF_NETLINK;
  struct sockaddr_nl bound = {};
  socklen_t blen = sizeof(bound);
  if (hl_bind(sock, reinterpret_cast<const struct sockaddr*>(&a), sizeof(a)) != 0 ||
      hl_getsockname(sock, reinterpret_cast<struct sockaddr*>(&bound), &blen) != 0 || bound.nl_pid == 0) {
    hl_close(sock);
    return -1;
  }
  struct timeval tv = {g_nl_event_renew_s, 0};
  hl_setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  hl_setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  *port = bound.nl_pid;
  return sock;
}

// The module answers with a header of the same command, which the loop
// below passes over.  Sent quietly: without a module loaded it fails every
// time, and the status pass says that already.
void register_user_server(int sock, uint32_t port) {
  unsigned char dgram[HM_NL_MSG_SIZE] = {};
  struct nlmsghdr nh = {};
  nh.nlmsg_len = HM_NL_MSG_SIZE;
  nh.nlmsg_pid = port;
  hm_nl_header_t h = {};
  h.cmd = HM_NL_CMD_SET_USER_SERVER;
  h.magic = HM_NL_MAGIC;
  memcpy(dgram, &nh, sizeof(nh));
  memcpy(dgram + HM_NL_NLHDR_LEN, &h, sizeof(h));
  struct sockaddr_nl to = {};
  to.nl_family = AF_NETLINK;
  hl_sendto(sock, dgram, sizeof(dgram), 0, reinterpret_cast<const struct sockaddr*>(&to), sizeof(to));
}

// What the module says of the protection now is read and applied as every
// status read is, which writes the owed copy down before anything else of
// the daemon answers with that status.
void on_status(const hm_nl_status_t* st) {
  struct hmdev* dev = hmdev_find_by_vid(&st->primary.vid);
  if (!dev) return;
  HM_LOG(LOG_INFO, "hmdev: %s the kernel module reports status %#llx", dev->uuid,
         (unsigned long long)st->status);
  hm_nl_get_status(dev);
  hmdev_put(dev);
}

// Reads messages until the socket fails; 0 when it timed out (to be renewed).
int read_events(int sock) {
  unsigned char dgram[HM_NL_MSG_SIZE];
  for (;;) {
    ssize_t n = hl_recvfrom(sock, dgram, sizeof(dgram), 0, nullptr, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    if (n != HM_NL_MSG_SIZE) continue;
    hm_nl_header_t h;
    memcpy(&h, dgram + HM_NL_NLHDR_LEN, sizeof(h));
    if (h.cmd != HM_NL_CMD_GET_STATUS || h.retcode != 0 || h.msg_len != sizeof(hm_nl_status_t)) continue;
    hm_nl_status_t st;
    memcpy(&st, dgram + HM_NL_NLHDR_LEN + sizeof(h), sizeof(st));
    on_status(&st);
  }
}

void* event_thread(void*) {
  for (;;) {
    uint32_t port = 0;
    int sock = open_event_socket(&port);
    if (sock < 0) {
      HM_LOG(LOG_ERR, "no netlink socket for the kernel module's events: %s", strerror(errno));
      sleep((unsigned)g_nl_event_renew_s);
      continue;
    }
    do {
      register_user_server(sock, port);
    } while (read_events(sock) == 0);
    hl_close(sock);
  }
  return nullptr;
}

}  // namespace

int hm_nl_events_start(void) {
  pthread_t t;
  if (pthread_create(&t, nullptr, event_thread, nullptr) != 0) return -1;
  pthread_detach(t);
  return 0;
}
