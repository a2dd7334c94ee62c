#include "hm_startup.h"

#include <dirent.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "hm_bitmap.h"
#include "hm_bitmap_trust.h"
#include "hm_conf.h"
#include "hm_nl_client.h"
#include "hm_owed.h"
#include "hm_registry.h"
#include "hm_sys.h"
#include "mirapi/log.h"

static void print_vol(const char* role, const struct hmvol* v) {
  printf("%s", role);
  printf("\tdev:\t\t\t%s\n", v->name);
  printf("\tid_type:\t\t%u\n", (unsigned)v->id_type);
  printf("\tsignature:\t%x\n", v->vid.mbp_volumeid.signature);
  printf("\tuuid:\t\t\t%s\n", v->guid);
  printf("\tmajor:\t\t%u\n", (unsigned)v->major);
  printf("\tactive:\t\t%d\n", v->active);
  printf("\tsize:\t\t\t%" PRIu64 "\n", v->size);
}

static void print_registry(void) {
  struct list_head* pos;
  list_for_each(pos, &hmdev_registry.hmdev_list) {
    struct hmdev* d = list_entry(pos, struct hmdev, list);
    print_vol("primary: ", d->primary);
    print_vol("mirror: ", d->mirror);
  }
  fflush(stdout);
}

// What the module said of a protection at start-up, asked only when one of
// its volumes' own disk does not answer.
struct held_answer {
  int asked;
  int held;  // hm_nl_held_status: 1 or 2 held, 0 not, -1 no answer
  hm_nl_status_t st;
};

// A volume whose own disk does not answer is not judged.  Nothing tells yet
// whether the file's path is still its disk, so the module is asked: a
// member it runs keeps its disk open whatever path a record gives, so the
// volume stays as the file has it, and the Add that follows leaves the
// member running (a name marked missing there would have the first status
// pass take the member out).  A member the module does not run has nothing
// to keep: it is looked for as any volume is (a disk that does not answer
// carries nothing), and the Add leaves it closed rather than have the module
// open a path that cannot be told to be its disk.
static void check_volume(struct hmdev* d, struct hmvol* v, struct held_answer* a) {
  v->active = 0;
  if (!update_hm_volume(v, 1)) return;
  if (!a->asked) {
    a->held = hm_nl_held_status(d, &a->st);
    a->asked = 1;
  }
  const hm_nl_vol_status_t* m = v == d->primary ? &a->st.primary : &a->st.mirror;
  if (a->held > 0 && hm_test_bit(m->status, In_Sync)) {
    HM_LOG(LOG_ERR, "volume %s: the module runs it on %s: kept as it is until its disk answers", v->guid,
           v->name);
    v->active = 1;
    v->state = HMVOL_UP;
  } else if (a->held < 0) {
    // Nothing is known of it either way: it is left as the file has it,
    // not active, for the status pass to judge once the module answers.
    HM_LOG(LOG_ERR, "volume %s: whether the module runs it is not known: left as it is", v->guid);
  } else {
    update_hm_volume(v, 0);
  }
}

void hmdevs_check(void) {
  HM_LOG(LOG_DEBUG, "in");
  struct list_head* pos;
  // One walk of the disks finds every volume, not one walk each.
  struct hm_disk_snapshot* disks = hm_disk_snapshot_begin();
  // Alone before any other thread exists: no lock needed for the walk.
  list_for_each(pos, &hmdev_registry.hmdev_list) {
    struct hmdev* d = list_entry(pos, struct hmdev, list);
    struct held_answer module = {0, 0, {}};
    check_volume(d, d->primary, &module);
    HM_LOG(LOG_DEBUG, "p_active: %d\n", d->primary->active);
    check_volume(d, d->mirror, &module);
    HM_LOG(LOG_DEBUG, "m_active: %d\n", d->mirror->active);
    d->sector_max = (d->primary->size + 511) >> 9;
    d->nr_vol = (d->primary->active == 1) + (d->mirror->active == 1);
  }
  hm_disk_snapshot_end(disks);
}

