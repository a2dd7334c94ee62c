// Scope guard for the agent's pthread mutexes: the lock is released on every
// way out of the scope, early returns included, or earlier by unlock() where
// the rest of the scope must run without it (an outside call).
#ifndef ZELMIR_AGENT_LIB_QOR_LOCK_H
#define ZELMIR_AGENT_LIB_QOR_LOCK_H

#include <pthread.h>

class MutexLock {
 public:
  explicit MutexLock(pthread_mutex_t* mu) : mu_(mu) { pthread_mutex_lock(mu_); }
  ~MutexLock() {
    if (held_) pthread_mutex_unlock(mu_);
  }
  void unlock() {
    if (!held_) return;
    held_ = false;
    pthread_mutex_unlock(mu_);
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  pthread_mutex_t* const mu_;
  bool held_ = true;
};

// A one-at-a-time flag under its mutex: set by a successful test-and-set
// and cleared at the end of the scope, by the owner that set it and by no
// one else.
class FlagTurn {
 public:
  FlagTurn(pthread_mutex_t* mu, int* flag) : mu_(mu), flag_(flag) {
    MutexLock l(mu_);
    if (*flag_) return;
    *flag_ = 1;
    mine_ = true;
  }
  ~FlagTurn() {
    if (!mine_) return;
    MutexLock l(mu_);
    *flag_ = 0;
  }
  FlagTurn(const FlagTurn&) = delete;
  FlagTurn& operator=(const FlagTurn&) = delete;
  bool mine() const { return mine_; }

 private:
  pthread_mutex_t* const mu_;
  int* const flag_;
  bool mine_ = false;
};

#endif  // ZELMIR_AGENT_LIB_QOR_LOCK_H
