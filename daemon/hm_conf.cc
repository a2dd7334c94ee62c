#include "hm_conf.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hm_registry.h"
#include "hm_sys.h"
#include "mirapi/disk_id.h"
#include "mirapi/log.h"

char g_auto_del_faulty_mirror_disk[128];

// Two rewrites must never interleave on the same files.
static pthread_mutex_t write_lock = PTHREAD_MUTEX_INITIALIZER;

// The boot image script runs on a thread of its own, after the rewrite that
// asked for it and outside every lock: it may take long or hang, and the
// status thread, the workers and every status read rewrite the files.  Runs
// asked for while one is under way are made by one run after it, which sees
// the newest files.
static pthread_mutex_t script_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t script_cond = PTHREAD_COND_INITIALIZER;
static unsigned script_wanted, script_done;
static pthread_once_t script_once = PTHREAD_ONCE_INIT;
// A rewrite that will ask for a run is between its note and its request.
static int script_noting;

static void conf_path(char* out, size_t size, const char* file);
static void not_whole_text(char* out, size_t size);

// A run owed survives the daemon: the note is on disk before the boot
// registry changes and goes only when no run is owed any more, and a
// daemon that finds it at start runs the script.
static void owed_path(char* out, size_t size) { conf_path(out, size, "bootimage_update_due"); }

static void script_note_owed(void) {
  char path[512];
  owed_path(path, sizeof(path));
  pthread_mutex_lock(&script_lock);
  script_noting = 1;
  pthread_mutex_unlock(&script_lock);
  if (access(path, F_OK) == 0) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || fsync(fd) != 0) {
    HM_LOG(LOG_ERR, "cannot note the boot image update due in %s: %s", path, strerror(errno));
  } else {
    sync_dir_of(path);
  }
  if (fd >= 0) close(fd);
}

static void* script_thread(void*) {
  for (;;) {
    pthread_mutex_lock(&script_lock);
    while (script_done == script_wanted) pthread_cond_wait(&script_cond, &script_lock);
    unsigned target = script_wanted;
    pthread_mutex_unlock(&script_lock);
    hm_die_point("boot-script-run");
    g_disk_ops.run(g_hm_paths.boot_script);
    pthread_mutex_lock(&script_lock);
    script_done = target;
    if (script_done == script_wanted && !script_noting) {
      char path[512];
      owed_path(path, sizeof(path));
      unlink(path);
    }
    pthread_cond_broadcast(&script_cond);
    pthread_mutex_unlock(&script_lock);
  }
  return nullptr;
}

static void script_start(void) {
  pthread_t t;
  if (pthread_create(&t, nullptr, script_thread, nullptr) == 0) {
    pthread_detach(t);
  } else {
    HM_LOG(LOG_ERR, "failed to create the boot image script thread");
  }
}

// want: a run is asked for; without it, the rewrite that noted one failed.
static void boot_script_request(int want) {
  if (want) pthread_once(&script_once, script_start);
  pthread_mutex_lock(&script_lock);
  script_noting = 0;
  if (want) script_wanted++;
  pthread_cond_broadcast(&script_cond);
  pthread_mutex_unlock(&script_lock);
}

void hm_boot_script_owed_run(void) {
  char path[512];
  owed_path(path, sizeof(path));
  if (access(path, F_OK) != 0) {
    if (errno == ENOENT) return;
    // A note that cannot be looked at may be there: one run too many costs
    // less than a boot image without the registry.
    HM_LOG(LOG_ERR, "cannot tell whether a boot image update is owed (%s: %s): it is made", path,
           strerror(errno));
  } else {
    HM_LOG(LOG_INFO, "the boot image update owed before the last stop is made now");
  }
  boot_script_request(1);
}

int hm_boot_script_wait(int timeout_ms) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += timeout_ms / 1000;
  until.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&script_lock);
  int rc = 0;
  while (script_done != script_wanted && rc == 0) rc = pthread_cond_timedwait(&script_cond, &script_lock, &until);
  int idle = script_done == script_wanted;
  pthread_mutex_unlock(&script_lock);
  return idle ? 0 : -1;
}

static void conf_path(char* out, size_t size, const char* file) {
  snprintf(out, size, "%s/%s", g_hm_paths.conf_dir, file);
}

