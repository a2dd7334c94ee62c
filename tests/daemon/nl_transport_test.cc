// The netlink transport against a module of its own: a datagram socket where
// the host layer looks for the kernel's end, in a private mount namespace so
// nothing of this machine's /run is touched.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hm_nl.h"
#include "hm_nl_transport.h"
#include "namespaces.h"

namespace {

struct Request {
  sockaddr_un from{};
  socklen_t from_len = sizeof(sockaddr_un);
  unsigned char msg[HM_NL_MSG_SIZE];
};

bool bind_unix(int fd, const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, path.data(), path.size());
  return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool take(int kern, Request* r) {
  r->from_len = sizeof r->from;
  ssize_t n = recvfrom(kern, r->msg, sizeof r->msg, 0, reinterpret_cast<sockaddr*>(&r->from),
                       &r->from_len);
  return n == HM_NL_MSG_SIZE;
}

// Answers @r as the module does: a 2064-byte message to the requester's port.
void answer(int kern, const Request& r, uint32_t retcode) {
  unsigned char out[HM_NL_MSG_SIZE] = {};
  uint32_t len = HM_NL_MSG_SIZE;
  memcpy(out, &len, sizeof len);
  hm_nl_header_t h;
  memcpy(&h, r.msg + HM_NL_NLHDR_LEN, sizeof h);
  h.retcode = retcode;
  h.msg_len = 0;
  memcpy(out + HM_NL_NLHDR_LEN, &h, sizeof h);
  sendto(kern, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&r.from), r.from_len);
}

// Makes this (isolated) process see a simulated host whose kernel end is a
// socket the test holds; "" or what failed.
std::string fake_kernel(int* kern) {
  char run[PATH_MAX];
  if (!realpath("/var/run", run)) return "no /var/run";
  std::string why;
  if (!testsupport::mount_tmpfs(run, "mode=0755", &why)) return why;
  if (mkdir("/var/run/simkernel", 0755) != 0 || mkdir("/var/run/simkernel/nl", 0755) != 0)
    return std::string("mkdir: ") + strerror(errno);
  int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
  *kern = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (!bind_unix(ctl, "/var/run/simkernel/ctl.sock") || !bind_unix(*kern, "/var/run/simkernel/nl/0"))
    return std::string("bind: ") + strerror(errno);
  return "";
}

hm_nl_header_t request(uint8_t cmd) {
  hm_nl_header_t h{};
  h.cmd = cmd;
  h.magic = HM_NL_MAGIC;
  return h;
}

}  // namespace

// The first Initialize outlasts its wait and the user asks again: the module
// then answers both, the first late. The retry must get its own answer (here
// a refusal), not the first one's success.
TEST(NlTransport, ALateAnswerIsNeverTakenForALaterRequestsAnswer) {
  std::string out = testsupport::run_isolated(0, []() -> std::string {
    int kern = -1;
    std::string why = fake_kernel(&kern);
    if (!why.empty()) return why;
    g_hm_nl_io_timeout_sec = 1;
    Request first, second;
    int rc_first = 1, rc_second = 1;
    std::thread module([&] {
      if (!take(kern, &first) || !take(kern, &second)) return;
      answer(kern, first, HM_NL_RET_OK);  // the late one, after the retry is waiting
      answer(kern, second, HM_NL_RET_EBUSY);
    });
    hm_nl_header_t h = request(HM_NL_CMD_INITIALIZE);
    rc_first = do_cmd_with_kernel(&h, sizeof h, nullptr, 0);
    rc_second = do_cmd_with_kernel(&h, sizeof h, nullptr, 0);
    module.join();
    std::string r;
    if (rc_first != -1) r += "first: " + std::to_string(rc_first) + " (a time-out wanted); ";
    if (rc_second != -HM_NL_RET_EBUSY)
      r += "retry: " + std::to_string(rc_second) + " (its own answer, -16, wanted); ";
    // The parked first socket took its late answer, and its port serves again.
    g_hm_nl_io_timeout_sec = 5;
    std::thread again([&] {
      Request q;
      if (take(kern, &q)) answer(kern, q, HM_NL_RET_OK);
    });
    hm_nl_header_t s = request(HM_NL_CMD_GET_STATUS);
    int rc_third = do_cmd_with_kernel(&s, sizeof s, nullptr, 0);
    again.join();
    if (rc_third != 0) r += "next: " + std::to_string(rc_third) + "; ";
    return r;
  });
  EXPECT_EQ(out, "");
}

// A Stop that outlasts its wait may still be carried out: the exchange names
// it by a ticket, and what the module did shows once its late answer lands
// in the socket kept for it.  A prompt answer leaves no ticket.
TEST(NlTransport, ARequestThatTimedOutIsFollowedToItsLateAnswer) {
  std::string out = testsupport::run_isolated(0, []() -> std::string {
    int kern = -1;
    std::string why = fake_kernel(&kern);
    if (!why.empty()) return why;
    g_hm_nl_io_timeout_sec = 1;
    std::string r;
    hm_nl_header_t stop = request(HM_NL_CMD_STOP_PROTECT);
    if (do_cmd_with_kernel(&stop, sizeof stop, nullptr, 0) != -1) r += "the stop did not time out; ";
    uint64_t ticket = hm_nl_late_take();
    if (ticket == 0) return r + "no ticket for the request that timed out";
    if (hm_nl_late_take() != 0) r += "the ticket is taken twice; ";
    int rc = 7;
    if (hm_nl_late_poll(ticket, &rc) != 0) r += "answered before the module answered; ";
    Request q;
    if (!take(kern, &q)) return r + "the module never saw the stop";
    answer(kern, q, HM_NL_RET_EBUSY);
    int state = 0;
    for (int i = 0; i < 200 && state == 0; i++) {
      state = hm_nl_late_poll(ticket, &rc);
      if (state == 0) usleep(10000);
    }
    if (state != 1 || rc != -HM_NL_RET_EBUSY)
      r += "late answer: state " + std::to_string(state) + " rc " + std::to_string(rc) + "; ";
    if (hm_nl_late_poll(ticket + 1, &rc) != -1) r += "an unknown ticket is not lost; ";
    std::thread module([&] {
      Request s;
      if (take(kern, &s)) answer(kern, s, HM_NL_RET_OK);
    });
    hm_nl_header_t status = request(HM_NL_CMD_GET_STATUS);
    int rc_status = do_cmd_with_kernel(&status, sizeof status, nullptr, 0);
    module.join();
    if (rc_status != 0 || hm_nl_late_take() != 0) r += "a prompt answer left a ticket; ";
    return r;
  });
  EXPECT_EQ(out, "");
}
