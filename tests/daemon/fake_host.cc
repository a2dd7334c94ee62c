/*
 * Test fixture that replaces the daemon's disk, netlink, boot-script and logging hooks with
 * in-memory fakes driven by file-scope state. Host::SetUp points the global path table at a fresh
 * temp directory and installs the fake operation tables. Tests then fill `disks` and `block_names`
 * through add_disk and shape the fake Kernel's replies. transport records every request and can
 * block one command until released, or defer it as a late ticket that answer_late or lose_late
 * settle and late_poll reports. drain, script_count and wait_marks let a test wait for background
 * work before checking results, and TearDown restores the real netlink hooks.
 */
#include "fake_host.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <sstream>

#include "eventually.h"
#include "hm_conf.h"
#include "hm_disk_view.h"
#include "hm_nl_client.h"
#include "hm_settle.h"
#include "hm_registry.h"
#include "hm_sys.h"
#include "hm_unix.h"
#include "hm_unix_cmd.h"
#include "hm_workd.h"
#include "hm_workqueue.h"

namespace fake {

// Keyed by the full "/dev/<name>" path, while block_names keeps the bare names in the order they
// were added.
std::map<std::string, Disk> disks;
std::vector<std::string> block_names;
std::string listing;
// Set by SetUp and cleared by TearDown; transport and late_poll dereference it without a check, so
// they must only run inside a test.
Kernel* kernel;
std::vector<Mark> marks;
std::mutex marks_mu;
// Every o_mark call returns this; when mark_until is set, o_mark first waits up to 5s for it to
// become true.
int mark_result;
std::atomic<int> marks_begun;
std::function<bool()> mark_until;

std::vector<Mark> marks_made() {
  std::lock_guard<std::mutex> l(marks_mu);
  return marks;
}

// Polls every 10ms for up to 5s and returns false if fewer than n marks were recorded by then.
bool wait_marks(size_t n) {
  return testsupport::eventually([n] { return marks_made().size() >= n; }, std::chrono::seconds(5),
                                 std::chrono::milliseconds(10));
}

namespace {

// work must stay the first member so marker_step can cast the hm_work pointer back to its Marker;
// drain's static_assert enforces this.
struct Marker {
  struct hm_work work;  // first: the worker hands back its address
  struct hm_work_queue* wq;
  std::atomic<int> seen{0};  // 1: ran with nothing behind it, 2: with work behind it
};

// Runs on the worker thread and reads the queue under its lock, so an empty list means nothing was
// queued behind the marker.
void marker_step(struct hm_work* w) {
  Marker* m = reinterpret_cast<Marker*>(w);
  pthread_mutex_lock(&m->wq->lock);
  bool idle = list_empty(&m->wq->works);
  pthread_mutex_unlock(&m->wq->lock);
  m->seen = idle ? 1 : 2;
}

}  // namespace

// Each round queues a marker and waits for it; if other work sat behind it, that work may queue
// more, so another round starts. Returns true once a marker finds the queue empty, or false after
// 100 busy rounds or a marker that never ran.
bool drain(struct hm_work_queue* wq) {
  static_assert(offsetof(Marker, work) == 0, "the marker is found from its work");
  for (int round = 0; round < 100; round++) {
    Marker* m = new Marker;
    m->work.step = marker_step;
    m->wq = wq;
    queue_work(wq, &m->work);
    if (!testsupport::eventually([m] { return m->seen.load() != 0; })) return false;  // m stays queued
    bool idle = m->seen == 1;
    // Only freed after it has run, because the queue no longer references it.
    delete m;
    if (idle) return true;
  }
  return false;
}
std::vector<std::string> script_runs;
static std::mutex script_mu;

// script_count runs first so that a boot-script run still under way ends before the list is
// cleared; otherwise its entry could land after the clear.
void script_reset() {
  script_count();
  std::lock_guard<std::mutex> l(script_mu);
  script_runs.clear();
}

// A failed wait is only a non-fatal expectation, and the count is still returned.
size_t script_count() {
  // The script runs on a thread of its own after the rewrite that asks for it.
  EXPECT_EQ(hm_boot_script_wait(5000), 0) << "a run of the boot image script still under way";
  std::lock_guard<std::mutex> l(script_mu);
  return script_runs.size();
}

// Settles every pending ticket (state 0 becomes 1) with the same code, leaving answered and lost
// ones alone; the code is read as signed and forced negative, so 5 and 0xFFFFFFFB both give -5,
// and 0 stays 0.
void Kernel::answer_late(uint32_t retcode) {
  std::lock_guard<std::mutex> l(mu);
  int32_t code = (int32_t)retcode;
  for (auto& t : late) {
    if (t.second != 0) continue;
    t.second = 1;
    late_rc[t.first] = code == 0 ? 0 : code < 0 ? code : -code;
  }
}

// A lost ticket gets state -1, which late_poll reports without filling in a return code.
void Kernel::lose_late() {
  std::lock_guard<std::mutex> l(mu);
  for (auto& t : late)
    if (t.second == 0) t.second = -1;
}

int Kernel::waiting_late() {
  std::lock_guard<std::mutex> l(mu);
  int n = 0;
  for (auto& t : late) n += t.second == 0;
  return n;
}

// Commands are returned in the order transport received them.
std::vector<int> Kernel::commands() {
  std::lock_guard<std::mutex> l(mu);
  std::vector<int> v;
  for (auto& r : requests) v.push_back(r.cmd);
  return v;
}

int Kernel::count(int cmd) {
  std::lock_guard<std::mutex> l(mu);
  int n = 0;
  for (auto& r : requests) n += r.cmd == cmd;
  return n;
}

// Packs the fixed request followed by the primary path, mirror path and guid back to back, plus
// four zero bytes, with offsets counted from 36; for example, 8-byte paths put the primary at 36,
// the mirror at 44 and the guid at 52.
std::string protect_body(uint32_t sig, const std::string& p, const std::string& m, const std::string& g) {
  hm_un_protect_req_t rq{};
  rq.mode = 1;
  rq.primary.kind = HM_UN_DESC_SIGNATURE;
  rq.primary.id.signature = sig;
  rq.primary.path_off = 36;
  rq.primary.path_len = (uint16_t)p.size();
  rq.mirror.kind = HM_UN_DESC_GUID;
  rq.mirror.path_off = (uint16_t)(36 + p.size());
  rq.mirror.path_len = (uint16_t)m.size();
  rq.mirror.id.g.guid_off = (uint16_t)(36 + p.size() + m.size());
  rq.mirror.id.g.guid_len = (uint16_t)g.size();
  return std::string(reinterpret_cast<char*>(&rq), sizeof(rq)) + p + m + g + std::string(4, '\0');
}

// For example, 0x1a2b gives "00001a2b-0000-0000-0000-000000000000".
std::string sig_guid(uint32_t sig) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%08x-0000-0000-0000-000000000000", sig);
  return buf;
}