// An explicit mode, whatever the process's umask: these files must never
// become writable by every local user.
static FILE* create_file(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  if (!f) close(fd);
  return f;
}

static const char* missing_mark(const char* name) {
  size_t n = strlen(name);
  return (n > 0 && name[n - 1] == '?') ? "" : "?";
}

int hm_boot_reg_line(const struct hmdev* dev, char* out, size_t size) {
  char p[HM_NAME_LEN], m[HM_NAME_LEN];
  hmvol_copy_name(dev->primary, p, sizeof(p));
  hmvol_copy_name(dev->mirror, m, sizeof(m));
  // The readers take paths of a bounded width; a longer one cannot be read
  // back at boot, so the line is refused rather than cut to a wrong path.
  if (strlen(p) + 1 > HM_DEV_PATH_MAX || strlen(m) + 1 > HM_DEV_PATH_MAX) return -1;
  int n = snprintf(out, size, "%s%s volume_id_{%s} %s%s volume_id_{%s} line_end\n", p,
                   missing_mark(p), dev->primary->guid, m, missing_mark(m), dev->mirror->guid);
  return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

static int write_vol_block(FILE* f, const struct hmvol* v) {
  char name[HM_NAME_LEN];
  hmvol_copy_name(v, name, sizeof(name));
  pthread_mutex_lock(&v->hmdev->status_lock);
  int active = v->active;
  pthread_mutex_unlock(&v->hmdev->status_lock);
  int n = fprintf(f,
                  "\thmvol {\n"
                  "\t\tname = %s\n"
                  "\t\tid_type = %d\n"
                  "\t\tsignature = %x\n"
                  "\t\tguid = %s\n"
                  "\t\tmajor = %d\n"
                  "\t\tactive = %d\n"
                  "\t\tis_disk = %d\n"
                  "\t\tlock = %d\n"
                  "\t\tsize = %" PRIu64 "\n"
                  "\t}\n",
                  name, v->id_type, v->vid.mbp_volumeid.signature, v->guid, v->major, active,
                  v->is_disk, v->lock, v->size);
  return n < 0 ? -1 : 0;
}

// Writes every protection into both open files; -1 when a write failed.
static int write_entries(FILE* conf, FILE* boot) {
  int rc = 0;
  pthread_mutex_lock(&hmdev_registry.list_lock);
  struct list_head* pos;
  list_for_each(pos, &hmdev_registry.hmdev_list) {
    struct hmdev* d = list_entry(pos, struct hmdev, list);
    if (!d->primary || !d->mirror) continue;
    pthread_mutex_lock(&d->status_lock);
    uint64_t status = d->status;
    int leaving = d->leaving;
    pthread_mutex_unlock(&d->status_lock);
    // Cancelled, its Stop not answered yet: after a crash or a boot it must
    // not come back from the files over a mirror the writes since bypassed.
    if (leaving) continue;
    if (fprintf(conf, "hmdev {\n\tmode = %d\n\tstatus = %" PRIx64 "\n\tis_ha = %d\n", d->mode,
                status, d->is_ha) < 0 ||
        write_vol_block(conf, d->primary) != 0) {
      rc = -1;
      break;
    }
    char line[512];
    if (hm_boot_reg_line(d, line, sizeof(line)) != 0) {
      HM_LOG(LOG_ERR, "hmdev %s: device path too long for the boot registry", d->uuid);
    } else if (fputs(line, boot) < 0) {
      rc = -1;
      break;
    }
    if (write_vol_block(conf, d->mirror) != 0 || fputs("}\n", conf) < 0) {
      rc = -1;
      break;
    }
  }
  pthread_mutex_unlock(&hmdev_registry.list_lock);
  return rc;
}

// Flushes a file to disk and closes it; -errno when any step failed.
static int finish_file(FILE* f) {
  int err = 0;
  if (fflush(f) != 0 || ferror(f)) err = errno ? errno : EIO;
  if (!err && fsync(fileno(f)) != 0) err = errno;
  if (fclose(f) != 0 && !err) err = errno ? errno : EIO;
  return -err;
}

// A rename is durable only once its directory is on disk: without this a
// power cut could bring back the old file after the new one was reported.
void sync_dir_of(const char* path) {
  char dir[512];
  if (hm_strlcpy(dir, path, sizeof(dir)) != 0) return;
  char* slash = strrchr(dir, '/');
  if (!slash) {
    strcpy(dir, ".");
  } else if (slash == dir) {
    dir[1] = '\0';
  } else {
    *slash = '\0';
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) HM_LOG(LOG_ERR, "cannot sync directory %s: %s", dir, strerror(errno));
  if (fd >= 0) close(fd);
}

// 0, or -errno when the rename failed.
static int rename_durably(const char* from, const char* to) {
  if (rename(from, to) != 0) return -errno;
  sync_dir_of(to);
  return 0;
}

int write_hmdevs_to_conf(void) {
  pthread_mutex_lock(&write_lock);
  // The flags are taken before the walk, so that a change made while this
  // rewrite runs sets them again and is written by the next one.
  pthread_mutex_lock(&hmdev_registry.conf_lock);
  if (!hmdev_registry.conf_dirty) {
    pthread_mutex_unlock(&hmdev_registry.conf_lock);
    pthread_mutex_unlock(&write_lock);
    return 0;
  }
  int update_boot = hmdev_registry.conf_update_boot;
  int not_whole = hmdev_registry.conf_not_whole;
  hmdev_registry.conf_dirty = 0;
  hmdev_registry.conf_update_boot = 0;
  pthread_mutex_unlock(&hmdev_registry.conf_lock);

  char conf[512], conf_back[512], boot_tmp[512];
  conf_path(conf, sizeof(conf), "hmdev.conf");
  // The registry lacks what could not be read: a rewrite from it would drop
  // those protections from both files.  Each change is reported instead.
  if (not_whole) {
    char what[1024];
    not_whole_text(what, sizeof(what));
    HM_LOG(LOG_ERR, "%s: it and %s are left as they are; this change is not saved", what,
           g_hm_paths.boot_reg);
    pthread_mutex_unlock(&write_lock);
    return HM_CONF_NOT_WHOLE;
  }
  HM_LOG(LOG_DEBUG, "Profile of hostmirror needs to be updated");

  conf_path(conf_back, sizeof(conf_back), "hmdev.conf_back");
  snprintf(boot_tmp, sizeof(boot_tmp), "%s_back", g_hm_paths.boot_reg);

  int rc = 0;
  if (update_boot) script_note_owed();
  FILE* fc = create_file(conf_back);
  FILE* fb = nullptr;
  if (!fc) {
    rc = -errno;
    HM_LOG(LOG_ERR, "cannot create %s: %s", conf_back, strerror(errno));
  } else if (!(fb = create_file(boot_tmp))) {
    rc = -errno;
    HM_LOG(LOG_ERR, "cannot create %s: %s", boot_tmp, strerror(errno));
    fclose(fc);
    unlink(conf_back);
  } else {
    int wrc = write_entries(fc, fb);
    int frc = finish_file(fc);
    int brc = finish_file(fb);
    if (wrc != 0 || frc != 0 || brc != 0) {
      rc = frc ? frc : (brc ? brc : -EIO);
      HM_LOG(LOG_ERR, "failed to write the configuration files: %s", strerror(-rc));
      unlink(conf_back);
      unlink(boot_tmp);
    } else if ((rc = rename_durably(boot_tmp, g_hm_paths.boot_reg)) != 0) {
      HM_LOG(LOG_ERR, "rename %s failed: %s", boot_tmp, strerror(-rc));
      unlink(conf_back);
      unlink(boot_tmp);
    } else {
      hm_die_point("conf-between-renames");
      if ((rc = rename_durably(conf_back, conf)) != 0)
        HM_LOG(LOG_ERR, "rename %s failed: %s", conf_back, strerror(-rc));
    }
  }

  if (rc != 0) {
    pthread_mutex_lock(&hmdev_registry.conf_lock);
    hmdev_registry.conf_dirty = 1;
    if (update_boot) hmdev_registry.conf_update_boot = 1;
    pthread_mutex_unlock(&hmdev_registry.conf_lock);
    if (update_boot) boot_script_request(0);
    pthread_mutex_unlock(&write_lock);
    return rc;
  }
  pthread_mutex_unlock(&write_lock);
  if (update_boot) boot_script_request(1);
  return 0;
}

// The whole content of a file into out; a file that is not there is empty.
static int read_whole(const char* path, std::string* out) {
  out->clear();
  FILE* f = fopen(path, "re");
  if (!f) return errno == ENOENT ? 0 : -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
  int bad = ferror(f);
  fclose(f);
  return bad ? -1 : 0;
}

int hm_conf_files_differ(void) {
  char* conf_text = nullptr;
  char* boot_text = nullptr;
  size_t conf_len = 0, boot_len = 0;
  FILE* fc = open_memstream(&conf_text, &conf_len);
  FILE* fb = open_memstream(&boot_text, &boot_len);
  int rc = -1;
  if (fc && fb && write_entries(fc, fb) == 0 && fflush(fc) == 0 && fflush(fb) == 0) {
    char conf[512];
    conf_path(conf, sizeof(conf), "hmdev.conf");
    std::string on_disk;
    rc = 0;
    if (read_whole(conf, &on_disk) != 0 || on_disk != std::string(conf_text, conf_len)) rc |= 1;
    if (read_whole(g_hm_paths.boot_reg, &on_disk) != 0 || on_disk != std::string(boot_text, boot_len)) rc |= 2;
  }
  if (fc) fclose(fc);
  if (fb) fclose(fb);
  free(conf_text);
  free(boot_text);
  return rc;
}

int split_key_value(const char* line, char* key, char* value) {
  const char* p = line;
  size_t k = 0;
  for (; *p && *p != '='; p++) {
    if (*p == ' ' || *p == '\t' || *p == '\n') continue;
    key[k++] = *p;
  }
  key[k] = '\0';
  value[0] = '\0';
  if (*p != '=') return 0;
  p++;
  while (*p == ' ' || *p == '\t' || *p == '\n') p++;
  size_t v = 0;
  for (; *p && *p != '\n'; p++) value[v++] = *p;
  value[v] = '\0';
  return 0;
}

void add_key_value_to_hmdev(struct hmdev* dev, const char* key, const char* value) {
  if (strcmp(key, "mode") == 0) {
    dev->mode = atoi(value);
  } else if (strcmp(key, "status") == 0) {
    dev->status = strtoull(value, nullptr, 16);
  } else if (strcmp(key, "is_ha") == 0) {
    dev->is_ha = atoi(value);
  }
}

void add_key_value_to_hmvol(struct hmvol* vol, const char* key, const char* value) {
  if (strcmp(key, "signature") == 0) {
    if (vol->id_type != HMVOL_ID_SIGNATURE) return;
    memset(&vol->vid, 0, sizeof(vol->vid));
    vol->vid.mbp_volumeid.signature = (uint32_t)strtoul(value, nullptr, 16);
    guid_to_string(&vol->vid.san_volume_id.vol_guid, vol->guid, sizeof(vol->guid));
    HM_LOG(LOG_DEBUG, "vol uuid: %s signature: %x", vol->guid, vol->vid.mbp_volumeid.signature);
  } else if (strcmp(key, "guid") == 0) {
    if (vol->id_type != HMVOL_ID_GUID) return;
    hm_strlcpy(vol->guid, value, sizeof(vol->guid));
  } else if (strcmp(key, "name") == 0) {
    hm_strlcpy(vol->name, value, sizeof(vol->name));
  } else if (strcmp(key, "id_type") == 0) {
    vol->id_type = atoi(value);
  } else if (strcmp(key, "major") == 0) {
    vol->major = atoi(value);
  } else if (strcmp(key, "active") == 0) {
    vol->active = atoi(value);
  } else if (strcmp(key, "is_disk") == 0) {
    vol->is_disk = atoi(value);
  } else if (strcmp(key, "size") == 0) {
    vol->size = strtoull(value, nullptr, 10);
  } else if (strcmp(key, "lock") == 0) {
    vol->lock = atoi(value) != 0 ? 2 : 0;
  }
}

namespace {

const char kHmdevPattern[] = "^[' '|'\t']*hmdev[' '|'\t']*{";
const char kHmvolPattern[] = "^[' '|'\t']*hmvol[' '|'\t']*{";

// Lines of a text file, each of at most 1023 characters with its line end;
// the rest of a longer line is dropped so that it cannot pass for a line of
// its own.  A carriage return before the line end (or the end of the file)
// ends the line as a line feed does, so a file saved with CR LF line ends
// reads as the same file with LF.
struct line_reader {
  FILE* f;
  int err = 0;       // errno of a failed read: the rest of the file is unknown
  int no = 0;        // number of the current line
  bool garbled = false;  // the line holds a byte no text line holds
  char text[1024];

  explicit line_reader(FILE* file) : f(file) {}

  // false at the end of the file or when a read failed (err says which).
  bool next() {
    size_t n = 0;
    bool any = false, cr = false;
    garbled = false;
    int c;
    while ((c = getc(f)) != EOF) {
      any = true;
      if (cr && c != '\n') garbled = true;  // a CR inside a line
      cr = c == '\r';
      if (cr) continue;
      if (c == '\n') {
        text[n++] = '\n';
        break;
      }
      // NUL or a control character: what a damaged sector leaves, never
      // what an editor writes.
      if ((c < 0x20 && c != '\t') || c == 0x7f) garbled = true;
      if (n < sizeof(text) - 2) text[n++] = static_cast<char>(c);
    }
    text[n] = '\0';
    if (c == EOF && ferror(f)) {
      err = errno ? errno : EIO;
      return false;
    }
    if (any) no++;
    return any;
  }
};

int blank(const char* line) {
  for (; *line; line++)
    if (*line != ' ' && *line != '\t' && *line != '\n') return 0;
  return 1;
}

// A value without its trailing blanks.
std::string without_blanks(const std::string& v) {
  size_t end = v.find_last_not_of(" \t\n");
  return end == std::string::npos ? std::string() : v.substr(0, end + 1);
}

int hex_digits(const char* s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!isxdigit(static_cast<unsigned char>(s[i]))) return 0;
  return 1;
}

// A disk signature: 1 to 8 hexadecimal digits, "0x" before them allowed.
int signature_text(const std::string& v) {
  size_t from = (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) ? 2 : 0;
  size_t n = v.size() - from;
  return n >= 1 && n <= 8 && hex_digits(v.data() + from, n);
}

// A GUID text of 36 characters: 8-4-4-4-12 hexadecimal digits.
int guid_text(const std::string& v) {
  if (v.size() != HM_GUID_TEXT_LEN) return 0;
  for (size_t i = 0; i < v.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? v[i] != '-' : !isxdigit(static_cast<unsigned char>(v[i]))) return 0;
  }
  return 1;
}

