#include "hm_disk_view.h"

#include <pthread.h>
#include <string.h>

#include <map>
#include <set>
#include <string_view>

#include "hm_registry.h"
#include "hm_sys.h"
#include "host/host.h"
#include "mirapi/disk_id.h"
#include "mirapi/scsi.h"

namespace {

// Older than this, the view is walked again whatever the listing says: the
// status pass (every 10 s) that would have walked it did not.
const int64_t kViewLimitMs = 30000;

struct entry {
  std::string path;
  std::string text;
  uint64_t stamp;  // when text was read
};

struct view {
  bool valid = false;
  std::string listing;  // the block class's, taken before the walk
  uint64_t stamp = 0;   // the walk's
  int64_t walked_ms = 0;
  std::vector<entry> disks;  // in walk order
};

// What a device answered that lasts while it exists, by path: -1 and an
// empty GUID where it was not asked (or could not answer).
struct device_facts {
  int lun = -1;
  std::string guid;
};

// The facts of the devices the block class listed as listing: a device that
// came, went or was made anew since changes the listing, and every fact is
// asked again (a new device may reuse a name, and on older kernels the
// number of its sysfs entry).
struct facts_table {
  bool valid = false;
  std::string listing;
  std::map<std::string, device_facts> by_path;
};

// The view, the facts and the stamps, under g_view_lock; no disk is read
// under it.
pthread_mutex_t g_view_lock = PTHREAD_MUTEX_INITIALIZER;
view g_view;
facts_table g_facts;
uint64_t g_stamp = 0;

// The facts kept of path under listing, if any.
device_facts facts_of(const char* path, const std::string* listing) {
  device_facts f;
  if (!listing) return f;
  pthread_mutex_lock(&g_view_lock);
  if (g_facts.valid && g_facts.listing == *listing) {
    auto it = g_facts.by_path.find(path);
    if (it != g_facts.by_path.end()) f = it->second;
  }
  pthread_mutex_unlock(&g_view_lock);
  return f;
}

// Keeps what path answered after listing was taken; facts of another
// listing are dropped (they may be a replaced device's).
void facts_keep(const char* path, const std::string* listing, int lun, const char* guid) {
  if (!listing) return;
  pthread_mutex_lock(&g_view_lock);
  if (!g_facts.valid || g_facts.listing != *listing) {
    g_facts.by_path.clear();
    g_facts.listing = *listing;
    g_facts.valid = true;
  }
  device_facts& f = g_facts.by_path[path];
  if (lun >= 0) f.lun = lun;
  if (guid) f.guid = guid;
  pthread_mutex_unlock(&g_view_lock);
}

// The disks this thread found not answering since its request began.
thread_local std::set<std::string> t_unanswered;

// rc of a routine that read path; a disk that did not answer is noted.
int noted(int rc, const char* path) {
  if (rc == HM_DISK_NOT_ANSWERING) t_unanswered.insert(path);
  return rc;
}

std::string read_identity(const char* path) {
  char text[HM_NAME_LEN] = {0};
  if (strlen(path) > HM_DEV_PATH_MAX || noted(g_disk_ops.guid_by_name(path, text), path) != 0) text[0] = '\0';
  return text;
}

int walk_visit(const char* path, void* arg) {
  static_cast<std::vector<hm_disk_seen>*>(arg)->push_back({path, read_identity(path)});
  return 0;
}

// What a check asks of the disks: whether path is one of them (and its
// identity as read), and which others carry guid (in walk order).
struct question {
  const char* path;
  const char* guid;
  int whole;
  std::vector<std::string> carriers;
  std::string path_text;
};

void answer(const std::vector<entry>& disks, question* q) {
  // Measured once: each disk of the host then costs a length compare.
  const std::string_view path(q->path), guid(q->guid ? q->guid : "");
  for (const entry& e : disks) {
    if (e.path == path) {
      q->whole = 1;
      q->path_text = e.text;
    } else if (q->guid && e.text == guid)
      q->carriers.push_back(e.path);
  }
}

// Answers q from a current view, walking the disks first when the view
// cannot be used: 0, or -1 when they cannot be walked whole.  A request
// that has just read the listing hands it in as known: read again, it
// costs a look at every device of the host for nothing.
int ask_current(question* q, std::string* listing_out = nullptr, const std::string* known = nullptr) {
  std::string listing;
  int listed = 0;
  if (known)
    listing = *known;
  else
    listed = g_disk_ops.block_listing(&listing);
  if (listing_out && listed == 0) *listing_out = listing;
  pthread_mutex_lock(&g_view_lock);
  bool usable = listed == 0 && g_view.valid && g_view.listing == listing &&
                hl_monotonic_ms() - g_view.walked_ms < kViewLimitMs;
  if (usable) answer(g_view.disks, q);
  pthread_mutex_unlock(&g_view_lock);
  if (usable) return 0;

  uint64_t stamp = hm_disk_view_stamp();
  std::vector<hm_disk_seen> seen;
  unsigned shortages = hm_fd_shortage_count();
  if (g_disk_ops.for_each_disk(walk_visit, &seen) != 0) return -1;
  // A disk that could not be opened for want of a descriptor was not read:
  // the walk says nothing about it.
  if (hm_fd_shortage_count() != shortages || hm_fd_short()) return -1;
  if (listed == 0) hm_disk_view_publish(listing, stamp, seen);
  std::vector<entry> disks;
  for (const hm_disk_seen& d : seen) disks.push_back({d.path, d.text, stamp});
  answer(disks, q);
  return 0;
}

std::string identity_for(const std::string& path, const std::string* listing, const char* guid);

// Reads path's identity as identity_for does, and keeps it; a disk that did
// not answer keeps its last reading (nothing was read to replace it).
std::string reread_for(const std::string& path, const std::string* listing, const char* guid) {
  uint64_t stamp = hm_disk_view_stamp();
  bool before = t_unanswered.count(path) != 0;
  t_unanswered.erase(path);
  std::string text = identity_for(path, listing, guid);
  if (t_unanswered.count(path) == 0) hm_disk_view_keep(path.c_str(), text.c_str(), stamp);
  else if (before) t_unanswered.insert(path);
  return text;
}

// Whether q's path alone carries q's identity now: the carriers a view
// named are read afresh by read (a carrier signed anew drops out), and so is
// the path unless path_text is given.  1 alone; else 0, with the other
// carrier, if there is one, in other.
template <typename Read>
int alone_now(const question& q, char* other, Read read, const std::string* path_text = nullptr) {
  std::string text = path_text ? *path_text : read(q.path);
  for (const std::string& c : q.carriers) {
    if (read(c) == q.guid) {
      hm_strlcpy(other, c.c_str(), HM_NAME_LEN);
      return 0;
    }
  }
  return text == q.guid;
}

}  // namespace

