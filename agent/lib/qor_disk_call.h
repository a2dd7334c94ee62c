// Calls on a disk bounded in time.  A disk can take minutes to answer (a LUN
// whose path is gone while the SCSI layer waits out its time-outs), and a
// read of it cannot be called back.  So what the agent reads or writes of a
// disk to tell what it is runs on a thread of its own, and the caller waits
// for it a few seconds at most: a disk not back by then does not answer, for
// this caller.  No second call is made on a disk while one is outstanding,
// so a hung disk holds one thread, never a queue of them, and callers after
// the one that gave it up learn at once that it does not answer.
//
// The caller holds no lock the call's thread needs; the work owns everything
// it touches (it may outlive its caller) and hands its result over in a
// record the two share.
#ifndef ZELMIR_AGENT_LIB_QOR_DISK_CALL_H
#define ZELMIR_AGENT_LIB_QOR_DISK_CALL_H

#include <stdint.h>

#include <functional>
#include <memory>

// How long a disk may take to answer one call, in milliseconds: a healthy
// disk answers a sector in far less, also under load.
constexpr int QOR_DISK_ANSWER_MS = 5000;

class QorDiskCall {
 public:
  // Starts work for the disk at path on a thread of its own.  A call on the
  // same path in flight is waited for first, for what is left of the time a
  // disk has from that call's start (two scans at once read a healthy disk
  // in turn); one already given up, or not back in that time, means the
  // disk does not answer: then nothing starts, and wait() answers false at
  // once.
  QorDiskCall(const char* path, std::function<void()> work);
  // Never waits for the work.
  ~QorDiskCall();
  QorDiskCall(const QorDiskCall&) = delete;
  QorDiskCall& operator=(const QorDiskCall&) = delete;
  QorDiskCall(QorDiskCall&&) noexcept;

  // Whether the work has returned, waiting for it until the host's
  // monotonic clock reaches deadline_ms (hl_monotonic_ms).  A call that
  // misses its deadline is logged once; its work goes on, and the disk takes
  // no other call until it returns.
  bool wait(int64_t deadline_ms);
  // Whether a thread runs (or ran) the work: false when the disk had a call
  // outstanding or no thread could be started.
  bool started() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs work as a QorDiskCall and waits for it the usual time; true when it
// returned in time.
bool qor_disk_call(const char* path, std::function<void()> work);

// The deadline of calls started now: the host's monotonic clock plus
// QOR_DISK_ANSWER_MS.
int64_t qor_disk_deadline(void);

// Whether a call on the disk at path is outstanding now.
bool qor_disk_call_outstanding(const char* path);

#endif  // ZELMIR_AGENT_LIB_QOR_DISK_CALL_H