// A number as the writer writes it: decimal digits (a "-" before them for
// the int keys), the status in hexadecimal with "0x" before it allowed, each
// within its field.  0 for a key that holds no number (a text or unknown).
// A value that is no number would be taken as 0, or as its first digits,
// and written back so: a stopped protection would run again.
enum { NUMBER_NONE, NUMBER_OK, NUMBER_BAD };

int number_text(const char* key, const std::string& v) {
  static const char* const kInts[] = {"mode", "is_ha", "id_type", "major", "active", "is_disk", "lock"};
  errno = 0;
  char* end = nullptr;
  if (strcmp(key, "status") == 0) {
    size_t from = (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) ? 2 : 0;
    size_t n = v.size() - from;
    return n >= 1 && n <= 16 && hex_digits(v.data() + from, n) ? NUMBER_OK : NUMBER_BAD;
  }
  if (strcmp(key, "size") == 0) {
    if (v.empty() || !isdigit(static_cast<unsigned char>(v[0]))) return NUMBER_BAD;
    strtoull(v.c_str(), &end, 10);
    return *end == '\0' && errno == 0 ? NUMBER_OK : NUMBER_BAD;
  }
  for (const char* k : kInts) {
    if (strcmp(key, k) != 0) continue;
    size_t from = !v.empty() && v[0] == '-' ? 1 : 0;
    if (v.size() == from || !isdigit(static_cast<unsigned char>(v[from]))) return NUMBER_BAD;
    long n = strtol(v.c_str(), &end, 10);
    return *end == '\0' && errno == 0 && n >= INT_MIN && n <= INT_MAX ? NUMBER_OK : NUMBER_BAD;
  }
  return NUMBER_NONE;
}

