// zelmird's side of netlink protocol 21: one socket per command, the request
// builders for each command the daemon sends, the copy of a kernel status
// into the registry, and the count that lifts the guard of all mirrors
// around CDP marks.
#ifndef ZELMIR_DAEMON_HM_NL_CLIENT_H
#define ZELMIR_DAEMON_HM_NL_CLIENT_H

#include <errno.h>
#include <stdint.h>

#include "hm_nl.h"

struct hmdev;
struct hmvol;

#include "hm_nl_transport.h"

// The transport the builders use; tests put a fake kernel here.
typedef int (*hm_nl_transport_fn)(const void* msg, int len, void* reply, int reply_len);
extern hm_nl_transport_fn g_hm_nl_transport;

// The transport's follow-up of a request that timed out (hm_nl_transport.h);
// tests put a fake module's here.
typedef uint64_t (*hm_nl_late_take_fn)(void);
typedef int (*hm_nl_late_poll_fn)(uint64_t ticket, int* rc);
extern hm_nl_late_take_fn g_hm_nl_late_take;
extern hm_nl_late_poll_fn g_hm_nl_late_poll;
// How often a wait for a late answer looks again; tests shorten it.
extern unsigned g_hm_nl_settle_poll_us;

// What a request about a protection gives when the module did not answer it
// in time: it may still be carried out, and it is kept on the protection
// (late_cmd) until hm_nl_settle knows.
#define HM_NL_NOT_ANSWERED (-ETIMEDOUT)

// Whether the module has answered the request kept on @dev, waiting up to
// @wait_ms for it: 0 none was kept; 1 answered late (*cmd, *rc 0 or
// -|retcode|); 2 no answer will be seen (*cmd; its status must tell); -1
// still not answered.  Once 1 or 2, the request is no longer kept.
int hm_nl_settle(struct hmdev* dev, int wait_ms, int* cmd, int* rc);
// Whether what the module holds of @dev is not known: a request of it not
// answered yet, or a cancel whose Stop is not.
int hm_nl_unsettled(struct hmdev* dev);

void hm_nl_client_init(void);

int hm_nl_set_protect(struct hmdev* dev);
int hm_nl_update_hmdev(struct hmdev* dev, int which);
int hm_nl_send_stop_protect(struct hmdev* dev);
int hm_nl_send_del_protect(struct hmdev* dev);
int hm_nl_send_initialize(struct hmdev* dev);
int hm_nl_send_cancel_initialize(struct hmdev* dev);
int hm_nl_get_status(struct hmdev* dev);
// Whether the module holds the protection, asked without taking its status
// into the registry: 2 held with a bitmap (*st is its status), 1 held
// without one, 0 not held (it answers "no such protection"), -1 no answer.
int hm_nl_held_status(struct hmdev* dev, hm_nl_status_t* st);
int hm_nl_set_sync_speed_max(struct hmdev* dev);
void hm_nl_cancel_forbid_mirror_all(void);
// Restores the guard when the last mark ends, trying twice; a restore the
// module did not take stays owed.
void hm_nl_forbid_mirror_all(void);
// Sends an owed restore again while no mark runs (the status pass).
void hm_nl_forbid_mirror_all_owed(void);
// At start, before anything is served: guards every mirror, since no mark
// of this daemon can be running yet.
void hm_nl_guard_all_at_start(void);
// When the daemon is stopped: restores the guard that running marks lifted
// and keeps any later mark from lifting it.  The process must end after it.
void hm_nl_guard_all_at_exit(void);

void hm_nl_apply_status(struct hmdev* dev, const hm_nl_status_t* st);

// Marks in progress that lifted the guard of all mirrors.
int hm_nl_forbid_count(void);

#endif  // ZELMIR_DAEMON_HM_NL_CLIENT_H
