// What zelmird does once it learns what the module did with a request that
// was not answered in time.  Such a request may still be carried out; until
// its answer is known nothing more is sent for the protection, and its
// status and the answers about it say the state is unknown.
#ifndef ZELMIR_DAEMON_HM_SETTLE_H
#define ZELMIR_DAEMON_HM_SETTLE_H

struct hmdev;

// How long a request handler waits for a late answer before it tells its
// client that the state is unknown ("Try again later"): the client's own
// wait leaves this much after the module's 30 s.  Tests shorten it.
extern int g_hm_settle_wait_ms;

// With @dev's cmd_lock held: waits up to @wait_ms for the answer to the
// request kept on @dev and acts on it: a Stop that was carried out ends the
// cancel (the protection leaves the list); one refused puts it back in the
// files; an Add refused to the protect that made it takes it out again, as
// a prompt refusal would; an Add carried out for a protection that is no
// longer registered is stopped again.  1 when what the module holds of @dev
// is known (or nothing was kept), 0 while it is not.
int hmdev_settle(struct hmdev* dev, int wait_ms);
// The same, taking and dropping cmd_lock.
int hmdev_settle_locked(struct hmdev* dev, int wait_ms);

// With cmd_lock held: the module stopped @dev for a cancel; it is marked
// stopped and leaves the list.
void hmdev_unprotect_done(struct hmdev* dev);

#endif  // ZELMIR_DAEMON_HM_SETTLE_H