// Each side of the two-volume status carries exactly one bit, either In_Sync or Faulty.
hm_nl_status_t status_with(uint64_t status, bool p_in_sync, bool m_in_sync) {
  hm_nl_status_t st;
  memset(&st, 0, sizeof(st));
  st.mode = 1;
  st.nr_vol = 2;
  st.status = status;
  st.bitmap_status = 1;
  st.primary.status = p_in_sync ? (1u << In_Sync) : (1u << Faulty);
  st.mirror.status = m_in_sync ? (1u << In_Sync) : (1u << Faulty);
  return st;
}

namespace {

const Disk* find(const char* dev) {
  auto it = disks.find(dev);
  return it == disks.end() ? nullptr : &it->second;
}

// Either flag makes the SCSI-based queries report not answering; signature checks only
// not_answering.
bool scsi_held(const Disk* d) { return d && (d->not_answering || d->scsi_not_answering); }

// path_state 1 counts as a failure, just like an unknown disk or an empty guid; buf must hold 128
// bytes.
int guid_by_name(const char* dev, char* buf) {
  const Disk* d = find(dev);
  if (scsi_held(d)) return HM_DISK_NOT_ANSWERING;
  if (!d || d->path_state == 1 || d->guid.empty()) return -1;
  snprintf(buf, 128, "%s", d->guid.c_str());
  return 0;
}

int size_scsi(const char* dev, uint64_t* size) {
  const Disk* d = find(dev);
  if (scsi_held(d)) return HM_DISK_NOT_ANSWERING;
  if (!d || d->path_state == 1) return -1;
  *size = d->size;
  return 0;
}

// Ignores both not-answering flags and path_state, so a size is still available for a disk that is
// not answering.
int size_sysfs(const char* dev, uint64_t* size) {
  const Disk* d = find(dev);
  if (!d) return -1;
  *size = d->size;
  return 0;
}

int check_path(const char* dev) {
  const Disk* d = find(dev);
  if (scsi_held(d)) return HM_DISK_NOT_ANSWERING;
  // An unknown device reports path state 1.
  return d ? d->path_state : 1;
}

int is_lun(const char* dev) {
  const Disk* d = find(dev);
  if (scsi_held(d)) return HM_DISK_NOT_ANSWERING;
  // An unknown device gives -2, which keeps it apart from a known non-LUN disk (0).
  return d ? (d->lun ? 1 : 0) : -2;
}

int signature(const char* dev, uint32_t* sig) {
  const Disk* d = find(dev);
  if (d && d->not_answering) return HM_DISK_NOT_ANSWERING;
  if (!d) return -1;
  *sig = d->signature;
  return 0;
}

int scsi_guid(const char* dev, char* buf, size_t size) {
  const Disk* d = find(dev);
  if (scsi_held(d)) return HM_DISK_NOT_ANSWERING;
  if (!d || !d->lun) return -1;
  snprintf(buf, size, "%s", d->guid.c_str());
  return 0;
}

// Only registered disks exist; no real filesystem path does.
int file_exists(const char* path) { return find(path) != nullptr; }

// A nonzero return from the visitor stops the walk, and the result is 0 either way.
int for_each_block(hm_dev_visit_fn fn, void* arg) {
  for (auto& n : block_names)
    if (fn(n.c_str(), arg)) break;
  return 0;
}

// Skips names with no disk entry and any disk marked as a partition.
int for_each_disk(hm_dev_visit_fn fn, void* arg) {
  for (auto& n : block_names) {
    std::string path = "/dev/" + n;
    const Disk* d = find(path.c_str());
    if (!d || d->partition) continue;
    if (fn(path.c_str(), arg)) break;
  }
  return 0;
}

int for_each_cciss(hm_dev_visit_fn, void*) { return -1; }

int block_listing(std::string* out) {
  if (listing.empty()) return -1;
  *out = listing;
  return 0;
}

// Records the command instead of running it, under script_mu because the script runs on its own
// thread.
int run(const char* cmd) {
  std::lock_guard<std::mutex> l(script_mu);
  script_runs.push_back(cmd);
  return 0;
}

// Ticket of the last deferred request made on this thread; late_take hands it over once and clears
// it, so a second take returns 0.
thread_local uint64_t t_late;
uint64_t last_ticket;

uint64_t late_take() {
  uint64_t t = t_late;
  t_late = 0;
  return t;
}

// Returns the ticket state: 0 pending, 1 answered with *rc set, -1 lost, and -1 for an unknown
// ticket as well.
int late_poll(uint64_t ticket, int* rc) {
  Kernel* k = kernel;
  std::lock_guard<std::mutex> l(k->mu);
  auto t = k->late.find(ticket);
  if (t == k->late.end()) return -1;
  if (t->second == 1) *rc = k->late_rc[ticket];
  return t->second;
}

int transport(const void* msg, int len, void* reply, int reply_len) {
  Kernel* k = kernel;
  // Cleared first so that a ticket from an earlier call on this thread cannot be taken for this
  // one.
  t_late = 0;
  hm_nl_header_t h;
  memcpy(&h, msg, sizeof(h));
  NlRequest r;
  r.cmd = h.cmd;
  const unsigned char* b = static_cast<const unsigned char*>(msg) + sizeof(h);
  r.body.assign(b, b + (len - (int)sizeof(h)));
  {
    std::lock_guard<std::mutex> l(k->mu);
    k->requests.push_back(r);
  }
  // Up to hold_max callers of hold_cmd block here until release is set, with a 60s limit; the
  // request has already been recorded.
  if (h.cmd == k->hold_cmd.load() && k->held.load() < k->hold_max.load()) {
    k->held++;
    testsupport::eventually([k] { return k->release.load(); }, std::chrono::seconds(60),
                            std::chrono::milliseconds(2));
    k->held--;
  }
  std::lock_guard<std::mutex> l(k->mu);
  // A deferred command takes priority over down and retcode and leaves the reply untouched.
  if (h.cmd == k->late_cmd.load()) {
    t_late = ++last_ticket;
    k->late[t_late] = 0;
    return -1;
  }
  if (k->down) return -1;
  // A refusal count of 2 restores bitmap_status on the second ADD_PROTECT, and that call's own
  // reply already shows 1, because the status is copied below.
  if (h.cmd == HM_NL_CMD_ADD_PROTECT && k->bitmap_refusals > 0 && --k->bitmap_refusals == 0)
    k->status.bitmap_status = 1;
  uint32_t rc = k->retcode.count(h.cmd) ? k->retcode[h.cmd] : 0;
  if (reply) {
    // The status follows a 12-byte header, and the copy is cut to reply_len.
    unsigned char out[12 + sizeof(hm_nl_status_t)] = {0};
    hm_nl_header_t rh{};
    rh.cmd = h.cmd;
    rh.retcode = rc;
    rh.magic = HM_NL_MAGIC;
    rh.msg_len = sizeof(hm_nl_status_t);
    hm_nl_status_t st = k->status;
    if (!k->synced_sequence.empty()) {
      st.sector_synced = k->synced_sequence.front();
      if (k->synced_sequence.size() > 1) k->synced_sequence.erase(k->synced_sequence.begin());
    }
    memcpy(out, &rh, sizeof(rh));
    memcpy(out + 12, &st, sizeof(st));
    memcpy(reply, out, std::min<size_t>(reply_len, sizeof(out)));
  }
  if (rc == 0) return 0;
  int32_t code = (int32_t)rc;
  return code < 0 ? code : -code;
}

int o_log_init(const char*) { return 0; }
int o_set(int) { return 0; }
int o_parse(const char*) { return 0; }
// The forbid count is taken before any wait, and marks_begun rises before the wait so a test can
// see that a mark is in progress.
int o_mark(const char* name, int time_flag) {
  int during = hm_nl_forbid_count();
  marks_begun++;
  if (mark_until) testsupport::eventually(mark_until, std::chrono::seconds(5), std::chrono::milliseconds(1));
  std::lock_guard<std::mutex> l(marks_mu);
  marks.push_back({name, time_flag, during});
  return mark_result;
}

}  // namespace