// A volume's identity line as the file gives it.  It is taken when the
// volume's block closes, by the id_type the block ends with, so the order
// of its keys does not matter.
struct identity_line {
  std::string value;
  int line = 0;
};

// The blocks being read.  A block is taken only when it closes with exactly
// one primary and one mirror, each with a usable identity, and holds no
// damaged line: the rest of the daemon relies on both volumes, and a value
// that cannot be added is never taken, so never written back.  Lines the
// format skips (comments, blank lines, keys outside a block, other lines
// inside one) are skipped.  What cannot be read is said at the error level
// with the file and its lines, and leaves the file not read whole.
struct block_reader {
  const char* path = "";
  std::vector<struct hmdev*> taken;  // listed once the whole file was read
  struct hmdev* dev = nullptr;
  struct hmvol* vol = nullptr;
  identity_line signature, guid;
  int bad = 0;
  int first = 0, vol_first = 0;      // lines of the block's and the volume's start
  int stray_from = 0, stray_to = 0;  // lines outside any block
  int stray_damage = 0;              // ... among them one of a lost block, or damaged
  int damaged = 0;

  // A stretch of lines outside the blocks is only skipped, unless it shows
  // a block whose first line was lost (a volume block outside any) or
  // damaged bytes.
  void stray(int line, int damage) {
    if (!stray_from) stray_from = line;
    stray_to = line;
    stray_damage |= damage;
  }
  void end_stray() {
    if (stray_damage) {
      HM_LOG(LOG_ERR, "%s: lines %d to %d are no part of an hmdev block, skipped", path, stray_from,
             stray_to);
      damaged = 1;
    }
    stray_from = stray_to = stray_damage = 0;
  }

