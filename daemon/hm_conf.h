// The configuration file "hmdev.conf", the boot registry "/boot/hmdevs.reg"
// and the option file "zelmir.conf": the one place their layouts live.
#ifndef ZELMIR_DAEMON_HM_CONF_H
#define ZELMIR_DAEMON_HM_CONF_H

#include <stddef.h>

struct hmdev;
struct hmvol;

// Rewrites both files when conf_dirty is set; after a rewrite that follows a
// protect, unprotect or removal, has the boot image script run (on a thread
// of its own, so this does not wait for it).  0, -errno, or
// HM_CONF_NOT_WHOLE: nothing is written while hm_conf_read_whole() is 0.
int write_hmdevs_to_conf(void);
#define HM_CONF_NOT_WHOLE (-10000)
// Why a rewrite failed and what follows from it, for a log line; rc as
// write_hmdevs_to_conf returned it.
void hm_conf_save_failure(int rc, char* out, size_t size);
// Waits until every run of the boot image script asked for so far has
// ended: 0, or -1 when one still runs after timeout_ms.
int hm_boot_script_wait(int timeout_ms);
// Whether the files on disk hold what a rewrite from the registry would
// write: 0 both do, bit 0 "hmdev.conf" does not, bit 1 the boot registry
// does not; -1 when the contents could not be made.
int hm_conf_files_differ(void);
// Asks for the run of the boot image script that a daemon which ended
// before it ran still owed.
void hm_boot_script_owed_run(void);
// Reads "hmdev.conf" into the registry.  A file that cannot be opened (other
// than one that is not there) or read to its end leaves the registry empty;
// a damaged block is left out.  Either way the file was not read whole.
int init_hmdev_info(void);
// Whether "hmdev.conf" was read whole at start-up: absent, or every line of
// it read and every block taken.  When it was not, the registry may lack
// protections the file names: its lack of one is never a reason to stop,
// delete or rewrite anything, and the files are not rewritten.
int hm_conf_read_whole(void);
// When it was not: 1, and the file and why into out; else 0.
int hm_conf_not_whole_text(char* out, size_t size);

int split_key_value(const char* line, char* key, char* value);
void add_key_value_to_hmdev(struct hmdev* dev, const char* key, const char* value);
void add_key_value_to_hmvol(struct hmvol* vol, const char* key, const char* value);

// The text from the key on of the last line of "zelmir.conf" holding it.
void get_conf_value(const char* key, char* result, size_t size);
void auto_del_faulty_mirror_disk(void);
// The option text read at start-up (128 bytes).
extern char g_auto_del_faulty_mirror_disk[128];

// The boot-registry line of a protection into out; -1 when it does not fit.
int hm_boot_reg_line(const struct hmdev* dev, char* out, size_t size);

// Syncs the directory that holds path, so that a file made or renamed there
// is still there after a power cut; a failure is logged.
void sync_dir_of(const char* path);

#endif  // ZELMIR_DAEMON_HM_CONF_H
