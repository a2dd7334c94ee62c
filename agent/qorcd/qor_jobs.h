// qorcd's periodic work: one timer thread walks a list of jobs (the
// heartbeat and one CDP schedule per disk or group) and, when a job falls
// due, calls its callback, which only starts a short-lived thread.  Also the
// common thread start and the two wake-ups of the service threads (the
// timer's and the client scan's).
//
// Times of jobs are whole seconds of the monotonic clock, read through the
// agent's clock (below), which is the host layer's: a test moves it with
// `simctl clock advance` or puts a clock of its own in its place.  A CDP
// job's wall-clock start becomes the first whole monotonic second at or
// after it, worked out below the second: a mark never comes before its
// slot's boundary.
//
// Locks (see qor_model.h for the whole order): job_lock is innermost of the
// agent's data locks; the two wake-up locks (timer and scan) are leaves,
// taken only for a flag and a wait, never while waiting for anything else.
#ifndef ZELMIR_AGENT_QORCD_QOR_JOBS_H
#define ZELMIR_AGENT_QORCD_QOR_JOBS_H

#include <pthread.h>
#include <stdint.h>

#include <functional>

#include "hm_list.h"

enum qor_job_type {
  JOB_HEARTBEAT = 1,
  JOB_DISK_CDP = 2,
  JOB_GROUP_CDP = 4,
};

struct job_status;

// Called by the timer, under job_lock, when the job falls due: a CDP job's
// callback gets the job, the heartbeat's gets null (it finds its job again
// under the lock when it needs it).  It must not take job_lock or wait; it
// starts a thread and returns 0, or returns a negative value when it did
// not.  A thread it starts copies what it needs from the job first: the job
// may be freed as soon as the callback returns.
typedef int (*job_callback)(job_status* job);

#define QOR_JOB_TEXT 512

struct job_status {
  struct list_head list;       // position in the job list
  int type;                    // qor_job_type
  job_callback callback;
  int64_t next_time;           // due time, monotonic seconds
  uint32_t interval;           // period in seconds; never 0 in the list
  uint32_t backoff;            // heartbeat backoff factor 1..128; 0 for CDP jobs
  int deleted;                 // the timer frees it at its next pass; invisible to searches
  uint64_t start_time;         // CDP jobs: the schedule's start, wall-clock seconds (0: none)
  uint64_t con_start_time;     // CDP jobs: the console start its grid counts from
  // CDP jobs, wall-clock seconds: the slot of the schedule's grid it is next
  // due for (0: none), and the slot it last fired for (0: none yet).  What
  // a job that takes its place needs to mark each slot once (job_replace).
  uint64_t slot;
  uint64_t marked_slot;
  char group_name[QOR_JOB_TEXT];   // JOB_GROUP_CDP
  char local_guid[QOR_JOB_TEXT];   // JOB_DISK_CDP: primary disk
  char mirror_guid[QOR_JOB_TEXT];  // JOB_DISK_CDP: mirror disk
};

// ---- The agent's clock ----

// What the timer, the scan and the job arithmetic read and wait on.  The
// default is the host layer's; tests may put their own in place before any
// service thread runs (null restores the default).
struct qor_clock_ops {
  int64_t (*mono_now)(void);   // monotonic seconds
  int64_t (*wall_now)(void);   // wall-clock seconds since the epoch
  // How far the wall clock is ahead of the monotonic one, in nanoseconds:
  // both read at full resolution, one right after the other.
  int64_t (*wall_lead_ns)(void);
  // Waits on c (m held) until signalled or the monotonic clock reaches
  // mono_sec; 0 when woken (possibly spuriously), ETIMEDOUT when the time
  // passed.
  int (*wait_until)(pthread_cond_t* c, pthread_mutex_t* m, int64_t mono_sec);
  unsigned (*sleep)(unsigned seconds);
};
void qor_set_clock(const qor_clock_ops* ops);
const qor_clock_ops* qor_clock(void);

// Monotonic seconds now.
int64_t job_now(void);
// A wall-clock start time (seconds since the epoch) as a due time on the
// monotonic clock: the first whole monotonic second at which the wall clock
// reads start or later, from the two clocks' difference at full resolution
// (each cut to whole seconds on its own, the job could fall due up to a
// second before its slot, and a schedule set again in that second would
// mark the slot twice).  Converted once, so a wall clock set back later
// does not move it (no storm of marks); for a wall clock set forward see
// timer_pass.  A start above 2^63 - 1 is never due.
int64_t job_due_from_wall(uint64_t start);
// How far the wall clock is ahead of the monotonic clock, in whole seconds
// (rounded down).  It changes only when the wall clock is set (or slewed);
// a lead just at a whole second may read one apart in two reads without
// any step.
int64_t job_wall_lead(void);
// The least change of job_wall_lead that is a step of the wall clock.
constexpr int64_t QOR_WALL_STEP = 2;

// ---- Threads ----