  void garbled(int line) {
    if (!dev) return stray(line, 1);
    if (!bad) HM_LOG(LOG_ERR, "%s: line %d is damaged", path, line);
    bad = 1;
  }

  // Whether the number a key line holds can be taken; a key that holds
  // none passes.
  bool usable(const char* k, const char* value, int line) {
    std::string v = without_blanks(value);
    if (number_text(k, v) != NUMBER_BAD) return true;
    HM_LOG(LOG_ERR, "%s: line %d: %s \"%s\" is no number", path, line, k, v.c_str());
    bad = 1;
    return false;
  }

  void dev_key(const char* k, const char* value, int line) {
    if (usable(k, value, line)) add_key_value_to_hmdev(dev, k, value);
  }

  void key(const char* k, const char* value, int line) {
    if (strcmp(k, "signature") == 0) {
      signature = {value, line};
    } else if (strcmp(k, "guid") == 0) {
      guid = {value, line};
    } else if (usable(k, value, line)) {
      add_key_value_to_hmvol(vol, k, value);
    }
  }

  void take_identity(int last) {
    int sig = vol->id_type == HMVOL_ID_SIGNATURE;
    if (!sig && vol->id_type != HMVOL_ID_GUID) {
      HM_LOG(LOG_ERR, "%s: hmvol block of lines %d to %d has id_type %d, neither 1 nor 2", path,
             vol_first, last, vol->id_type);
      bad = 1;
      return;
    }
    const char* k = sig ? "signature" : "guid";
    const identity_line& id = sig ? signature : guid;
    std::string v = without_blanks(id.value);
    if (!id.line) {
      HM_LOG(LOG_ERR, "%s: hmvol block of lines %d to %d has no %s", path, vol_first, last, k);
      bad = 1;
    } else if (!(sig ? signature_text(v) : guid_text(v))) {
      HM_LOG(LOG_ERR, "%s: line %d: %s \"%s\" is no %s", path, id.line, k, v.c_str(),
             sig ? "disk signature" : "GUID text of 36 characters");
      bad = 1;
    } else {
      add_key_value_to_hmvol(vol, k, v.c_str());
    }
  }