// A protection in the files that the loaded module answers it does not hold
// was not mirrored while it was out (a Stop that landed late, a registry the
// module did not read at load): writes reached its primary alone and its
// bitmap never saw them.  Its bitmap file is made anew and a whole copy is
// owed, so it is not added back as in sync.  One the module holds has its
// bitmap file weighed against the records (hm_bitmap_trust.h).  Alone
// before any other thread.
static void dropped_owe_copy(void) {
  struct list_head* pos;
  list_for_each(pos, &hmdev_registry.hmdev_list) {
    struct hmdev* d = list_entry(pos, struct hmdev, list);
    if (d->primary->active == 0 || hmdev_stopped(d)) continue;
    hm_nl_status_t st;
    int held = hm_nl_held_status(d, &st);
    if (held > 0) hm_bitmap_trust_check(d, held, &st);
    if (held != 0) continue;
    HM_LOG(LOG_ERR, "hmdev %s is in the files but the module no longer holds it: its bitmap file is made "
           "anew, and it is added again and copied whole", d->uuid);
    int rc = hmdev_bitmap_init(d);
    if (rc != 0) HM_LOG(LOG_ERR, "hmdev %s: bitmap file cannot be made again: %d", d->uuid, rc);
    __atomic_store_n(&d->copy_owed, 1, __ATOMIC_RELAXED);
  }
}

void add_hmdevs_to_kernel(void) {
  pthread_mutex_lock(&hmdev_registry.list_lock);
  struct list_head* pos;
  list_for_each(pos, &hmdev_registry.hmdev_list) {
    struct hmdev* d = list_entry(pos, struct hmdev, list);
    if (d->primary->active == 0) {
      syslog(LOG_ERR, "dev: %s lost, not protected\n", d->primary->name);
    } else if (hmdev_stopped(d)) {
      HM_LOG(LOG_INFO, "hmdev %s  has stopped\n", d->primary->name);
    } else {
      hm_nl_set_protect(d);
    }
  }
  pthread_mutex_unlock(&hmdev_registry.list_lock);
}

namespace {

struct held_key {
  std::string guid, path;
};

int known_key(const std::string& guid) {
  struct list_head* pos;
  list_for_each(pos, &hmdev_registry.hmdev_list) {
    struct hmdev* d = list_entry(pos, struct hmdev, list);
    if (guid == d->uuid) return 1;
  }
  return 0;
}

void add_key(std::vector<held_key>* keys, const std::string& guid, const std::string& path) {
  if (guid.empty() || guid.size() >= HM_NAME_LEN || known_key(guid)) return;
  for (const held_key& k : *keys)
    if (k.guid == guid) return;
  keys->push_back({guid, path});
}

// The protections the module may hold: each record of the boot registry it
// read when it was loaded, and each bitmap file (every protection added
// since has one).  A source that cannot be read whole names protections
// beyond what was read: it is said at the error level, since what the
// module holds of those is then left unchecked, and nothing is guessed.
void candidate_keys(std::vector<held_key>* keys) {
  FILE* f = fopen(g_hm_paths.boot_reg, "re");
  if (!f && errno != ENOENT) {
    HM_LOG(LOG_ERR, "%s could not be opened: %s; a protection the module holds that only it names is "
           "not checked", g_hm_paths.boot_reg, strerror(errno));
  }
  if (f) {
    char line[1024];
    for (;;) {
      errno = 0;
      if (!fgets(line, sizeof(line), f)) break;
      const char* open_id = strstr(line, "volume_id_{");
      const char* blank = strchr(line, ' ');
      if (!open_id || !blank || blank > open_id) continue;
      const char* guid = open_id + strlen("volume_id_{");
      const char* close_id = strchr(guid, '}');
      if (!close_id) continue;
      add_key(keys, std::string(guid, close_id - guid), std::string(line, blank - line));
    }
    if (ferror(f)) {
      HM_LOG(LOG_ERR, "%s could not be read whole: %s; a protection the module holds that only the rest "
             "of it names is not checked", g_hm_paths.boot_reg, strerror(errno ? errno : EIO));
    }
    fclose(f);
  }
  DIR* dir = opendir(g_hm_paths.bitmap_dir);
  if (!dir && errno != ENOENT) {
    HM_LOG(LOG_ERR, "%s could not be opened: %s; a protection the module holds that only a bitmap file "
           "there names is not checked", g_hm_paths.bitmap_dir, strerror(errno));
  }
  if (dir) {
    struct dirent* e;
    for (;;) {
      errno = 0;
      if ((e = readdir(dir)) == nullptr) break;
      std::string name = e->d_name;
      const std::string head = "hm_", tail = ".bitmap";
      if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
          name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        continue;
      add_key(keys, name.substr(head.size(), name.size() - head.size() - tail.size()), "");
    }
    if (errno != 0) {
      HM_LOG(LOG_ERR, "%s could not be listed whole: %s; a protection the module holds that only a bitmap "
             "file there names is not checked", g_hm_paths.bitmap_dir, strerror(errno));
    }
    closedir(dir);
  }
}

}  // namespace

