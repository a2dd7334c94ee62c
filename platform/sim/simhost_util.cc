/*
 * Finds, locks and inspects a simulated host's directory and its first process, and provides the
 * small file and process helpers the simhost tool needs. The first process is identified by its
 * pid together with its start time from /proc/PID/stat. Both are kept in the pidfile, so running()
 * reads that file and alive() rejects a pid that now belongs to a later process. Text files are
 * written to a temporary file and renamed over the target, so a reader sees either the old text or
 * the new. place_file puts a file into place as a symlink, a hard link or a copy.
 */
#include "simhost_util.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace simhost {

// Prints the message after a "simhost: " prefix and ends it with a newline. It returns kFail, so a
// caller can return its result directly.
int fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("simhost: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  return kFail;
}

int usage() {
  fputs(
      "usage: simhost create DIR [--disk NAME:SIZE]... [--lun NAME:SIZE:GUID]... [--module PATH]\n"
      "                          [--nic IF:ADDR/PFX[,ADDR/PFX]...]... [--no-iscsi]\n"
      "       simhost start DIR\n"
      "       simhost link DIRA:IF:ADDR/PFX DIRB:IF:ADDR/PFX   (both running)\n"
      "       simhost exec DIR -- CMD [ARG...]\n"
      "       simhost stop DIR\n"
      "       simhost crash DIR\n"
      "       simhost status DIR      (exit 0 running, 3 stopped)\n"
      "SIZE is a number of bytes with an optional K, M or G; NAME is sd plus one or two\n"
      "letters; GUID is 36 characters of 0-9, A-Z, a-z and '-'; ADDR/PFX is an IPv4\n"
      "address with its prefix length, e.g. 192.0.2.10/24.\n",
      stderr);
  return kUsage;
}

// Returns a descriptor that holds an exclusive flock on the host's lock file, waiting while
// another process holds it; the lock lasts until that descriptor is closed. Returns -1 when the
// run directory cannot be made or the file cannot be opened.
int lock_host(const HostDir& h) {
  if (!mkdir_p(h.run())) return -1;
  int fd = open(h.lockfile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) flock(fd, LOCK_EX);
  return fd;
}

bool path_is_plain(const std::string& path) {
  for (char c : path)
    if (c == ',' || c == ':' || c == '\\' || c == '\n' || c == ' ' || c == '\t') return false;
  return !path.empty() && path[0] == '/';
}

bool open_host(const std::string& arg, HostDir* h) {
  char buf[PATH_MAX];
  // realpath resolves relative parts and symlinks, so h->dir and the checks below work on the real
  // absolute path; a missing path fails here with errno's text.
  if (!realpath(arg.c_str(), buf)) {
    fail("%s: %s", arg.c_str(), strerror(errno));
    return false;
  }
  h->dir = buf;
  // A host directory is recognised by its conf file and its upper and disks directories.
  if (!exists(h->conf()) || !is_dir(h->upper()) || !is_dir(h->disks())) {
    fail("%s is not a host directory (made by simhost create)", h->dir.c_str());
    return false;
  }
  if (!path_is_plain(h->dir)) {
    fail("%s: a host directory's path may not hold ',', ':', '\\' or blanks", h->dir.c_str());
    return false;
  }
  return true;
}

// Returns the directory two levels above the running executable: for /a/b/bin/simhost it returns
// /a/b. readlink does not terminate its buffer, so n bounds the string; an unreadable
// /proc/self/exe gives "".
std::string build_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, n);
  std::string bin = exe.substr(0, exe.rfind('/'));
  return bin.substr(0, bin.rfind('/'));
}

bool proc_stat(pid_t pid, unsigned long long* start_time, char* state) {
  std::string text;
  if (!read_text("/proc/" + std::to_string(pid) + "/stat", &text)) return false;
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(text.substr(close + 1));
  std::string field;
  std::vector<std::string> fields;
  while (in >> field) fields.push_back(field);
  // For "123 (a b) S 1 ...", the text after the last ')' starts at the state, so index 19 is the
  // start time and at least 20 fields are needed.
  if (fields.size() < 20) return false;
  *state = fields[0][0];                       // field 3
  *start_time = strtoull(fields[19].c_str(), nullptr, 10);  // field 22
  return true;
}

bool read_pidfile(const HostDir& h, FirstProcess* fp) {
  std::string text;
  if (!read_text(h.pidfile(), &text)) return false;
  std::istringstream in(text);
  long pid = 0;
  unsigned long long st = 0;
  // A missing start time, or a pid of 0, 1 or below, makes the pidfile unusable.
  if (!(in >> pid >> st) || pid <= 1) return false;
  fp->pid = static_cast<pid_t>(pid);
  fp->start_time = st;
  return true;
}

bool write_pidfile(const HostDir& h, const FirstProcess& fp) {
  return write_text(h.pidfile(), std::to_string(fp.pid) + " " + std::to_string(fp.start_time) + "\n");
}

// The pid must still show the recorded start time, so a reused pid is not taken for the host; a
// zombie (Z) or dead (X) state counts as not alive.
bool alive(const FirstProcess& fp) {
  unsigned long long st;
  char state;
  if (!proc_stat(fp.pid, &st, &state)) return false;
  return st == fp.start_time && state != 'Z' && state != 'X';
}