// Opens /dev/null until an open fails or 4096 descriptors are held, then lowers the soft limit to
// one above the highest held descriptor so the next open fails.
FullFdTable::FullFdTable() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  old_cur_ = lim.rlim_cur;
  int fd;
  while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && held_.size() < 4096) held_.push_back(fd);
  // Reached with a valid descriptor only when the 4096 cap stopped the loop; that extra descriptor
  // is closed.
  if (fd >= 0) close(fd);
  lim.rlim_cur = held_.empty() ? 16 : (rlim_t)held_.back() + 1;
  full_ = setrlimit(RLIMIT_NOFILE, &lim) == 0;
  EXPECT_TRUE(full_);
  EXPECT_LT(open("/dev/null", O_RDONLY | O_CLOEXEC), 0) << "the table is full";
}

// The limit is restored only if it was lowered, and the held descriptors are closed in either
// case.
void FullFdTable::release() {
  if (full_) {
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = old_cur_;
    setrlimit(RLIMIT_NOFILE, &lim);
    full_ = false;
  }
  for (int fd : held_) close(fd);
  held_.clear();
}

void Host::SetUp() {
  char tmpl[] = "/tmp/zelmird-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir = tmpl;
  mkdir(path("conf").c_str(), 0755);
  mkdir(path("boot").c_str(), 0755);
  mkdir(path("boot/vyrbitmap").c_str(), 0755);
  // Static because g_hm_paths keeps the c_str pointers, which must outlive SetUp.
  static std::string conf_dir, boot_reg, option_file, bitmap_dir, boot_dir, sys_dir, readd_lock;
  mkdir(path("sys").c_str(), 0755);
  sys_dir = path("sys");
  g_hm_paths.sys_dir = sys_dir.c_str();
  conf_dir = path("conf/");
  boot_reg = path("boot/hmdevs.reg");
  option_file = path("conf/zelmir.conf");
  bitmap_dir = path("boot/vyrbitmap");
  boot_dir = path("boot");
  g_hm_paths.conf_dir = conf_dir.c_str();
  g_hm_paths.boot_reg = boot_reg.c_str();
  g_hm_paths.option_file = option_file.c_str();
  g_hm_paths.bitmap_dir = bitmap_dir.c_str();
  g_hm_paths.boot_dir = boot_dir.c_str();
  g_hm_paths.boot_script = "update_bootimage.sh";
  readd_lock = path("readd.lock");
  g_hm_paths.readd_lock = readd_lock.c_str();
  // Positional initialisers, so this order must match the fields of the operation table.
  g_disk_ops = {guid_by_name, size_scsi, size_sysfs, check_path, is_lun, signature,
                scsi_guid,    file_exists, for_each_block, for_each_disk, for_each_cciss, run, block_listing};
  g_outside_ops = {o_log_init, o_set, o_set, o_parse, o_mark};
  g_hm_nl_transport = transport;
  g_hm_nl_late_take = late_take;
  g_hm_nl_late_poll = late_poll;
  // Short poll and wait times keep retry and settle loops fast in tests.
  g_hm_nl_settle_poll_us = 1000;
  g_hm_settle_wait_ms = 300;
  kernel = &k;
  disks.clear();
  block_names.clear();
  listing.clear();
  hm_disk_view_reset();
  {
    std::lock_guard<std::mutex> l(marks_mu);
    marks.clear();
  }
  mark_result = 0;
  marks_begun = 0;
  mark_until = nullptr;
  script_reset();
  g_resync_poll_sleep_us = 1000;
  g_kern_task_retry_us = 1000;
  memset(g_auto_del_faulty_mirror_disk, 0, sizeof(g_auto_del_faulty_mirror_disk));
  hmdev_registry_init();
  hm_nl_client_init();
}

