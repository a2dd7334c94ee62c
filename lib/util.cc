// Socket I/O, body packing, allocation, file checks and disk sizes.
#include "mirapi/util.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "host/host.h"
#include "mirapi/log.h"

namespace {

void do_nothing(size_t) {}

// Called before xcalloc's one retry; nothing in the system frees memory on
// demand, so it stays a no-op.
void (*try_to_free_routine)(size_t) = do_nothing;

}  // namespace

// Sends all count bytes, looping over partial sends, and returns count. It returns -1 when a send
// fails with any error other than EAGAIN or EINTR, or sends nothing. EAGAIN is retried at once,
// with no wait for the descriptor to drain.
int writen(int fd, const void *buf, int count) {
  const char *p = static_cast<const char *>(buf);
  int left = count;
  while (left > 0) {
    // A peer that hung up must fail the write, not kill the caller's
    // process with SIGPIPE: sockets are written with MSG_NOSIGNAL.
    ssize_t n = send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
    // For a pipe or a file, send fails with ENOTSOCK and the same bytes go through write instead;
    // the errno of the write then decides below.
    if (n < 0 && errno == ENOTSOCK) n = write(fd, p, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return -1;
    }
    // A send that moves no bytes would loop forever, so it counts as failure.
    if (n == 0) return -1;
    p += n;
    left -= static_cast<int>(n);
  }
  return count;
}

// Reads until count bytes arrive, end of file is reached or the descriptor would block, and
// returns how many it got. That can be fewer than count, or 0 on an immediate end of file, so
// callers must compare the result with count. Any other error is logged and gives -1.
int readn(int fd, void *buf, int count) {
  char *p = static_cast<char *>(buf);
  int got = 0;
  while (got < count) {
    ssize_t n = read(fd, p + got, static_cast<size_t>(count - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      // On a non-blocking descriptor it stops with what has arrived so far rather than waiting,
      // keeping the bytes already read.
      if (errno == EAGAIN) break;
      HM_LOG(LOG_ERR, "failed: %s\n", strerror(errno));
      return -1;
    }
    if (n == 0) break;
    got += static_cast<int>(n);
  }
  return got;
}

// Connects with a time limit. The socket is made non-blocking, connect is started, and select
// waits up to timeout_sec seconds (0 waits without limit). SO_ERROR then tells whether the
// connection succeeded. On success the original flags come back and 0 is returned; on failure or
// time-out the socket is closed, so the caller must not close it again, and -1 is returned with
// errno set.
int conn_nonb(int sockfd, const struct sockaddr *addr, socklen_t addrlen, int timeout_sec) {
  int flags = fcntl(sockfd, F_GETFL, 0);
  fcntl(sockfd, F_SETFL, flags | O_NONBLOCK);

  if (connect(sockfd, addr, addrlen) == 0) {
    fcntl(sockfd, F_SETFL, flags);
    return 0;
  }
  if (errno != EINPROGRESS) {
    close(sockfd);
    return -1;
  }

  fd_set rset, wset;
  FD_ZERO(&rset);
  FD_SET(sockfd, &rset);
  wset = rset;
  struct timeval tv = {timeout_sec, 0};
  int n = select(sockfd + 1, &rset, &wset, nullptr, timeout_sec ? &tv : nullptr);
  if (n == 0) {
    close(sockfd);
    errno = ETIMEDOUT;
    return -1;
  }
  if (!FD_ISSET(sockfd, &rset) && !FD_ISSET(sockfd, &wset)) {
    syslog(LOG_ERR, "%s sockfd not set\n", __func__);
    exit(0);
  }
  int error = 0;
  socklen_t len = sizeof(error);
  // SO_ERROR holds the outcome of the non-blocking connect; a nonzero value such as ECONNREFUSED
  // becomes errno.
  int rc = getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &error, &len);
  syslog(LOG_ERR, "%s code: %d error: %d\n", __func__, rc, error);
  if (rc < 0 || error) {
    if (error) errno = error;
    close(sockfd);
    return -1;
  }
  fcntl(sockfd, F_SETFL, flags);
  return 0;
}