// Creates a thread with a 1 MiB stack; the thread detaches itself first
// thing.  The creation result: 0 on success.
int start_thread(pthread_t* tid, void* (*fn)(void*), void* arg);

// Makes the timer's and the scan's conditions (on the monotonic clock).
// Runs before any thread that could signal them starts; a failure logs and
// ends the working process with status 1.
void service_signals_init(void);

// ---- The job list ----

// A zeroed job, or null (logged).  job_free frees a job that is not in the
// list; null is allowed.
job_status* _alloc_job_status(void);
void job_free(job_status* job);

// Every operation below takes job_lock once and does its whole work in that
// hold, so no job is found in one hold and freed in another.  Jobs marked
// deleted are invisible to all of them.  A key is the local GUID of a disk
// job, the group name of a group job, and nothing for the heartbeat.
//
// Adding appends at the tail and wakes the timer.  A job whose interval is
// 0 would fall due on every pass and keep the timer from sleeping: it is
// refused with a log (-1; the job stays with the caller), as is null.

// 0, or -1 (refused).
int job_add(job_status* job);
// Adds job, then removes every other job of its type and key, so a
// schedule is never without a job and never has two.  1 when an older job
// was removed, 0 when there was none, -1 refused.
//
// A CDP job takes over what the job it replaces knows of the slots, so a
// schedule set again (the server's re-send, an ADD_BACKUP retry) marks each
// slot once: on the same grid (same interval, slots in step) the older
// job's due time and slots stay when the new start is a slot the older job
// already marked or the one it is about to mark, or lies after a slot of
// the new schedule that has come and is not yet marked; on another grid, a
// first slot the older job already marked moves to the new grid's next
// slot after it.  Otherwise, and for a disk's job for another mirror, the
// new job's own start holds.
int job_replace(job_status* job);
// Adds job unless a job of its type and key exists.  0 added, 1 one was
// there already (job stays with the caller), -1 refused.
int job_add_unique(job_status* job);
// Removes every job of this type and key; how many were removed.
int job_remove_key(int type, const char* key);
// 1 when a job of this type and key exists, else 0.
int job_exists(int type, const char* key);
// Runs fn on the first job of this type and key under job_lock (fn must not
// take another lock or wait); 1 when there was one, else 0.  The heartbeat
// changes its backoff and due time through this; a change of next_time
// should be followed by timer_wake().
int job_update(int type, const char* key, const std::function<void(job_status*)>& fn);
// Unlinks and frees every job.  Only for a working process whose timer does
// not run.
void jobs_free_all(void);
// Marks every job deleted; the timer frees them at its next pass.
void jobs_mark_deleted(void);
// Presence of a disk's or a group's CDP job (null text: 0).
int find_cdp_job(const char* local_guid);
int find_grp_job(const char* group_name);
// 1 while a heartbeat job exists whose backoff is 1 (its last connection
// succeeded), else 0.
int heartbeat_is_healthy(void);

// ---- The timer ----

// The timer thread: never returns.
void* _timeout_thread(void* arg);
// One pass of the timer: frees the deleted jobs, fires every due job once in
// list order (a fired job is next due at now + interval + backoff / 2), and
// returns the time to wake: the earliest due time, at most now + 600.  A
// CDP job that fires records its slot: the one it was due for, or the last
// of its grid the wall clock has reached when the pass is late by an
// interval or more.
//
// When the wall clock was set forward since the last pass (its lead over
// the monotonic clock grew by QOR_WALL_STEP or more), every CDP job due more
// than one interval from now is due again by its schedule on the new wall
// clock: at its start time when that is still to come, else at the next
// boundary of its interval grid.  A qorcd started while the wall clock read
// 1970 would otherwise wait decades for a schedule of today.  It only ever
// makes a job due sooner; a wall clock set back moves nothing.
int64_t timer_pass(void);
// Waits until the monotonic clock reaches wake or timer_wake() is called.
// A wake-up that comes at any moment after the last pass began ends this
// wait at once, so a job added while the timer walks the list is not held
// back until an old wake time.  A step of the wall clock that the wait
// sees (a host's clock wakes its waits when it is set) ends it too; a plain
// monotonic wait does not see one, and the next pass, within 600 seconds,
// finds it.
void timer_wait(int64_t wake);
// Makes the timer look at the list again now.  Takes no lock but the timer's
// own leaf lock; callable with any other lock held.
void timer_wake(void);
// 1 once the timer thread has reached its first wait.
int timer_is_running(void);

// ---- The client scan's wake-up ----

// Asks the client-scan thread for a scan.  A request that comes while a scan
// runs gives one more scan after it.  Callable with any lock held.
void scan_wake(void);
// For the scan thread: waits until a scan is asked for or the monotonic
// clock reaches mono_sec.
void scan_wait_until(int64_t mono_sec);

#endif  // ZELMIR_AGENT_QORCD_QOR_JOBS_H