void Host::TearDown() {
  // A boot image script run still reads the paths and operations reset below.
  if (hm_boot_script_wait(10000) != 0) ADD_FAILURE() << "a boot image script run has not ended";
  // Each device is unlinked before its reference is dropped, until the registry is empty.
  while (!list_empty(&hmdev_registry.hmdev_list)) {
    struct hmdev* d = list_first_entry(&hmdev_registry.hmdev_list, struct hmdev, list);
    hmdev_list_del(d);
    hmdev_put(d);
  }
  hmdev_registry.conf_not_whole = 0;
  hm_sys_reset();
  g_hm_nl_transport = do_cmd_with_kernel;
  g_hm_nl_late_take = hm_nl_late_take;
  g_hm_nl_late_poll = hm_nl_late_poll;
  kernel = nullptr;
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
}

std::string Host::read(const std::string& rel) const {
  std::ifstream f(path(rel), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Host::write(const std::string& rel, const std::string& content) const {
  std::ofstream f(path(rel), std::ios::binary);
  f << content;
}

// Adding a name twice replaces its disk but appends the name again, so enumeration then visits it
// twice.
void Host::add_disk(const std::string& name, const Disk& d) {
  disks["/dev/" + name] = d;
  block_names.push_back(name);
}

// Builds a two-volume device by hand, points both volumes back at it and registers it; TearDown
// releases it with the rest of the registry.
struct hmdev* Host::add_protection(const std::string& pname, uint32_t sig,
                                   const std::string& mname, const std::string& mguid,
                                   uint64_t status) {
  volume_id_t vid{};
  vid.mbp_volumeid.signature = sig;
  struct hmvol* p = hm_volume_create(pname.c_str(), HMVOL_PRIMARY, HMVOL_ID_SIGNATURE, &vid);
  EXPECT_NE(p, nullptr) << pname;
  struct hmdev* dev = hmdev_create(p);
  dev->mode = 1;
  struct hmvol* m = hm_volume_create(mname.c_str(), HMVOL_MIRROR, HMVOL_ID_GUID, mguid.c_str());
  EXPECT_NE(m, nullptr) << mname;
  dev->mirror = m;
  dev->nr_vol = 2;
  p->hmdev = m->hmdev = dev;
  dev->status = status;
  hmdev_list_add(dev);
  return dev;
}

}  // namespace fake