// Appends len bytes of text at *cursor inside base and records where they went: the 16-bit offset
// in off_field and the 16-bit length in len_field. Both are stored in host byte order by memcpy,
// so the fields need no alignment. *cursor then advances, packing texts back to back: cursor 40
// and len 5 store 40 and 5, copy to base+40 and leave cursor 45. Base must have room up to the new
// cursor.
int value_insert(void *off_field, void *len_field, uint32_t *cursor, void *base,
                 const void *text, size_t len) {
  // An offset or an end beyond 16 bits would be stored cut and name the
  // wrong bytes; the request must be refused instead.
  if (*cursor > 0xffff || len > 0xffff || *cursor + len > 0xffff) return -1;
  uint16_t off16 = static_cast<uint16_t>(*cursor);
  uint16_t len16 = static_cast<uint16_t>(len);
  memcpy(off_field, &off16, sizeof(off16));
  memcpy(len_field, &len16, sizeof(len16));
  // With len 0 only the two fields are written and text is not touched.
  if (len) memcpy(static_cast<char *>(base) + *cursor, text, len);
  *cursor += static_cast<uint32_t>(len);
  return 0;
}

// Copies a text that value_insert placed out of a body of body_len bytes into dst as a terminated
// string. It returns dst, or null for an empty text or one failing the checks; off 10 and len 4 in
// a 12-byte body fail because 14 > 12.
char *value_get(const void *base, size_t body_len, uint16_t off, uint16_t len, char *dst,
                size_t dst_size) {
  if (len == 0) return nullptr;
  // Both numbers come from a peer: the text must lie inside the body and
  // fit the destination with its terminator.
  if (static_cast<size_t>(off) + len > body_len) {
    HM_LOG(LOG_ERR, "text at %u length %u runs past the body of %zu bytes\n", off, len, body_len);
    return nullptr;
  }
  // len must stay below dst_size to leave room for the terminator: 8 bytes of text need a buffer
  // of at least 9.
  if (dst_size == 0 || len >= dst_size) {
    HM_LOG(LOG_ERR, "text of %u bytes does not fit a buffer of %zu\n", len, dst_size);
    return nullptr;
  }
  // Zeroing the whole buffer supplies the terminator after the copied bytes.
  memset(dst, 0, dst_size);
  memcpy(dst, static_cast<const char *>(base) + off, len);
  return dst;
}

// Returns zeroed memory or aborts, so it never returns null. If calloc gives null for a zero count
// or size, it hands out a one-byte block instead. After one failed calloc, try_to_free_routine
// runs and calloc is tried once more.
void *xcalloc(size_t count, size_t size) {
  void *p = calloc(count, size);
  if (!p && (!count || !size)) p = calloc(1, 1);
  if (!p) {
    try_to_free_routine(count * size);
    p = calloc(count, size);
    if (!p && (!count || !size)) p = calloc(1, 1);
    if (!p) {
      HM_LOG(LOG_EMERG, "PANIC: Out of memory");
      abort();
    }
  }
  return p;
}

void *xzalloc(size_t size) { return xcalloc(1, size); }

// Unlike xzalloc it returns calloc's result as it is, so callers must check for null.
void *zalloc(size_t size) { return calloc(1, size); }

// Gives 1 when stat succeeds on path, following symbolic links, and 0 otherwise, including for a
// null path. Any stat failure, even a permission error, counts as absent.
int filepresent(const char *path) {
  struct stat st;
  return path && stat(path, &st) == 0 ? 1 : 0;
}

// Gives 1 when the major number taken from the st_dev of path is one of those listed. It gives 0
// otherwise, including for a null path or a failed stat.
int is_resides_on_scsi_disk(const char *path) {
  if (!path) return 0;
  struct stat st;
  if (stat(path, &st) != 0) {
    HM_LOG(LOG_ERR, "Failed to stat()");
    return 0;
  }
  // The major is every bit of st_dev above the low byte: st_dev 0x811 gives major 8.
  unsigned long major = static_cast<unsigned long>(st.st_dev) >> 8;
  return (major == 8 || (major >= 65 && major <= 71) || (major >= 72 && major <= 79) ||
          (major >= 104 && major <= 111) || (major >= 128 && major <= 135))
             ? 1
             : 0;
}