bool running(const HostDir& h, FirstProcess* fp) {
  return read_pidfile(h, fp) && alive(*fp);
}

// Gone means reaped. A zombie first process is not enough: a multithreaded
// simkernel shows its leader as a zombie while its last threads still exit,
// and the host's other processes are killed only when the last one has. The
// supervisor's wait returns after all of that, and it reaps at once.
bool wait_gone(const FirstProcess& fp, int timeout_ms) {
  // Polls every 10 ms and returns true once the stat file is gone or shows another start time.
  // With timeout_ms 0 it checks only once; time spent reading /proc is not counted, so the real
  // wait can exceed timeout_ms.
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    unsigned long long st;
    char state;
    if (!proc_stat(fp.pid, &st, &state) || st != fp.start_time) return true;
    sleep_ms(10);
  }
  return false;
}

// lstat does not follow links, so a dangling symlink counts as existing; is_dir below follows
// them.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool mkdir_p(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  // Makes each prefix that ends before a '/', then the whole path, starting at 1 so "/" alone is
  // never made; "/a/b" makes "/a" and then "/a/b". EEXIST is ignored, so a prefix that is a plain
  // file is caught only by the final is_dir.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return is_dir(path);
}

static int remove_entry(const char* path, const struct stat*, int flag, struct FTW*) {
  // FTW_DEPTH visits children before their directory, so an FTW_DP directory is already empty when
  // rmdir runs; ENOENT is tolerated for entries that vanished meanwhile.
  int rc = (flag == FTW_DP) ? rmdir(path) : unlink(path);
  return (rc != 0 && errno != ENOENT) ? -1 : 0;
}

bool remove_tree(const std::string& path) {
  if (!exists(path)) return true;
  // FTW_PHYS removes symlinks themselves rather than their targets, and FTW_MOUNT stays on one
  // filesystem; 32 is the most descriptors nftw keeps open. A missing path counts as removed.
  return nftw(path.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0;
}

bool read_text(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

bool write_text(const std::string& path, const std::string& text, mode_t mode) {
  // Short writes are continued and EINTR retried. On any failure the temporary file is removed and
  // path keeps its old content.
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += n;
  }
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string tail(const std::string& path, int n) {
  std::string text;
  if (!read_text(path, &text)) return "";
  size_t pos = text.size();
  // For "a\nb\nc\n" and n 2, the trailing newline is skipped, and the scan stops just after the
  // newline that ends "a", returning "b\nc\n". With fewer than n lines, the whole text comes back.
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  for (int lines = 0; pos > 0; --pos)
    if (text[pos - 1] == '\n' && ++lines == n) break;
  return text.substr(pos);
}

static bool copy_file(const std::string& src, const std::string& dst, mode_t mode) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  for (;;) {
    // Copies in chunks of up to 16 MiB until sendfile returns 0 at end of file.
    ssize_t n = sendfile(out, in, nullptr, 1 << 24);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
  }
  close(in);
  if (close(out) != 0) ok = false;
  // chmod is needed because open's mode is reduced by the umask and applies only when the file is
  // created.
  if (ok) chmod(dst.c_str(), mode & 07777);
  return ok;
}

bool place_file(const std::string& src, const std::string& dst) {
  struct stat st;
  if (lstat(src.c_str(), &st) != 0) return false;
  // dst is unlinked first because link() and symlink() do not replace an existing entry.
  if (unlink(dst.c_str()) != 0 && errno != ENOENT) return false;
  if (S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    ssize_t n = readlink(src.c_str(), buf, sizeof buf - 1);
    if (n < 0) return false;
    buf[n] = 0;
    return symlink(buf, dst.c_str()) == 0;
  }
  // A link costs nothing at each start, and a rebuild (which writes a new file)
  // is picked up at the next start just as a copy would be.
  if (link(src.c_str(), dst.c_str()) == 0) return true;
  // Only a cross-filesystem link, a refused link or a full link count falls back to a copy; any
  // other link error fails.
  if (errno != EXDEV && errno != EPERM && errno != EMLINK) return false;
  return copy_file(src, dst, st.st_mode);
}

// Gives programs in the host a fixed environment, plus those sanitizer variables and, with
// keep_term, TERM that are set in the caller's environment.
std::vector<std::string> host_environment(bool keep_term) {
  std::vector<std::string> env = {
      "PATH=/usr/local/zelmir/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=/root",
      "LANG=C",
      "SHELL=/bin/sh",
      "USER=root",
      "LOGNAME=root",
  };
  // Sanitizer settings of the test run apply to the programs inside as well.
  static const char* const kPassed[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                        "TSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"};
  for (const char* name : kPassed)
    if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  if (keep_term)
    if (const char* v = getenv("TERM")) env.push_back(std::string("TERM=") + v);
  return env;
}

void sleep_ms(int ms) {
  // 1500 ms becomes {1, 500000000}. nanosleep writes the time left back into ts, so a sleep
  // interrupted by a signal resumes for the remainder only.
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace simhost