  void close_vol(int last) {
    if (!vol) return;
    HM_LOG(LOG_DEBUG, "%s major: %d\n", "init_hmdev_info", vol->major);
    take_identity(last);
    signature = guid = identity_line();
    struct hmvol** slot = vol->major == HMVOL_PRIMARY ? &dev->primary : &dev->mirror;
    if (*slot) {
      HM_LOG(LOG_ERR, "hmdev block holds two volumes of role %d", vol->major);
      bad = 1;
      free(vol);
    } else {
      *slot = vol;
      if (vol->major == HMVOL_PRIMARY) {
        memcpy(dev->uuid, vol->guid, sizeof(dev->uuid));
        HM_LOG(LOG_DEBUG, "hmdev uuid: %s", dev->uuid);
      }
    }
    vol = nullptr;
  }

  void close_dev(int last) {
    if (!dev) return;
    close_vol(last);
    if (bad || !dev->primary || !dev->mirror) {
      HM_LOG(LOG_ERR, "%s: hmdev block %s of lines %d to %d lacks a volume or is damaged, skipped",
             path, dev->uuid[0] ? dev->uuid : "(unknown)", first, last);
      damaged = 1;
      hmdev_destroy(dev);
    } else {
      dev->nr_vol = 2;
      taken.push_back(dev);
    }
    dev = nullptr;
    bad = 0;
  }

