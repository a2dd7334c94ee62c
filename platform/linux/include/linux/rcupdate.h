/*
 * Grace periods of a kernel without preemption.  A task that has read a
 * queue's make_request function in generic_make_request is in a read-side
 * section until that function returns or the task sleeps (a quiescent
 * state); synchronize_sched() returns once every section that began before
 * it has ended, so a function taken off a queue before the call is no
 * longer entered by anyone who read it.
 */
#ifndef _LINUX_RCUPDATE_H
#define _LINUX_RCUPDATE_H

void synchronize_sched(void);

static inline void synchronize_rcu(void)
{
	synchronize_sched();
}

#endif /* _LINUX_RCUPDATE_H */