uint64_t hm_disk_view_stamp(void) {
  pthread_mutex_lock(&g_view_lock);
  uint64_t s = ++g_stamp;
  pthread_mutex_unlock(&g_view_lock);
  return s;
}

void hm_disk_view_publish(const std::string& listing, uint64_t stamp, const std::vector<hm_disk_seen>& disks) {
  pthread_mutex_lock(&g_view_lock);
  if (!g_view.valid || stamp >= g_view.stamp) {
    // Readings taken after the walk began are newer than its own.
    std::map<std::string, const entry*> newer;
    for (const entry& e : g_view.disks)
      if (e.stamp > stamp) newer[e.path] = &e;
    std::vector<entry> next;
    next.reserve(disks.size());
    for (const hm_disk_seen& d : disks) {
      auto it = newer.find(d.path);
      next.push_back(it != newer.end() ? *it->second : entry{d.path, d.text, stamp});
    }
    g_view.disks.swap(next);
    g_view.valid = true;
    g_view.listing = listing;
    g_view.stamp = stamp;
    g_view.walked_ms = hl_monotonic_ms();
  }
  pthread_mutex_unlock(&g_view_lock);
}

void hm_disk_view_keep(const char* path, const char* text, uint64_t stamp) {
  pthread_mutex_lock(&g_view_lock);
  for (entry& e : g_view.disks) {
    if (e.path != path) continue;
    if (e.stamp < stamp) {
      e.text = text;
      e.stamp = stamp;
    }
    break;
  }
  pthread_mutex_unlock(&g_view_lock);
}

void hm_disk_view_unanswered_clear(void) { t_unanswered.clear(); }

int hm_disk_view_unanswered(const char* path) { return t_unanswered.count(path) != 0; }

void hm_disk_view_reset(void) {
  pthread_mutex_lock(&g_view_lock);
  g_view = view();
  g_facts = facts_table();
  pthread_mutex_unlock(&g_view_lock);
}

int hm_disk_view_whole(const char* path, std::string* listing) {
  question q = {path, nullptr, 0, {}, {}};
  if (listing) listing->clear();
  return ask_current(&q, listing) == 0 && q.whole;
}

int hm_disk_view_alone(const char* path, const char* guid, char* other, const std::string* listing,
                       std::string* named) {
  other[0] = '\0';
  if (named) named->clear();
  // An empty identity would match every disk that cannot be read.
  if (!guid || !guid[0]) return 0;
  question q = {path, guid, 0, {}, {}};
  if (ask_current(&q, nullptr, listing) != 0) return 0;
  std::string text = reread_for(path, listing, guid);
  if (named) *named = text;
  return alone_now(q, other, [&](const std::string& p) { return reread_for(p, listing, guid); }, &text);
}

int hm_disk_view_lun(const char* path, const std::string* listing) {
  device_facts f = facts_of(path, listing);
  if (f.lun >= 0) return f.lun;
  int lun = noted(g_disk_ops.is_zel_lun(path), path);
  // A failed INQUIRY says nothing lasting: it is asked again next time.
  if (lun >= 0) facts_keep(path, listing, lun, nullptr);
  return lun;
}