  // Reading ended early: nothing read is taken, and nothing is left open.
  void drop_all() {
    if (vol) free(vol);
    vol = nullptr;
    if (dev) hmdev_destroy(dev);
    dev = nullptr;
    for (struct hmdev* d : taken) hmdev_destroy(d);
    taken.clear();
  }
};

}  // namespace

// The file read at start-up was not read whole: said once, with why.
static char not_whole_why[256];

static void note_not_whole(const char* why) {
  pthread_mutex_lock(&hmdev_registry.conf_lock);
  if (!hmdev_registry.conf_not_whole) {
    hmdev_registry.conf_not_whole = 1;
    hm_strlcpy(not_whole_why, why, sizeof(not_whole_why));
  }
  pthread_mutex_unlock(&hmdev_registry.conf_lock);
}

int hm_conf_read_whole(void) {
  pthread_mutex_lock(&hmdev_registry.conf_lock);
  int whole = !hmdev_registry.conf_not_whole;
  pthread_mutex_unlock(&hmdev_registry.conf_lock);
  return whole;
}

static void not_whole_text(char* out, size_t size) {
  char conf[512], why[sizeof(not_whole_why)];
  conf_path(conf, sizeof(conf), "hmdev.conf");
  pthread_mutex_lock(&hmdev_registry.conf_lock);
  memcpy(why, not_whole_why, sizeof(why));
  pthread_mutex_unlock(&hmdev_registry.conf_lock);
  snprintf(out, size, "%s was not read whole at start-up (%s)", conf, why);
}

int hm_conf_not_whole_text(char* out, size_t size) {
  if (size) out[0] = '\0';
  if (hm_conf_read_whole()) return 0;
  not_whole_text(out, size);
  return 1;
}

void hm_conf_save_failure(int rc, char* out, size_t size) {
  if (rc == HM_CONF_NOT_WHOLE) {
    char what[1024];
    not_whole_text(what, sizeof(what));
    snprintf(out, size, "%s; nothing is saved until zelmird starts with a file it reads whole", what);
  } else {
    snprintf(out, size, "%s; saving is tried again on every status pass", strerror(-rc));
  }
}