// Asks for the device size in bytes with BLKGETSIZE64 through the host layer, so a simulated disk
// answers too. It returns 0 and sets *size; a failed open gives -errno and a failed ioctl gives
// -1, leaving *size untouched. The device is opened read-write, so a caller without write access
// fails.
int device_size(const char *dev, uint64_t *size) {
  int fd = hl_open(dev, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    HM_LOG(LOG_ERR, "get dev: %s size failed: %s\n", dev, strerror(err));
    return -err;
  }
  uint64_t bytes = 0;
  if (hl_ioctl(fd, BLKGETSIZE64, &bytes) < 0) {
    HM_LOG(LOG_DEBUG, "ioctl dev: %s size failed: %s\n", dev, strerror(errno));
    hl_close(fd);
    return -1;
  }
  hl_close(fd);
  *size = bytes;
  return 0;
}

// Returns a new buffer of size bytes holding the first line of path, at most size - 1 bytes, with
// one trailing newline removed; the caller frees it. A file holding "976773168\n" read with size
// 32 gives "976773168". An empty file fails the read and gives null.
char *hm_get_sysfs_value(const char *path, size_t size) {
  if (!path) {
    HM_LOG(LOG_ERR, "Null file path, cannot read value.");
    return nullptr;
  }
  if (size == 0) {
    HM_LOG(LOG_ERR, "Invalid buffer length, cannot read value.");
    return nullptr;
  }
  char *buf = static_cast<char *>(calloc(1, size));
  if (!buf) {
    HM_LOG(LOG_ERR, "Failed to allocate RAM for file content.");
    return nullptr;
  }
  FILE *f = fopen(path, "re");
  if (!f) {
    HM_LOG(LOG_ERR, "Failed to open target file [%s]: %s.", path, strerror(errno));
    free(buf);
    return nullptr;
  }
  // fgets reads at most size - 1 bytes; a one-byte buffer holds just "".
  if (size > 1 && !fgets(buf, static_cast<int>(size), f)) {
    HM_LOG(LOG_ERR, "Failed to read file [%s].", path);
    fclose(f);
    free(buf);
    return nullptr;
  }
  buf[size - 1] = '\0';
  size_t len = strlen(buf);
  // A line longer than size - 1 bytes is cut with no newline to strip.
  if (len && buf[len - 1] == '\n') buf[len - 1] = '\0';
  // A failed close is logged, but the value read is still returned.
  if (fclose(f) != 0) HM_LOG(LOG_ERR, "Failed to close [%s]: %s.", path, strerror(errno));
  return buf;
}

namespace {

// Parses a whole unsigned decimal text; false for anything else.
bool parse_u64(const char *text, uint64_t *out) {
  // Requiring a digit first refuses what strtoull would accept: leading spaces, an empty text or a
  // sign, where "-1" would wrap to the largest value.
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno || end == text) return false;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') end++;
  // Trailing whitespace is allowed but nothing else: "12 \n" passes, "12k" fails.
  if (*end) return false;
  *out = v;
  return true;
}

}  // namespace

