// Local requests that act on one protection, carried off the "un_domain"
// worker.
//
// A cancel, sync, resync, stop sync or update waits for the module's answer
// about its own protection (up to the 30 s netlink wait, and a cancel's
// settle or a resync's polls after it), a local mark for the outside mark
// library's (up to 60 s), and a protect for the module's answer to the Add
// of the protection it has just registered.  A disk that does not answer
// makes the module that slow.  On the one worker every acting request
// shares, that wait held the requests about every other protection behind
// it.  The worker hands each such request (a protect once its checks of the
// disks in use are done and the protection is registered) to its
// protection's lane instead and goes on at once:
// a thread of the lane's own runs the protection's requests one after
// another, in the order the worker took them, and hands each reply back as
// the worker would.  Requests about one protection thus stay in one order,
// and a request that timed out is settled (hm_settle.h) before the next one
// about it acts.
#ifndef ZELMIR_DAEMON_HM_LANE_H
#define ZELMIR_DAEMON_HM_LANE_H

#include <stdint.h>

struct hm_request;
struct un_rest;

// From the "un_domain" worker: 1 when the request is the lane's (it runs or
// waits there, or was answered "Try again later" with as many requests held
// in lanes as may wait on a local queue), 0 when the worker runs it itself:
// it is no such request, is malformed, or names no protection.
int hm_lane_take(struct hm_request* r);

// From the "un_domain" worker: 1 when the rest of the request (a protect's
// Add, hm_unix_cmd.h) is the lane's of the protection it names, which the
// request has just registered; 0 when no thread could be had for it and the
// worker runs the rest itself.  Never refused: the protection is made.
int hm_lane_carry(struct hm_request* r, struct un_rest* rest);

// Whether a lane other than the caller's own holds a request about the
// protection of the primary's signature, or of the mirror with the GUID
// (nullptr: none).  What such a request leaves is not known until it ends: a
// protect of the same disks, which stays on the worker, or an update run
// elsewhere is refused for now.
int hm_lane_claims(uint32_t signature, const char* mirror_guid);

// Requests waiting in lanes behind the one their lane runs.
int hm_lane_waiting(void);

#endif  // ZELMIR_DAEMON_HM_LANE_H
