// zelmird: the host-mirror daemon.  The starter regains control once the
// protections of "hmdev.conf" are back in the kernel, before anyone is served.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hm_conn.h"
#include "hm_event.h"
#include "hm_listen.h"
#include "hm_nl_client.h"
#include "hm_nl_event.h"
#include "hm_startup.h"
#include "hm_unix.h"
#include "hm_workd.h"
#include "hm_workqueue.h"
#include "mirapi/log.h"
#include "mirapi/util.h"

namespace {

const char kPidFile[] = HM_PID_PATH;

#define PANIC(...)        \
  do {                    \
    HM_LOG(LOG_EMERG, __VA_ARGS__); \
    abort();              \
  } while (0)

// Said on the starter's terminal as well as in syslog: the child's standard
// error is still the starter's until it is detached, and whoever started a
// second instance by hand must learn why it ended.
#define PID_FILE_PANIC(what, reason)                                     \
  do {                                                                   \
    fprintf(stderr, "zelmird: %s %s: %s\n", what, kPidFile, reason);     \
    PANIC("PANIC: " what);                                               \
  } while (0)

// Taken before the registry start-up, so that a second instance touches no
// protection: it fails here and its starter sees the failure.  Called before
// standard error goes to /dev/null.
int lock_pid_file() {
  int fd = open(kPidFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) PID_FILE_PANIC("unable to create pid file", strerror(errno));
  HM_LOG(LOG_DEBUG, "OPEN PID FILE OK");
  if (lockf(fd, F_TLOCK, 0) != 0)
    PID_FILE_PANIC("unable to lock pid file",
                   errno == EAGAIN || errno == EACCES ? "another zelmird is running" : strerror(errno));
  return fd;
}

void write_pid_file(int fd) {
  if (ftruncate(fd, 0) != 0) PANIC("PANIC: failed to ftruncate the PID file: %m");
  char buf[32];
  int n = snprintf(buf, sizeof(buf), "%d\n", (int)getpid());
  if (write(fd, buf, n) != n) PANIC("PANIC: failed to write PID to PID file: %m");
  HM_LOG(LOG_DEBUG, "WRITE PID FILE OK");
}

// "-d" must give a level from 0 to 7, starting with a digit; its leading
// digits count, and a value too large for any integer is too large, not
// the level its low bits would give.
int parse_level(const char* arg, int* level) {
  if (!arg || arg[0] < '0' || arg[0] > '9') return -1;
  long v;
  if (hm_leading_int(arg, 0, 7, &v) != 0) return -1;
  *level = (int)v;
  return 0;
}

// A starter may have closed standard descriptors: /dev/null fills them
// first, so that neither the ready pipe nor the pid file is one of them (the
// child puts /dev/null over all three, which would close the pipe's end and
// release the starter early, or drop the pid file's lock).
void fill_standard_descriptors() {
  int fd;
  while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd <= 2) {
  }
  if (fd > 2) close(fd);
}

[[noreturn]] void wait_for_child(int rfd) {
  int initok = 0;
  HM_LOG(LOG_INFO, "initok: %d", initok);
  while (initok == 0) {
    HM_LOG(LOG_INFO, "wait for configuration, sleep 1s");
    sleep(1);
    ssize_t n = read(rfd, &initok, sizeof(initok));
    if (n == 0 || (n < 0 && errno != EINTR)) {
      // The child ended before its start-up was done.
      HM_LOG(LOG_ERR, "daemon ended before its start-up finished");
      exit(1);
    }
  }
  HM_LOG(LOG_INFO, "configuration finished: %d", initok);
  exit(0);
}

// The signals that stop the daemon.  They are taken by one thread, so a
// stop during a CDP mark can put back the guard of the mirrors that the mark
// lifted before the process ends.
void block_stop_signals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, set, nullptr);
}

void* stop_signal_thread(void* arg) {
  sigset_t* set = static_cast<sigset_t*>(arg);
  int sig = 0;
  while (sigwait(set, &sig) != 0) {
  }
  HM_LOG(LOG_INFO, "stopped by signal %d", sig);
  hm_nl_guard_all_at_exit();
  // Ends as the signal would have ended it.
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
  fill_standard_descriptors();
  log_init("zelmird", 0, 7, 0);
  int level = -1;
  int opt;
  while ((opt = getopt(argc, argv, "d:")) != -1) {
    if (opt != 'd') continue;
    int v;
    if (parse_level(optarg, &v) != 0) {
      printf("must give a log level, between 0 to 7\n");
      exit(255);
    }
    level = v;
  }
  if (level >= 0) set_log_level(level);

  signal(SIGALRM, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  int pfd[2];
  if (pipe2(pfd, O_CLOEXEC) != 0) PANIC("PANIC: pipe failed");
  pid_t pid = fork();
  if (pid < 0) PANIC("PANIC: starting daemon failed");
  if (pid > 0) {
    close(pfd[1]);
    wait_for_child(pfd[0]);
  }

  close(pfd[0]);
  setsid();
  if (chdir("/") != 0) PANIC("PANIC: failed to set working dir to /: %m");
  // Whatever mask the starter left: the daemon's own files carry explicit
  // modes, but the outside library inside it and the programs it runs (the
  // boot image script rebuilds what the next boot runs as root) create
  // theirs under this one, so nothing they make is writable by others.
  umask(022);
  int pid_fd = lock_pid_file();
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) PANIC("PANIC: open dev/null failed");
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  if (null > 2) close(null);
  zelc_system_log_off = 1;
  zelc_printf_log_off = 1;
  // Before any other thread exists, so that every thread leaves them blocked.
  static sigset_t stop_set;
  block_stop_signals(&stop_set);
  pthread_t st;
  if (pthread_create(&st, nullptr, stop_signal_thread, &stop_set) == 0) pthread_detach(st);
  daemon_init();
  HM_LOG(LOG_DEBUG, "INIT CLIENT FINISHED");
  int initok = 1;
  ssize_t w = write(pfd[1], &initok, sizeof(initok));
  (void)w;
  close(pfd[1]);
  write_pid_file(pid_fd);

  if (init_event(8) != 0) exit(1);
  HM_LOG(LOG_DEBUG, "INIT EVENT OK");
  if (hm_conn_init() != 0) exit(1);
  if (setup_unix_server(HM_UNIX_PATH) != 0 || setup_net_server() != 0) exit(1);
  HM_LOG(LOG_DEBUG, "finished setup listen server");
  if (create_work_queues() != 0) exit(1);
  pthread_t t;
  if (pthread_create(&t, nullptr, hm_workd, nullptr) == 0) pthread_detach(t);
  if (hm_nl_events_start() != 0) HM_LOG(LOG_ERR, "the kernel module's events are not heard: status passes only");
  HM_LOG(LOG_DEBUG, "finished create worker queue");
  for (;;) {
    if (event_loop(-1) < 0) exit(1);
  }
}
