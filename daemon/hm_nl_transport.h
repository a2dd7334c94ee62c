// The netlink-21 transport shared by zelmird and volreadd.
#ifndef ZELMIR_DAEMON_HM_NL_TRANSPORT_H
#define ZELMIR_DAEMON_HM_NL_TRANSPORT_H

#include <stdint.h>
#include <time.h>

// A reply (and a send) that takes longer than this fails the command; tests
// shorten it.
extern time_t g_hm_nl_io_timeout_sec;

// One round trip: 0, -|retcode|, -1 when sending or receiving failed, -errno
// when no socket could be made or bound. @msg is the 12-byte header and its
// body (@len = 12 + msg_len); with @reply the first @reply_len bytes (at
// least 12) of the reply's message land there.
int do_cmd_with_kernel(const void* msg, int len, void* reply, int reply_len);
// A request whose answer did not come in time may still be carried out: its
// socket stays bound and takes the late answer.  The ticket of this thread's
// last exchange when it timed out so (0 otherwise), taken once.
uint64_t hm_nl_late_take(void);
// Whether this thread's last exchange ended waiting for an answer that did
// not come in time: the module may still carry the request out, so what it
// did is not known.  Kept in a one-shot program too, which parks nothing.
bool hm_nl_last_unanswered(void);
// What came of the request of a ticket: 1 answered (*rc 0 or -|retcode|), 0
// still waiting, -1 no answer will be seen (its wait is over, or its place
// was given to a later one).
int hm_nl_late_poll(uint64_t ticket, int* rc);
// The whole datagram (2064) or -1.
int send_msg_to_kernel(int sock, uint32_t port, const void* msg, int len);
// 2064, having copied @len bytes of the received message into @buf, or -1.
int recv_msg_from_kernel(int sock, void* buf, int len);

#endif  // ZELMIR_DAEMON_HM_NL_TRANSPORT_H