int hm_disk_view_lun_guid(const char* path, const std::string* listing, char* buf, size_t size) {
  device_facts f = facts_of(path, listing);
  if (!f.guid.empty() && f.guid.size() < size) {
    memcpy(buf, f.guid.c_str(), f.guid.size() + 1);
    return 0;
  }
  int rc = noted(g_disk_ops.scsi_guid(path, buf, size), path);
  if (rc == 0 && buf[0]) facts_keep(path, listing, -1, buf);
  return rc;
}

namespace {

// Answers q from the view when it is of listing and every disk in it was
// read after received: true then.
bool read_since(const std::string& listing, uint64_t received, question* q) {
  pthread_mutex_lock(&g_view_lock);
  bool fresh = g_view.valid && g_view.listing == listing;
  for (size_t i = 0; fresh && i < g_view.disks.size(); i++) fresh = g_view.disks[i].stamp > received;
  if (fresh) answer(g_view.disks, q);
  pthread_mutex_unlock(&g_view_lock);
  return fresh;
}

int collect_path(const char* path, void* arg) {
  static_cast<std::vector<std::string>*>(arg)->push_back(path);
  return 0;
}

// The identity a walk would read of a disk, for the question whether it
// carries guid (a signature's): a storage LUN's GUID, kept per device; any
// other disk's, also one whose INQUIRY failed, by its signature, read now.
// Only a disk whose reading matches is asked its path state, and carries
// nothing when that is down or does not answer: as the walk's identity
// read, which asks it first, a disk counts where a walk's would.  A path
// state that does not answer (its SCSI commands held while its reads go
// on) is noted as any other read, so a status by that path is answered as
// last read rather than refused as if the disk were another.
std::string identity_for(const std::string& path, const std::string* listing, const char* guid) {
  if (path.size() > HM_DEV_PATH_MAX) return "";
  char text[HM_NAME_LEN] = {0};
  if (hm_disk_view_lun(path.c_str(), listing) > 0) {
    if (hm_disk_view_lun_guid(path.c_str(), listing, text, sizeof(text)) != 0) text[0] = '\0';
  } else {
    uint32_t sig = 0;
    if (noted(g_disk_ops.signature(path.c_str(), &sig), path.c_str()) == 0 && sig != 0) signature_to_uuid(sig, text);
  }
  if (strcmp(text, guid) == 0) {
    int state = noted(g_disk_ops.check_path(path.c_str()), path.c_str());
    if (state == HM_PATH_DOWN || state == HM_DISK_NOT_ANSWERING) text[0] = '\0';
  }
  return text;
}

}  // namespace

int hm_disk_view_disks(hm_disk_set* set) {
  set->listed = g_disk_ops.block_listing(&set->listing) == 0;
  set->paths.clear();
  pthread_mutex_lock(&g_view_lock);
  bool usable = set->listed && g_view.valid && g_view.listing == set->listing;
  if (usable)
    for (const entry& e : g_view.disks) set->paths.push_back(e.path);
  pthread_mutex_unlock(&g_view_lock);
  if (usable) return 0;
  return g_disk_ops.for_each_disk(collect_path, &set->paths) == 0 ? 0 : -1;
}

int hm_disk_view_sole_carrier(const hm_disk_set& set, const char* path, const char* guid, uint64_t received,
                              char* other, std::string* named) {
  other[0] = '\0';
  named->clear();
  // An empty identity would match every disk that cannot be read.
  if (!guid || !guid[0]) return 0;
  const std::string* listing = set.listed ? &set.listing : nullptr;
  unsigned shortages = hm_fd_shortage_count();
  question q = {path, guid, 0, {}, {}};
  if (listing && read_since(*listing, received, &q)) {
    // Path too was read after the request was received.
    if (!q.whole) return 0;
    *named = q.path_text;
    int alone = alone_now(q, other, [&](const std::string& p) { return reread_for(p, listing, guid); }, named);
    return hm_fd_shortage_count() != shortages || hm_fd_short() ? -1 : alone;
  }
  uint64_t stamp = hm_disk_view_stamp();
  std::vector<hm_disk_seen> seen;
  seen.reserve(set.paths.size());
  for (const std::string& p : set.paths) {
    seen.push_back({p, identity_for(p, listing, guid)});
    if (p == path)
      *named = seen.back().text;
    else if (!other[0] && seen.back().text == guid)
      hm_strlcpy(other, p.c_str(), HM_NAME_LEN);
  }
  if (hm_fd_shortage_count() != shortages || hm_fd_short()) return -1;
  // Every disk was read just now: the view is as current as a walk's.
  if (listing) hm_disk_view_publish(set.listing, stamp, seen);
  return *named == guid && !other[0];
}
