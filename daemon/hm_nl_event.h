// The one message the kernel module sends unasked: a protection's status
// record, when its bitmap failed a page write.  A thread of the daemon holds
// a netlink socket registered with the module as its user server ("Set User
// Server") and reads that protection's status at once, so the full copy it
// now owes is written down within moments instead of at the next status
// pass (hm_owed.h).
#ifndef ZELMIR_DAEMON_HM_NL_EVENT_H
#define ZELMIR_DAEMON_HM_NL_EVENT_H

// How often the registration is sent again (a module loaded anew knows no
// user server); tests shorten it.
extern int g_nl_event_renew_s;

// Starts the thread; 0 or -1.
int hm_nl_events_start(void);

#endif  // ZELMIR_DAEMON_HM_NL_EVENT_H
