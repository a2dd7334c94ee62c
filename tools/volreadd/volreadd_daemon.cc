// volreadd and a running zelmird: which of the two registers a protection
// with the module, and the lock that orders volreadd's own Add with the
// daemon's cancel.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "hm_unix.h"
#include "un_cmd.h"
#include "volreadd.h"
#include "mirapi/log.h"

namespace {

// The update command's request: header and body, the body at most the fixed
// part, a path and a GUID text.
struct update_request {
  hm_header_t head;
  char body[HM_UN_UPDATE_TEXT_OFF + 2 * HM_NAME_LEN];
} __attribute__((packed));

void put_text(char* body, uint32_t* cursor, const char* text, uint16_t* off, uint16_t* len) {
  size_t n = strnlen(text, HM_NAME_LEN - 1);
  memcpy(body + *cursor, text, n);
  *off = static_cast<uint16_t>(*cursor - HM_UN_UPDATE_BASE);
  *len = static_cast<uint16_t>(n);
  *cursor += static_cast<uint32_t>(n);
}

}  // namespace

int zelmird_runs(void) {
  int fd = open(HM_PID_PATH, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  int runs = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return runs;
}

int ask_zelmird_readd(const hm_reg_disk* disk, int side) {
  update_request r = {};
  hm_un_update_req_t fixed = {};
  fixed.mode = HM_UN_MODE_BACKUP;
  uint32_t cursor = HM_UN_UPDATE_TEXT_OFF;
  uint16_t off, len;
  put_text(r.body, &cursor, disk->name, &off, &len);
  fixed.disk.path_off = off;
  fixed.disk.path_len = len;
  if (side == HM_SIDE_MIRROR) {
    fixed.disk.kind = HM_UN_DESC_GUID;
    put_text(r.body, &cursor, disk->guid, &off, &len);
    fixed.disk.id.g.guid_off = off;
    fixed.disk.id.g.guid_len = len;
  } else {
    fixed.disk.kind = HM_UN_DESC_SIGNATURE;
    memcpy(&fixed.disk.id.signature, disk->vid, sizeof(fixed.disk.id.signature));
  }
  memcpy(r.body, &fixed, sizeof(fixed));
  r.head.cmd = UN_CMD_UPDATE_DISK;
  r.head.body_len = static_cast<uint16_t>(cursor);
  char* reply = nullptr;
  int ret = mirapi::do_un_cmd(&r, static_cast<int>(sizeof(r.head) + cursor), &reply);
  if (ret < 0) return ret;
  ret = reinterpret_cast<const hm_header_t*>(reply)->retcode != 0 ? 1 : 0;
  free(reply);
  return ret;
}

int readd_lock_take(void) {
  int fd = open(HM_READD_LOCK_PATH, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Where the file cannot be made, zelmird cannot make it either: it
    // cancels without waiting, and has no pid file there to be seen by.
    log_write(LOG_ERR, "readd_lock", __LINE__, "cannot open %s: %s\n", HM_READD_LOCK_PATH,
              strerror(errno));
    return -1;
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      log_write(LOG_ERR, "readd_lock", __LINE__, "cannot lock %s: %s\n", HM_READD_LOCK_PATH,
                strerror(errno));
      close(fd);
      return -1;
    }
  }
  return fd;
}

void readd_lock_drop(int fd) {
  if (fd >= 0) close(fd);
}

#ifdef VOLREADD_TEST_HOOKS
void volreadd_test_hold(void) {
  // Tests hold the run here, after the registry was read, by naming a FIFO:
  // the open waits for the test's writer, the read for its line.
  const char* fifo = getenv("VOLREADD_TEST_HOLD");
  if (fifo == nullptr || *fifo == '\0') return;
  FILE* f = fopen(fifo, "r");
  if (f == nullptr) return;
  char line[16];
  if (fgets(line, sizeof(line), f) == nullptr) line[0] = '\0';
  fclose(f);
}
#else
void volreadd_test_hold(void) {}
#endif