int init_hmdev_info(void) {
  regex_t re_dev, re_vol;
  int err = regcomp(&re_dev, kHmdevPattern, 0);
  if (err != 0) {
    char text[256];
    regerror(err, &re_dev, text, sizeof(text));
    HM_LOG(LOG_ERR, "%s: pattern: %s\n", text, kHmdevPattern);
    return -err;
  }
  err = regcomp(&re_vol, kHmvolPattern, 0);
  if (err != 0) {
    regfree(&re_dev);
    return err;
  }
  char path[512];
  conf_path(path, sizeof(path), "hmdev.conf");
  int rc = 0;
  FILE* f = fopen(path, "re");
  if (!f) {
    rc = -errno;
    // A file that is not there holds no protection; one that is there but
    // cannot be opened may hold any.
    if (rc != -ENOENT) {
      HM_LOG(LOG_ERR, "%s could not be opened: %s", path, strerror(-rc));
      char why[256];
      snprintf(why, sizeof(why), "it could not be opened: %s", strerror(-rc));
      note_not_whole(why);
    }
  } else {
    char key[1024], value[1024];
    line_reader lr(f);
    block_reader br;
    br.path = path;
    const char* ended = nullptr;  // why reading ended before the end of the file
    while (!ended && lr.next()) {
      const char* line = lr.text;
      int no = lr.no;
      if (lr.garbled) {
        br.garbled(no);
        continue;
      }
      if (blank(line)) continue;
      int has_eq = strchr(line, '=') != nullptr;
      if (!br.dev) {
        // A key outside a block is split and ignored; other lines that
        // start no block are skipped.
        int m = has_eq ? REG_NOMATCH : regexec(&re_dev, line, 0, nullptr, 0);
        if (m == REG_NOMATCH) {
          br.stray(no, !has_eq && regexec(&re_vol, line, 0, nullptr, 0) == 0);
          continue;
        }
        if (m != 0) {
          ended = "a line could not be matched";
          break;
        }
        br.end_stray();
        br.dev = static_cast<struct hmdev*>(malloc(sizeof(struct hmdev)));
        if (!br.dev) {
          rc = -errno;
          ended = "no memory";
          break;
        }
        hmdev_init(br.dev);
        br.first = no;
      } else if (!br.vol) {
        if (has_eq) {
          split_key_value(line, key, value);
          br.dev_key(key, value, no);
        } else if (strchr(line, '}')) {
          br.close_dev(no);
        } else {
          int m = regexec(&re_vol, line, 0, nullptr, 0);
          if (m == REG_NOMATCH) continue;  // skipped
          if (m != 0) {
            ended = "a line could not be matched";
            break;
          }
          br.vol = static_cast<struct hmvol*>(malloc(sizeof(struct hmvol)));
          if (!br.vol) {
            rc = -errno;
            ended = "no memory";
            break;
          }
          hmvol_init(br.vol);
          br.vol->hmdev = br.dev;
          br.vol_first = no;
        }
      } else if (has_eq) {
        split_key_value(line, key, value);
        br.key(key, value, no);
      } else if (strchr(line, '}')) {
        br.close_vol(no);
      }  // other lines inside a volume block are skipped
    }
    char why[256] = "";
    if (lr.err) {
      rc = -lr.err;
      HM_LOG(LOG_ERR, "%s could not be read: %s", path, strerror(lr.err));
      snprintf(why, sizeof(why), "it could not be read: %s", strerror(lr.err));
    } else if (ended) {
      HM_LOG(LOG_ERR, "%s: reading ended at line %d: %s", path, lr.no, ended);
      snprintf(why, sizeof(why), "reading ended at line %d: %s", lr.no, ended);
    }
    fclose(f);
    if (why[0]) {
      // Part of a file is not the file: the registry starts empty.
      br.drop_all();
      note_not_whole(why);
    } else {
      br.close_dev(lr.no);
      br.end_stray();
      for (struct hmdev* d : br.taken) hmdev_list_add(d);
      if (br.damaged) note_not_whole("parts of it are damaged, see the lines said before");
    }
  }
  regfree(&re_dev);
  regfree(&re_vol);
  HM_LOG(LOG_DEBUG, "EXIT");
  return rc;
}

void get_conf_value(const char* key, char* result, size_t size) {
  FILE* f = fopen(g_hm_paths.option_file, "re");
  if (!f) return;
  std::string before(result, strnlen(result, size));
  line_reader lr(f);
  while (lr.next()) {
    const char* at = strstr(lr.text, key);
    if (at) hm_strlcpy(result, at, size);
  }
  fclose(f);
  // The last line holding the key may be in the part not read.
  if (lr.err) {
    HM_LOG(LOG_ERR, "%s could not be read: %s; %s is left as it was", g_hm_paths.option_file,
           strerror(lr.err), key);
    hm_strlcpy(result, before.c_str(), size);
  }
}

void auto_del_faulty_mirror_disk(void) {
  get_conf_value("auto_del_faulty_mirror_disk", g_auto_del_faulty_mirror_disk,
                 sizeof(g_auto_del_faulty_mirror_disk));
}
