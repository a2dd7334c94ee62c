// Local requests that act on one protection, carried off the "un_domain"
// worker.
//
// A cancel, sync, resync or stop sync waits for the module's answer about
// its own protection: up to the 30 s netlink wait, and a cancel's settle or
// a resync's polls after it.  A disk that does not answer makes the module
// that slow.  On the one worker every acting request shares, that wait held
// the requests about every other protection behind it.  The worker hands
// each such request to its protection's lane instead and goes on at once:
// a thread of the lane's own runs the protection's requests one after
// another, in the order the worker took them, and hands each reply back as
// the worker would.  Requests about one protection thus stay in one order,
// and a request that timed out is settled (hm_settle.h) before the next one
// about it acts.
#ifndef ZELMIR_DAEMON_HM_LANE_H
#define ZELMIR_DAEMON_HM_LANE_H

#include <stdint.h>

struct hm_request;

// From the "un_domain" worker: 1 when the request is the lane's (it runs or
// waits there, or was answered "Try again later" with as many requests held
// in lanes as may wait on a local queue), 0 when the worker runs it itself:
// it is no such request, is malformed, or names no protection.
int hm_lane_take(struct hm_request* r);

// Whether a lane holds a request about the protection of the primary's
// signature, or of the mirror with the GUID (nullptr: none).  What such a
// request leaves is not known until it ends: a protect or an update of the
// same disks, which stay on the worker, is refused for now.
int hm_lane_claims(uint32_t signature, const char* mirror_guid);

// Requests waiting in lanes behind the one their lane runs.
int hm_lane_waiting(void);

#endif  // ZELMIR_DAEMON_HM_LANE_H