// Computes a disk size in bytes from sysfs. The last component of dev names the block device, its
// size file gives the sector count, and queue/hw_sector_size gives bytes per sector, 512 when that
// file is unreadable or unparsable. /dev/sdb with 976773168 sectors of 512 bytes gives
// 500107862016. It returns 0, or -1 with *size untouched.
int hm_get_disk_size_via_sysfs(const char *dev, uint64_t *size) {
  if (!dev) {
    HM_LOG(LOG_ERR, "Null device path, refuse to access sysfs.");
    return -1;
  }
  if (!size) {
    HM_LOG(LOG_ERR, "Null pointer to output value.");
    return -1;
  }
  size_t dev_len = strlen(dev);
  if (dev_len == 0) {
    HM_LOG(LOG_ERR, "Empty device path, refuse to access sysfs.");
    return -1;
  }
  // A trailing slash would leave an empty name after the last '/'.
  if (dev[dev_len - 1] == '/') {
    HM_LOG(LOG_ERR, "Invalid device path [%s].", dev);
    return -1;
  }
  HM_LOG(LOG_INFO, "Reading size of device [%s] via sysfs.", dev);
  // Only the last component counts, so /dev/sdb and sdb both read /sys/block/sdb.
  const char *name = strrchr(dev, '/');
  if (name) {
    name++;
  } else {
    HM_LOG(LOG_ERR, "Cannot find char '/' in [%s],take it as a device name without path.", dev);
    name = dev;
  }
  HM_LOG(LOG_INFO, "Device name [%s].", name);

  char path[1024];
  int n = snprintf(path, sizeof(path), "/sys/block/%s/size", name);
  if (n < 0) {
    HM_LOG(LOG_ERR, "Failed to format string [/sys/block/%s/size].", name);
    return -1;
  }
  if (n >= static_cast<int>(sizeof(path))) {
    HM_LOG(LOG_ERR, "Failed to format string [/sys/block/%s/size], result truncated.", name);
    return -1;
  }
  // 32 bytes hold any 64-bit decimal count with its newline and terminator.
  char *sectors_text = hm_get_sysfs_value(path, 32);
  if (!sectors_text) {
    HM_LOG(LOG_ERR, "Failed to read content of [/sys/block/%s/size].", name);
    return -1;
  }
  HM_LOG(LOG_INFO, "Device [%s]: %s sectors", name, sectors_text);
  uint64_t sectors = 0;
  if (!parse_u64(sectors_text, &sectors)) {
    HM_LOG(LOG_ERR, "Failed to parse content of [/sys/block/%s/size].", name);
    free(sectors_text);
    return -1;
  }

  n = snprintf(path, sizeof(path), "/sys/block/%s/queue/hw_sector_size", name);
  if (n < 0 || n >= static_cast<int>(sizeof(path))) {
    HM_LOG(LOG_ERR, "Failed to format string [/sys/block/%s/queue/hw_sector_size].", name);
    free(sectors_text);
    return -1;
  }
  uint64_t sector_size = 512;
  char *ss_text = hm_get_sysfs_value(path, 32);
  if (!ss_text) {
    HM_LOG(LOG_ERR, "Failed to read content of [/sys/block/%s/queue/hw_sector_size].", name);
    HM_LOG(LOG_INFO, "Use default sector size.");
  } else {
    HM_LOG(LOG_INFO, "Read device [%s]: %s bytes/sector", name, ss_text);
    if (!parse_u64(ss_text, &sector_size)) {
      HM_LOG(LOG_ERR, "Failed to parse content of [/sys/block/%s/queue/hw_sector_size].", name);
      HM_LOG(LOG_INFO, "Use default sector size.");
      sector_size = 512;
    }
  }
  HM_LOG(LOG_DEBUG, "Number of sector: %lu", static_cast<unsigned long>(sectors));
  HM_LOG(LOG_DEBUG, "Size of sector: %lu", static_cast<unsigned long>(sector_size));
  *size = sectors * sector_size;
  free(sectors_text);
  // free of a null pointer does nothing, so a failed read of the sector size needs no check here.
  free(ss_text);
  return 0;
}

// Parses the leading decimal integer of text into *out when it lies within min and max. Leading
// whitespace and one sign are allowed and anything after the digits is ignored, so "  42abc" gives
// 42. It returns -1 when no digit follows, -ERANGE for overflow or a value out of bounds, and 0
// otherwise; *out is set only on 0.
int hm_leading_int(const char *text, long min, long max, long *out) {
  if (!text) return -1;
  const char *p = text;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  if (*p == '+' || *p == '-') p++;
  if (*p < '0' || *p > '9') return -1;
  errno = 0;
  // strtol gets the original text and skips the same whitespace and sign itself.
  long v = strtol(text, nullptr, 10);
  if (errno == ERANGE || v < min || v > max) return -ERANGE;
  *out = v;
  return 0;
}

int max_int(int a, int b) { return a > b ? a : b; }

void version(void) { printf("zel-linux-hostmirror version:\t%d.%d-%d\n", 1, 5, 99); }