// What the module's status says of a protection, in words for a log line.
static const char* module_state(const struct hmdev* d) {
  if (!d->bitmap_status) return "not mirroring: the module holds no bitmap for it";
  if (!hm_test_bit(d->primary->kstatus, In_Sync)) return "not mirroring: its primary is not open";
  return "mirroring";
}

void stop_unknown_protections(void) {
  // A registry read from part of the file lacks protections the file
  // names: their absence from it says nothing.
  int whole = hm_conf_read_whole();
  char conf[512];
  snprintf(conf, sizeof(conf), "%s/hmdev.conf", g_hm_paths.conf_dir);
  std::vector<held_key> keys;
  candidate_keys(&keys);
  for (const held_key& k : keys) {
    struct hmvol* v = static_cast<struct hmvol*>(calloc(1, sizeof(*v)));
    struct hmdev* d = static_cast<struct hmdev*>(malloc(sizeof(*d)));
    if (!v || !d) {
      free(v);
      free(d);
      HM_LOG(LOG_ERR, "no memory to ask the module about protection %s", k.guid.c_str());
      continue;
    }
    hmdev_init(d);
    hm_strlcpy(v->guid, k.guid.c_str(), sizeof(v->guid));
    hm_strlcpy(v->name, k.path.c_str(), sizeof(v->name));
    v->major = HMVOL_PRIMARY;
    v->id_type = HMVOL_ID_SIGNATURE;
    v->hmdev = d;
    d->primary = v;
    d->nr_vol = 1;
    hm_strlcpy(d->uuid, k.guid.c_str(), sizeof(d->uuid));
    if (hm_nl_get_status(d) == 0) {
      if (!whole) {
        HM_LOG(LOG_ERR, "protection %s is held by the module, %s; %s was not read whole, so it is "
               "left as it is", k.guid.c_str(), module_state(d), conf);
      } else {
        // Added by a daemon that died before saving it, or removed by one
        // that died before telling the module: either way no one asked for
        // it to stay, and no one else would ever stop it.
        HM_LOG(LOG_ERR, "protection %s is held by the module but by no protection of %s: stopped",
               k.guid.c_str(), conf);
        hm_nl_send_stop_protect(d);
        hm_nl_send_del_protect(d);
      }
    }
    hmdev_destroy(d);
  }
}

void init_client_conf(void) {
  hmdev_registry_init();
  init_hmdev_info();
  HM_LOG(LOG_DEBUG, "READ CONFIG FILE FINISHED");
  print_registry();
  hmdevs_check();
  HM_LOG(LOG_DEBUG, "CHECK HMDEVS FINISHED");
  stop_unknown_protections();
  // A daemon that died between its two renames left files that disagree:
  // both are written again from what was read, whatever changed.  A boot
  // image run the interrupted rewrite asked for was noted on disk and is
  // made below.  A file not read whole is left as it is, and so is the boot
  // registry.
  int whole = hm_conf_read_whole();
  if (!whole) {
    HM_LOG(LOG_ERR, "%s/hmdev.conf was not read whole: it and %s are left as they are, nothing the "
           "module holds is stopped, and no change is saved until zelmird starts with a file it "
           "reads whole", g_hm_paths.conf_dir, g_hm_paths.boot_reg);
  }
  int differ = whole ? hm_conf_files_differ() : 0;
  if (differ > 0) {
    HM_LOG(LOG_INFO, "the configuration files disagree with what was read: written again");
    hm_set_conf_dirty(0);
  }
  write_hmdevs_to_conf();
  hm_boot_script_owed_run();
  hm_owed_copy_load();
  dropped_owe_copy();
  add_hmdevs_to_kernel();
  HM_LOG(LOG_DEBUG, "ADD HMDEVS TO KERNEL FINISHED");
}

void daemon_init(void) {
  hm_nl_client_init();
  init_client_conf();
  auto_del_faulty_mirror_disk();
  hm_nl_guard_all_at_start();
}
