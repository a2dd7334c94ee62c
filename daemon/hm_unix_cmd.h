// The server side of the local host-mirror protocol: the handler of each
// command code and what it does with the registry, the files, the bitmap and
// the kernel, down to the result code of its reply.
#ifndef ZELMIR_DAEMON_HM_UNIX_CMD_H
#define ZELMIR_DAEMON_HM_UNIX_CMD_H

#include <stddef.h>
#include <stdint.h>

#include "hm_unix.h"
#include "hm_volume.h"

struct hmdev;
struct un_rest;

// One request being answered: the request as read, and the reply being
// built (its header is written into the buffer when the handler returns).
struct un_ctx {
  hm_header_t req;
  const unsigned char* body;
  size_t body_len;
  hm_header_t reply;
  unsigned char* out;
  size_t out_max;
  uint64_t received;  // the disk view's stamp when the request was read
  struct un_rest* rest;  // set by a handler whose last step is carried on elsewhere
};

// The last step of a request, kept apart from its handler: the wait for the
// module's answer about a protection the handler has just registered.  On
// the "un_domain" worker it runs in that protection's lane (hm_lane.h), so
// the worker does not wait for it; the handler's checks of the disks in use
// stay on the worker, in one order with every other protect's.
struct un_rest {
  void (*run)(un_ctx* c, struct un_rest* rest);
  uint32_t signature;              // the protection's primary, which its lane is known by
  char mirror_guid[HM_NAME_LEN];   // and its mirror
  struct hmdev* dev;               // referenced until the rest has run
  int saved;                       // the files' rewrite before the module was told
  char path[HM_NAME_LEN];          // the primary, as the request named it
};

// Whether the command only reads (the registry, the kernel's status, the
// disks): its answer does not wait for a command that changes a protection,
// and it may run beside one.
int hm_unix_cmd_reads_only(uint32_t cmd);

// Runs the handler of a request held in a 409,600-byte data buffer and puts
// the reply header and body into it.  received is the disk view's stamp
// when the request was read (hm_disk_view_stamp): disks read after it may
// answer for the request; the form without it takes the request as read now.
void hm_unix_handle(unsigned char* data);
void hm_unix_handle_received(unsigned char* data, uint64_t received);
// The same in two parts: the handler up to the rest it hands on (nullptr
// when it has none and the reply is in the buffer), then that rest, which
// puts the reply into the buffer and frees the rest.
struct un_rest* hm_unix_handle_until_rest(unsigned char* data, uint64_t received);
void hm_unix_handle_rest(unsigned char* data, struct un_rest* rest);

int hmdev_volumes_check(struct hmdev* dev);
int hm_get_status(struct hmdev* dev, unsigned char* out, size_t max, int* len);
int hm_api_get_status(struct hmdev* dev, unsigned char* out, size_t max, int* len);

int disk_unprotect(struct hmdev* dev);
// 0 when a copy runs, ran or was started; HM_SYNC_WAITS when none can start
// before the module's next load (hm_owed_copy_held_by_bitmap): the copy is
// owed and nothing is sent; else minus a result code.
#define HM_SYNC_WAITS 1
int disk_sync(struct hmdev* dev);
int disk_resync(struct hmdev* dev);
int disk_stop_sync(struct hmdev* dev);

// Seconds slept between the status polls of a resynchronisation; tests
// shorten it.
extern unsigned g_resync_poll_sleep_us;

#endif  // ZELMIR_DAEMON_HM_UNIX_CMD_H
