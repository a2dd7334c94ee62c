#include "qor_local.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "mirapi/log.h"
#include "qor_report.h"
#include "qor_transport.h"

namespace {

// Connects a new unix stream socket with the client's time-outs to path.
// The socket (or -1 when none could be made) is left in *fd either way.
bool connect_daemon(const char *path, int timeout, int *fd) {
  *fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*fd < 0) {
    HM_LOG(LOG_ERR, "Failed to create socket (%s)", strerror(errno));
    return false;
  }
  timeval tv{timeout, 0};
  // Without the time-outs the exchange still works, only unbounded.
  (void)setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  (void)setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  if (connect(*fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    HM_LOG(LOG_ERR, "Failed to connect daemon 'qorcd' (%s)", strerror(errno));
    return false;
  }
  return true;
}

// How far an exchange got.  Once the request is sent, qorcd may act on it
// whether or not its answer comes back whole.
enum class Exchange { kNotSent, kNoAnswer, kAnswered };

// One request and its answer on a connected socket.  A request that could
// not be sent whole never reaches a handler: qorcd reads whole heads only.
Exchange send_and_receive(int fd, qorc_req *req) {
  if (send_to_remote(fd, req) != 0) {
    HM_LOG(LOG_ERR, "Failed to send cmd to manager");
    return Exchange::kNotSent;
  }
  if (recv_from_remote(fd, req) != 0) {
    HM_LOG(LOG_ERR, "Failed to receive msg from manager");
    return Exchange::kNoAnswer;
  }
  if (req->recv_head.ret_status != 0) HM_LOG(LOG_ERR, "Failed: daemon return error");
  return Exchange::kAnswered;
}

// The exchange itself; the record holds the reply once answered.
Exchange exchange(const char *path, int timeout, qorc_req *req) {
  int fd = -1;
  Exchange got = Exchange::kNotSent;
  if (connect_daemon(path, timeout, &fd)) got = send_and_receive(fd, req);
  if (fd >= 0) close(fd);
  return got;
}

// qorc_local_command, with the daemon's status in *status (0 when there was
// no answer) and how far the exchange got in *got.
int local_command(const char *path, uint32_t cmd, int timeout, char **reply, uint32_t *status,
                  Exchange *got) {
  *status = 0;
  *got = Exchange::kNotSent;
  if (reply) *reply = nullptr;
  qorc_req *req = req_alloc();
  if (!req) {
    HM_LOG(LOG_ERR, "Failed to initialize request");
    return -1;
  }
  req->send_head.proto_version = QORC_PROTO_VERSION;
  req->send_head.cmd = cmd;
  *got = exchange(path, timeout, req);
  if (*got == Exchange::kAnswered) *status = req->recv_head.ret_status;
  bool ok = *got == Exchange::kAnswered && *status == 0;
  if (ok && cmd != QORC_CMD_LOCAL_LIST && cmd != QORC_CMD_LOCAL_WITHDRAW) {
    HM_LOG(LOG_DEBUG, "Unkown command");
    ok = false;
  }
  if (ok && reply) {
    *reply = req->recvxml;
    req->recvxml = nullptr;
  }
  req_free(req);
  return ok ? 0 : -1;
}

}  // namespace

int qorc_local_command(const char *path, uint32_t cmd, int timeout, char **reply) {
  uint32_t status;
  Exchange got;
  return local_command(path, cmd, timeout, reply, &status, &got);
}

qor_t *qor_local_list() {
  char *reply = nullptr;
  if (qorc_local_command(QORCD_SOCK_PATH, QORC_CMD_LOCAL_LIST, QORC_LOCAL_TIMEOUT, &reply) != 0)
    return nullptr;
  qor_t *qor = xml_to_qor(reply);  // null for no document
  free(reply);
  return qor;
}

int qor_local_withdraw() {
  uint32_t status;
  Exchange got;
  if (local_command(QORCD_SOCK_PATH, QORC_CMD_LOCAL_WITHDRAW, QORC_LOCAL_TIMEOUT, nullptr,
                    &status, &got) == 0)
    return 0;
  if (got == Exchange::kNoAnswer) return QORC_WITHDRAW_NO_ANSWER;
  return status == QORC_WITHDRAW_PROTECTIONS_HELD || status == QORC_WITHDRAW_NOT_SAVED
             ? static_cast<int>(status)
             : -1;
}
