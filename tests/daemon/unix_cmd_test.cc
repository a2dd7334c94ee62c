// The local requests: what each handler does and answers, and a table of
// malformed requests that must be refused without reading past the body.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"
#include "fake_host.h"
#include "hm_conf.h"
#include "hm_conn.h"
#include "hm_disk_view.h"
#include "hm_nl_client.h"
#include "hm_registry.h"
#include "hm_settle.h"
#include "hm_sys.h"
#include "hm_unix.h"
#include "hm_unix_cmd.h"
#include "hm_workd.h"
#include "log_capture.h"
#include "mirapi/log.h"

namespace {

const char kMirrorGuid[] = "6c3f1b2a-1111-2222-3333-444455556666";
const uint32_t kSig = 0x5d3f2a10;

struct Reply {
  hm_header_t h;
  std::string body;
};

// Sends one request through the handler table as the worker would, as
// received at the disk view's stamp received (0: now).
Reply call(uint8_t cmd, const std::string& body, uint8_t arg = 0, int declared_len = -1, uint64_t received = 0) {
  unsigned char* buf = static_cast<unsigned char*>(calloc(1, HM_REQ_BUF_SIZE));
  hm_header_t h{};
  h.cmd = cmd;
  h.arg = arg;
  h.body_len = (uint16_t)(declared_len < 0 ? body.size() : declared_len);
  memcpy(buf, &h, sizeof(h));
  memcpy(buf + HM_REQ_BODY_OFF, body.data(), body.size());
  if (received)
    hm_unix_handle_received(buf, received);
  else
    hm_unix_handle(buf);
  Reply r;
  memcpy(&r.h, buf + HM_REPLY_HDR_OFF, sizeof(r.h));
  r.body.assign(reinterpret_cast<char*>(buf) + HM_REPLY_BODY_OFF, r.h.body_len);
  free(buf);
  return r;
}

std::string desc(uint32_t sig, uint32_t param = 0) {
  hm_un_desc_t d{};
  d.kind = HM_UN_DESC_SIGNATURE;
  d.id.signature = sig;
  d.param = param;
  return std::string(reinterpret_cast<char*>(&d), sizeof(d));
}

using fake::protect_body;

class UnixCmdTest : public fake::Host {
 protected:
  void SetUp() override {
    fake::Host::SetUp();
    add_disk("sdb", {fake::sig_guid(kSig), 1073741824, 2, false, kSig});
    add_disk("sdc", {kMirrorGuid, 2147483648ull, 2, true, 0});
    k.status = fake::status_with(0, true, true);
  }
  struct hmdev* protect() {
    Reply r = call(SET_DISK_PROTECT, protect_body(kSig, "/dev/sdb", "/dev/sdc", kMirrorGuid));
    EXPECT_EQ(r.h.retcode, 0);
    return hmdev_registry.hmdev_list.next == &hmdev_registry.hmdev_list
               ? nullptr
               : list_first_entry(&hmdev_registry.hmdev_list, struct hmdev, list);
  }
};

TEST_F(UnixCmdTest, ProtectCreatesBitmapKernelEntryAndFiles) {
  struct hmdev* d = protect();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(k.commands(), std::vector<int>{HM_NL_CMD_ADD_PROTECT});
  EXPECT_GT(d->bitmap_fd, 0);
  EXPECT_NE(read("boot/hmdevs.reg").find("/dev/sdb? volume_id_{5d3f2a10-0000-0000-0000-000000000000} "
                                         "/dev/sdc? volume_id_{6c3f1b2a"),
            std::string::npos);
  EXPECT_NE(read("conf/hmdev.conf").find("\t\tname = /dev/sdc\n"), std::string::npos);
  EXPECT_EQ(fake::script_count(), 1u);
  Reply again = call(SET_DISK_PROTECT, protect_body(kSig, "/dev/sdb", "/dev/sdc", kMirrorGuid));
  EXPECT_EQ(again.h.retcode, UN_RET_PRIMARY_IN_PROTECTION);
  EXPECT_EQ(again.h.cmd, SET_DISK_PROTECT);
}

TEST_F(UnixCmdTest, ProtectFailuresGiveTheirCodes) {
  const std::string good = protect_body(kSig, "/dev/sdb", "/dev/sdc", kMirrorGuid);
  struct {
    const char* what;
    std::function<void()> arrange;
    int code;
    std::string body;
  } cases[] = {
      {"kernel refuses", [&] { k.retcode[HM_NL_CMD_ADD_PROTECT] = 4294967284u; },
       UN_RET_SET_PROTECT_FAILED, good},
      {"no bitmap dir", [&] { system(("rm -rf " + path("boot/vyrbitmap")).c_str()); },
       UN_RET_CREATE_BITMAP_FAILED, good},
      {"mirror has no size", [&] { fake::disks.erase("/dev/sdc"); }, UN_RET_MIRROR_CREATE_FAILED, good},
      {"primary has no size", [&] { fake::disks.erase("/dev/sdb"); }, UN_RET_PRIMARY_CREATE_FAILED, good},
      // The paths must be the disks the identities name.
      {"signature 0", [&] { fake::disks["/dev/sdb"].signature = 0; }, UN_RET_PRIMARY_CREATE_FAILED,
       protect_body(0, "/dev/sdb", "/dev/sdc", kMirrorGuid)},
      {"primary carries another signature", [&] { fake::disks["/dev/sdb"].signature = 0x1111; },
       UN_RET_PRIMARY_CREATE_FAILED, good},
      {"a clone carries the signature too",
       [&] { add_disk("sdd", {fake::sig_guid(kSig), 1073741824, 2, false, kSig}); },
       UN_RET_PRIMARY_CREATE_FAILED, good},
      {"mirror is no LUN", [&] { fake::disks["/dev/sdc"].lun = false; }, UN_RET_MIRROR_CREATE_FAILED, good},
      {"mirror LUN has another GUID", [&] { fake::disks["/dev/sdc"].guid = "7c3f1b2a-1111-2222-3333-444455556666"; },
       UN_RET_MIRROR_CREATE_FAILED, good},
      {"mirror GUID cut short", [&] { fake::disks["/dev/sdc"].guid = "6c3f1b2a"; }, UN_RET_MIRROR_CREATE_FAILED,
       protect_body(kSig, "/dev/sdb", "/dev/sdc", "6c3f1b2a")},
      {"mirror path is the primary's", [] {}, UN_RET_MIRROR_CREATE_FAILED,
       protect_body(kSig, "/dev/sdb", "/dev/sdb", kMirrorGuid)},
      // A LUN that holds the signature in its sector 0 (a copy) is no primary.
      {"primary is a storage LUN",
       [&] { add_disk("sde", {"8d4e2c3b-1111-2222-3333-444455556666", 1073741824, 2, true, kSig}); },
       UN_RET_PRIMARY_CREATE_FAILED, protect_body(kSig, "/dev/sde", "/dev/sdc", kMirrorGuid)},
      {"primary path is a partition",
       [&] { add_disk("sdb1", {fake::sig_guid(kSig), 1073741824, 2, false, kSig, true}); },
       UN_RET_PRIMARY_CREATE_FAILED, protect_body(kSig, "/dev/sdb1", "/dev/sdc", kMirrorGuid)},
      {"mirror path is a partition",
       [&] { add_disk("sdc1", {kMirrorGuid, 2147483648ull, 2, true, 0, true}); },
       UN_RET_MIRROR_CREATE_FAILED, protect_body(kSig, "/dev/sdb", "/dev/sdc1", kMirrorGuid)},
      {"mirror smaller than the primary", [&] { fake::disks["/dev/sdc"].size = 1 << 29; },
       UN_RET_MIRROR_CREATE_FAILED, good},
      // A disk that does not answer is not judged: neither a storage LUN
      // nor the wrong disk, but one to ask again.
      {"primary does not answer", [&] { fake::disks["/dev/sdb"].not_answering = true; }, UN_RET_TRY_AGAIN,
       good},
      {"mirror does not answer", [&] { fake::disks["/dev/sdc"].not_answering = true; }, UN_RET_TRY_AGAIN,
       good},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    k.requests.clear();
    k.retcode.clear();
    c.arrange();
    Reply r = call(SET_DISK_PROTECT, c.body);
    EXPECT_EQ(r.h.retcode, c.code);
    EXPECT_TRUE(list_empty(&hmdev_registry.hmdev_list));
    EXPECT_EQ(read("conf/hmdev.conf"), "") << "nothing is left saved";
    EXPECT_EQ(read("boot/hmdevs.reg"), "");
    if (c.code != UN_RET_SET_PROTECT_FAILED) {
      EXPECT_TRUE(k.commands().empty());
    }
    TearDown();
  }
  SetUp();
}

TEST_F(UnixCmdTest, EmptyMirrorGuidMatchesAnyGuidVolume) {
  protect();
  add_disk("sdd", {fake::sig_guid(0x1234), 1 << 30, 2, false, 0x1234});
  Reply r = call(SET_DISK_PROTECT, protect_body(0x1234, "/dev/sdd", "/dev/sdc", ""));
  EXPECT_EQ(r.h.retcode, UN_RET_PRIMARY_IN_PROTECTION);
}

TEST_F(UnixCmdTest, ProtectOverAStoppedOneReplacesIt) {
  struct hmdev* d = protect();
  d->status |= 1ull << HM_DEV_STOPPED;
  k.requests.clear();
  k.retcode[HM_NL_CMD_DEL_PROTECT] = 16;
  EXPECT_EQ(call(SET_DISK_PROTECT, protect_body(kSig, "/dev/sdb", "/dev/sdc", kMirrorGuid)).h.retcode,
            UN_RET_LAST_STILL_WORKING);
  k.retcode.clear();
  EXPECT_EQ(call(SET_DISK_PROTECT, protect_body(kSig, "/dev/sdb", "/dev/sdc", kMirrorGuid)).h.retcode, 0);
  EXPECT_EQ(k.commands(), (std::vector<int>{HM_NL_CMD_DEL_PROTECT, HM_NL_CMD_DEL_PROTECT,
                                            HM_NL_CMD_ADD_PROTECT}));
  struct hmdev* n = list_first_entry(&hmdev_registry.hmdev_list, struct hmdev, list);
  EXPECT_FALSE(hmdev_stopped(n));
  EXPECT_EQ(n->list.next, &hmdev_registry.hmdev_list);
}

TEST_F(UnixCmdTest, UnprotectStopsAndForgets) {
  protect();
  k.requests.clear();
  fake::script_reset();
  Reply r = call(CANCEL_DISK_PROTECT, desc(kSig));
  EXPECT_EQ(r.h.retcode, 0);
  EXPECT_EQ(k.commands(), std::vector<int>{HM_NL_CMD_STOP_PROTECT});
  EXPECT_TRUE(list_empty(&hmdev_registry.hmdev_list));
  EXPECT_EQ(read("conf/hmdev.conf"), "");
  EXPECT_EQ(read("boot/hmdevs.reg"), "");
  EXPECT_EQ(fake::script_count(), 1u);
  EXPECT_EQ(call(CANCEL_DISK_PROTECT, desc(kSig)).h.retcode, UN_RET_NOT_IN_PROTECTION);
}

// How many descriptors of this process link to @path.
int open_count(const std::string& path) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int count = 0;
  while (struct dirent* e = readdir(d)) {
    char link[PATH_MAX];
    ssize_t n = readlinkat(dirfd(d), e->d_name, link, sizeof(link) - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    if (path == link) count++;
  }
  closedir(d);
  return count;
}

// volreadd holds the re-add lock from its look for a running zelmird through
// its own Add: a cancel stops nothing until that Add is done.
TEST_F(UnixCmdTest, UnprotectWaitsForVolreaddsAdd) {
  protect();
  k.requests.clear();
  int held = open(g_hm_paths.readd_lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::atomic<int> retcode{-1};
  std::thread cancel([&] { retcode = call(CANCEL_DISK_PROTECT, desc(kSig)).h.retcode; });
  // Its own descriptor of the lock file shows the cancel got to the lock.
  EXPECT_TRUE(testsupport::eventually([&] { return open_count(g_hm_paths.readd_lock) == 2; },
                                      std::chrono::seconds(10)));
  EXPECT_EQ(k.count(HM_NL_CMD_STOP_PROTECT), 0);
  EXPECT_EQ(retcode, -1);
  close(held);
  cancel.join();
  EXPECT_EQ(retcode, 0);
  EXPECT_EQ(k.commands(), std::vector<int>{HM_NL_CMD_STOP_PROTECT});
  EXPECT_TRUE(list_empty(&hmdev_registry.hmdev_list));
}

// A request that names a disk acts only on the protection whose disk it is:
// a partition, a clone, an old mirror LUN still holding the primary's sector
// 0, or a LUN named for the primary, all carry the signature and are refused
// without a command to the module; the primary itself, the mirror for stat
// and the library's requests without a path act.
TEST_F(UnixCmdTest, RequestsThatNameADiskActOnlyOnItsOwnProtection) {
  auto named = [](const std::string& path, uint32_t param = 0) {
    hm_un_desc_t d{};
    d.kind = HM_UN_DESC_SIGNATURE;
    d.id.signature = kSig;
    d.param = param;
    d.path_off = HM_UN_DESC_PATH_OFF;
    d.path_len = (uint16_t)path.size();
    std::string b(reinterpret_cast<char*>(&d), sizeof(d));
    b.resize(HM_UN_DESC_PATH_OFF, '\0');
    return b + path;
  };
  const char kOldLun[] = "7e5f3d4c-1111-2222-3333-444455556666";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    uint8_t cmd;
    std::string body;
    int code;
  } cases[] = {
      {"unprotect by a partition holding the signature",
       [&] { add_disk("sdd1", {fake::sig_guid(kSig), 1 << 29, 2, false, kSig, true}); }, CANCEL_DISK_PROTECT,
       named("/dev/sdd1"), UN_RET_NOT_IN_PROTECTION},
      {"unprotect by an old mirror LUN",
       [&] { add_disk("sdd", {kOldLun, 2147483648ull, 2, true, kSig}); }, CANCEL_DISK_PROTECT,
       named("/dev/sdd"), UN_RET_NOT_IN_PROTECTION},
      {"stop sync by an old mirror LUN",
       [&] { add_disk("sdd", {kOldLun, 2147483648ull, 2, true, kSig}); }, DISK_STOP_SYNC, named("/dev/sdd"),
       UN_RET_NOT_IN_PROTECTION},
      {"stat by an old mirror LUN", [&] { add_disk("sdd", {kOldLun, 2147483648ull, 2, true, kSig}); },
       GET_STATUS, named("/dev/sdd"), UN_RET_NOT_IN_PROTECTION},
      {"unprotect by the mirror", [] {}, CANCEL_DISK_PROTECT, named("/dev/sdc"), UN_RET_NOT_IN_PROTECTION},
      {"sync by a clone", [&] { add_disk("sdd", {fake::sig_guid(kSig), 1073741824, 2, false, kSig}); },
       DISK_SYNC, named("/dev/sdd"), UN_RET_NOT_IN_PROTECTION},
      {"resync by the primary while a clone exists",
       [&] { add_disk("sdd", {fake::sig_guid(kSig), 1073741824, 2, false, kSig}); }, DISK_RESYNC,
       named("/dev/sdb"), UN_RET_NOT_IN_PROTECTION},
      {"unprotect by a disk that holds another signature",
       [&] { add_disk("sdd", {fake::sig_guid(0x1234), 1073741824, 2, false, 0x1234}); }, CANCEL_DISK_PROTECT,
       named("/dev/sdd"), UN_RET_NOT_IN_PROTECTION},
      {"stat by the primary", [] {}, GET_STATUS, named("/dev/sdb"), 0},
      {"stat by the mirror", [] {}, GET_STATUS, named("/dev/sdc"), 0},
      {"unprotect by the primary", [] {}, CANCEL_DISK_PROTECT, named("/dev/sdb"), 0},
      {"unprotect without a path", [&] { add_disk("sdd1", {fake::sig_guid(kSig), 1 << 29, 2, false, kSig, true}); },
       CANCEL_DISK_PROTECT, desc(kSig), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ASSERT_NE(protect(), nullptr);
    c.arrange();
    k.requests.clear();
    Reply r = call(c.cmd, c.body);
    EXPECT_EQ(r.h.retcode, c.code);
    if (c.code != 0) {
      EXPECT_TRUE(k.commands().empty());
      EXPECT_FALSE(list_empty(&hmdev_registry.hmdev_list));
    }
    TearDown();
  }
  SetUp();
}

// Every question a request asks of a disk, counted.
namespace counted {
hm_disk_ops real;
std::atomic<int> asked{0};
std::atomic<int> luns{0};  // INQUIRY and GUID questions alone
int guid_by_name(const char* dev, char* buf) { asked++; return real.guid_by_name(dev, buf); }
int is_lun(const char* dev) { asked++; luns++; return real.is_zel_lun(dev); }
int signature(const char* dev, uint32_t* sig) { asked++; return real.signature(dev, sig); }
int scsi_guid(const char* dev, char* buf, size_t size) { asked++; luns++; return real.scsi_guid(dev, buf, size); }
int check_path(const char* dev) { asked++; return real.check_path(dev); }
void install() {
  real = g_disk_ops;
  g_disk_ops.guid_by_name = guid_by_name;
  g_disk_ops.is_zel_lun = is_lun;
  g_disk_ops.signature = signature;
  g_disk_ops.scsi_guid = scsi_guid;
  g_disk_ops.check_path = check_path;
}
}  // namespace counted

std::string named_status(const std::string& path) {
  hm_un_desc_t d{};
  d.kind = HM_UN_DESC_SIGNATURE;
  d.id.signature = kSig;
  d.path_off = HM_UN_DESC_PATH_OFF;
  d.path_len = (uint16_t)path.size();
  std::string b(reinterpret_cast<char*>(&d), sizeof(d));
  b.resize(HM_UN_DESC_PATH_OFF, '\0');
  return b + path;
}

// A status by path is checked against the view of the disks: once it is
// made, a status reads the disk it names and the disks the view says carry
// the signature, whatever the number of disks.  A clone that came since
// (the listing changed), a clone written in place onto a disk that a
// request read since, and a carrier signed anew are each seen as they are.
TEST_F(UnixCmdTest, StatusByPathReadsOnlyTheDisksThatMayCarryItsSignature) {
  const int kDisks = 64;
  for (int i = 0; i < kDisks; i++) add_disk("sdz" + std::to_string(i), {fake::sig_guid(0x100 + i), 1 << 30, 2, false, (uint32_t)(0x100 + i)});
  ASSERT_NE(protect(), nullptr);
  fake::listing = "sdb sdc sdz0..sdz63";
  counted::install();
  auto clone = [](const std::string& name, uint32_t sig) {
    fake::disks["/dev/" + name].guid = fake::sig_guid(sig);
    fake::disks["/dev/" + name].signature = sig;
  };

  ASSERT_EQ(call(GET_STATUS, named_status("/dev/sdb")).h.retcode, 0);
  ASSERT_GE(counted::asked.load(), kDisks) << "the first status walks the disks";
  counted::asked = 0;
  EXPECT_EQ(call(GET_STATUS, named_status("/dev/sdb")).h.retcode, 0);
  EXPECT_LT(counted::asked.load(), 10) << "read: the named disk, not every disk";

  // A clone hot-plugged: the listing says a device came.
  add_disk("sdy", {fake::sig_guid(kSig), 1 << 30, 2, false, kSig});
  fake::listing += " sdy";
  EXPECT_EQ(call(GET_STATUS, named_status("/dev/sdb")).h.retcode, UN_RET_NOT_IN_PROTECTION);
  // Signed anew, the carrier the view knows is read again.
  clone("sdy", 0x0badcafe);
  EXPECT_EQ(call(GET_STATUS, named_status("/dev/sdb")).h.retcode, 0);

  // Written in place, the clone is refused when named, and then the view has it.
  clone("sdz5", kSig);
  EXPECT_EQ(call(GET_STATUS, named_status("/dev/sdz5")).h.retcode, UN_RET_NOT_IN_PROTECTION);
  EXPECT_EQ(call(GET_STATUS, named_status("/dev/sdb")).h.retcode, UN_RET_NOT_IN_PROTECTION);
  clone("sdz5", 0x105);
  EXPECT_EQ(call(GET_STATUS, named_status("/dev/sdb")).h.retcode, 0);

  // A request that acts walks every disk, and the view keeps what it read.
  clone("sdz7", kSig);
  k.requests.clear();
  EXPECT_EQ(call(DISK_STOP_SYNC, named_status("/dev/sdb")).h.retcode, UN_RET_NOT_IN_PROTECTION);
  EXPECT_TRUE(k.commands().empty());
  EXPECT_EQ(call(GET_STATUS, named_status("/dev/sdb")).h.retcode, UN_RET_NOT_IN_PROTECTION);
}

// A disk that does not answer holds up no request: one about another disk
// goes on without it; a request that acts on the disk named by a path that
// does not answer is told to try again, having changed nothing; a status
// names its protection's disk as last read, and says so.
TEST_F(UnixCmdTest, ADiskThatDoesNotAnswerHoldsNoRequest) {
  add_disk("sdd", {fake::sig_guid(0x11112222), 1 << 30, 2, false, 0x11112222});
  ASSERT_NE(protect(), nullptr);
  k.status = fake::status_with(1ull << HM_INITIALIZE_ON, true, true);
  fake::disks["/dev/sdd"].not_answering = true;
  k.requests.clear();
  EXPECT_EQ(call(DISK_STOP_SYNC, named_status("/dev/sdb")).h.retcode, 0) << "another disk does not answer";
  EXPECT_EQ(k.count(HM_NL_CMD_CANCEL_INITIALIZE), 1);
  Reply r = call(GET_STATUS, named_status("/dev/sdb"));
  EXPECT_EQ(r.h.retcode, 0);
  EXPECT_EQ(r.body.find("does not answer"), std::string::npos);

  fake::disks["/dev/sdb"].not_answering = true;
  for (int cmd : {DISK_STOP_SYNC, DISK_SYNC, DISK_RESYNC, CANCEL_DISK_PROTECT}) {
    SCOPED_TRACE(cmd);
    k.requests.clear();
    EXPECT_EQ(call(cmd, named_status("/dev/sdb")).h.retcode, UN_RET_TRY_AGAIN);
    EXPECT_TRUE(k.commands().empty());
    EXPECT_FALSE(list_empty(&hmdev_registry.hmdev_list));
  }
  r = call(GET_STATUS, named_status("/dev/sdb"));
  EXPECT_EQ(r.h.retcode, 0);
  EXPECT_NE(r.body.find("Sync Status:\tSync On"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Note: /dev/sdb does not answer now: its disks are as last read\n"), std::string::npos)
      << r.body;
  // A path that is none of the protection's disks cannot be told by it now.
  EXPECT_EQ(call(GET_STATUS, named_status("/dev/sdd")).h.retcode, UN_RET_TRY_AGAIN);
}

// The protection's primary does not answer now, its reads and SCSI
// commands held or its SCSI commands alone (whether it is a LUN was asked
// while it answered, and its signature still reads): a status by its path
// is the protection's as last read, with the note; a list names it as a
// disk that does not answer rather than leave it out.
TEST_F(UnixCmdTest, AStatusAndAListSayWhichDiskDoesNotAnswer) {
  const struct {
    const char* what;
    bool fake::Disk::*held;
  } cases[] = {
      {"reads and SCSI commands held", &fake::Disk::not_answering},
      {"SCSI commands held", &fake::Disk::scsi_not_answering},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::listing = "sdb sdc";
    ASSERT_NE(protect(), nullptr);
    k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, true);
    ASSERT_EQ(call(GET_STATUS, named_status("/dev/sdb")).h.retcode, 0) << "read while it answers";
    fake::disks["/dev/sdb"].*c.held = true;

    Reply r = call(GET_STATUS, named_status("/dev/sdb"));
    EXPECT_EQ(r.h.retcode, 0);
    EXPECT_NE(r.body.find("Sync Status:\tSync Finished\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Note: /dev/sdb does not answer now: its disks are as last read\n"), std::string::npos)
        << r.body;

    std::string list = call(DISK_LIST, "").body.c_str();
    EXPECT_EQ(list,
              "Note: /dev/sdb does not answer now: its size and identity cannot be read\n\n"
              "Disk:\t/dev/sdc\nSize:\t2147483648 Bytes, 2 GB\nUVO ZELSolution Guid: " +
                  std::string(kMirrorGuid) + "\n\n");
    TearDown();
    SetUp();
  }
}

// A request that acts reads sector 0 of every disk that is no storage LUN,
// so a clone written in place onto a disk nobody read since is refused;
// whether a device is a LUN, and a LUN's GUID, are asked once while the
// listing stands.  Requests received before such a read are answered from
// it, reading the carriers it found again.  A device made
// anew under a known name changes the listing, and is asked again: a LUN
// replaced by a clone is refused.
TEST_F(UnixCmdTest, ARequestThatActsReadsEverySector0ButAsksEachDeviceOnce) {
  const int kDisks = 16;
  const char kOldLun[] = "7e5f3d4c-1111-2222-3333-444455556666";
  for (int i = 0; i < kDisks; i++)
    add_disk("sdz" + std::to_string(i), {fake::sig_guid(0x100 + i), 1 << 30, 2, false, (uint32_t)(0x100 + i)});
  // An old mirror LUN still holding the primary's sector 0 carries nothing.
  add_disk("sdy", {kOldLun, 2147483648ull, 2, true, kSig});
  ASSERT_NE(protect(), nullptr);
  fake::listing = "sdb sdc sdy sdz0..sdz15";
  counted::install();
  auto stop_sync = [&] {
    k.requests.clear();
    return call(DISK_STOP_SYNC, named_status("/dev/sdb")).h.retcode;
  };
  ASSERT_EQ(stop_sync(), UN_RET_NOT_SYNCING) << "the primary alone carries its signature";

  counted::asked = counted::luns = 0;
  EXPECT_EQ(stop_sync(), UN_RET_NOT_SYNCING);
  EXPECT_GE(counted::asked.load(), kDisks) << "sector 0 of every plain disk is read";
  EXPECT_LE(counted::luns.load(), 1) << "only the named disk is asked whether it is a LUN";

  // Written in place: no listing shows it.
  fake::disks["/dev/sdz9"] = {fake::sig_guid(kSig), 1 << 30, 2, false, kSig};
  EXPECT_EQ(stop_sync(), UN_RET_NOT_IN_PROTECTION);
  EXPECT_TRUE(k.commands().empty());
  uint64_t waited = hm_disk_view_stamp();  // received before the read of every disk below
  fake::disks["/dev/sdz9"] = {fake::sig_guid(0x109), 1 << 30, 2, false, 0x109};
  EXPECT_EQ(stop_sync(), UN_RET_NOT_SYNCING);
  counted::asked = 0;
  EXPECT_EQ(call(DISK_STOP_SYNC, named_status("/dev/sdb"), 0, -1, waited).h.retcode, UN_RET_NOT_SYNCING);
  EXPECT_LT(counted::asked.load(), 10) << "answered from the read made after it was received";
  fake::disks["/dev/sdz9"] = {fake::sig_guid(kSig), 1 << 30, 2, false, kSig};
  EXPECT_EQ(stop_sync(), UN_RET_NOT_IN_PROTECTION);
  EXPECT_EQ(call(DISK_STOP_SYNC, named_status("/dev/sdb"), 0, -1, waited).h.retcode, UN_RET_NOT_IN_PROTECTION)
      << "a carrier the read found is read again";
  fake::disks["/dev/sdz9"] = {fake::sig_guid(0x109), 1 << 30, 2, false, 0x109};
  EXPECT_EQ(call(DISK_STOP_SYNC, named_status("/dev/sdb"), 0, -1, waited).h.retcode, UN_RET_NOT_SYNCING);

  // The old LUN replaced by a plain clone under its name.
  fake::disks["/dev/sdy"] = {fake::sig_guid(kSig), 1 << 30, 2, false, kSig};
  fake::listing = "sdb sdc sdy(new) sdz0..sdz15";
  EXPECT_EQ(stop_sync(), UN_RET_NOT_IN_PROTECTION);
  EXPECT_TRUE(k.commands().empty());
}

// A walk that began before a disk was read afresh does not put its older
// reading back when it is published.
TEST_F(UnixCmdTest, AWalkKeepsTheReadingsTakenAfterItBegan) {
  fake::listing = "sdb sdc";
  hm_disk_view_publish(fake::listing, hm_disk_view_stamp(), {{"/dev/sdb", fake::sig_guid(kSig)}, {"/dev/sdd", ""}});
  uint64_t walk = hm_disk_view_stamp();
  hm_disk_view_keep("/dev/sdd", fake::sig_guid(kSig).c_str(), hm_disk_view_stamp());
  hm_disk_view_publish(fake::listing, walk, {{"/dev/sdb", fake::sig_guid(kSig)}, {"/dev/sdd", ""}});
  add_disk("sdd", {fake::sig_guid(kSig), 1 << 30, 2, false, kSig});
  char other[HM_NAME_LEN];
  EXPECT_EQ(hm_disk_view_alone("/dev/sdb", fake::sig_guid(kSig).c_str(), other), 0);
  EXPECT_STREQ(other, "/dev/sdd");
}

// The removal is saved before the stop; a stop the module refuses leaves
// the protection saved and known as it was.
TEST_F(UnixCmdTest, UnprotectTheModuleRefusesIsSavedBack) {
  protect();
  std::string conf = read("conf/hmdev.conf"), reg = read("boot/hmdevs.reg");
  ASSERT_NE(conf, "");
  k.retcode[HM_NL_CMD_STOP_PROTECT] = 16;
  EXPECT_EQ(call(CANCEL_DISK_PROTECT, desc(kSig)).h.retcode, UN_RET_CANCEL_PROTECT_FAILED);
  EXPECT_FALSE(list_empty(&hmdev_registry.hmdev_list));
  EXPECT_EQ(read("conf/hmdev.conf"), conf);
  EXPECT_EQ(read("boot/hmdevs.reg"), reg);
  k.retcode.clear();
  EXPECT_EQ(call(CANCEL_DISK_PROTECT, desc(kSig)).h.retcode, 0);
  EXPECT_EQ(read("conf/hmdev.conf"), "");
}

// The module answers a cancel's Stop only after zelmird's wait: the Stop may
// still be carried out.  The cancel says the state is unknown ("Try again
// later"), the files leave the protection out meanwhile (a crash or a boot
// must not bring it back over a mirror the writes since bypassed), its
// status says "Unknown", and nothing else is done to it until the module's
// answer (or, when none will be seen, its status) tells what happened.
TEST_F(UnixCmdTest, UnprotectWhoseStopIsAnsweredLateSaysUnknownUntilItIsKnown) {
  struct Case {
    const char* what;
    std::function<void()> outcome;
    bool stopped;
  } cases[] = {
      {"carried out", [&] { k.answer_late(0); }, true},
      {"refused", [&] { k.answer_late(16); }, false},
      {"no answer, the module holds it no more",
       [&] {
         k.lose_late();
         k.retcode[HM_NL_CMD_GET_STATUS] = HM_NL_RET_ENOENT;
       },
       true},
      {"no answer, the module still holds it", [&] { k.lose_late(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    k.retcode.clear();
    struct hmdev* d = protect();
    ASSERT_NE(d, nullptr);
    std::string conf = read("conf/hmdev.conf"), reg = read("boot/hmdevs.reg");
    k.late_cmd = HM_NL_CMD_STOP_PROTECT;
    EXPECT_EQ(call(CANCEL_DISK_PROTECT, desc(kSig)).h.retcode, UN_RET_TRY_AGAIN);
    k.late_cmd = -1;
    EXPECT_EQ(read("conf/hmdev.conf"), "");
    EXPECT_EQ(read("boot/hmdevs.reg"), "");
    Reply st = call(GET_STATUS, desc(kSig));
    EXPECT_EQ(st.h.retcode, 0);
    EXPECT_NE(st.body.find("Run Status: \tUnknown"), std::string::npos) << st.body;
    k.requests.clear();
    EXPECT_EQ(call(DISK_SYNC, desc(kSig)).h.retcode, UN_RET_TRY_AGAIN);
    EXPECT_EQ(call(CANCEL_DISK_PROTECT, desc(kSig)).h.retcode, UN_RET_TRY_AGAIN);
    EXPECT_EQ(call(SET_DISK_PROTECT, protect_body(kSig, "/dev/sdb", "/dev/sdc", kMirrorGuid)).h.retcode,
              UN_RET_TRY_AGAIN);
    EXPECT_TRUE(k.commands().empty()) << "nothing is sent while the Stop's answer is awaited";

    c.outcome();
    hmdev_get(d);  // the pass's, or a handler's
    EXPECT_EQ(hmdev_settle_locked(d, 0), 1);
    hmdev_put(d);
    if (c.stopped) {
      EXPECT_TRUE(list_empty(&hmdev_registry.hmdev_list));
      EXPECT_EQ(read("conf/hmdev.conf"), "");
      EXPECT_EQ(call(CANCEL_DISK_PROTECT, desc(kSig)).h.retcode, UN_RET_NOT_IN_PROTECTION);
    } else {
      EXPECT_FALSE(list_empty(&hmdev_registry.hmdev_list));
      EXPECT_EQ(read("conf/hmdev.conf"), conf);
      EXPECT_EQ(read("boot/hmdevs.reg"), reg);
      k.retcode.clear();
      st = call(GET_STATUS, desc(kSig));
      EXPECT_NE(st.body.find("Run Status: \tRunning"), std::string::npos) << st.body;
    }
    TearDown();
  }
  SetUp();
}

// The module answers a protect's Add only after zelmird's wait: the
// protection stays made and saved, its state unknown; a late refusal takes
// it out again as a prompt one would, a late success keeps it.
TEST_F(UnixCmdTest, ProtectWhoseAddIsAnsweredLateIsKeptOrRemovedByTheAnswer) {
  for (uint32_t answer : {0u, 16u}) {
    SCOPED_TRACE(answer ? "refused" : "carried out");
    SetUp();
    k.late_cmd = HM_NL_CMD_ADD_PROTECT;
    Reply r = call(SET_DISK_PROTECT, protect_body(kSig, "/dev/sdb", "/dev/sdc", kMirrorGuid));
    k.late_cmd = -1;
    EXPECT_EQ(r.h.retcode, UN_RET_TRY_AGAIN);
    ASSERT_FALSE(list_empty(&hmdev_registry.hmdev_list));
    struct hmdev* d = list_first_entry(&hmdev_registry.hmdev_list, struct hmdev, list);
    EXPECT_NE(read("conf/hmdev.conf"), "");
    Reply st = call(GET_STATUS, desc(kSig));
    EXPECT_NE(st.body.find("Run Status: \tUnknown"), std::string::npos) << st.body;
    k.answer_late(answer);
    hmdev_get(d);
    EXPECT_EQ(hmdev_settle_locked(d, 0), 1);
    EXPECT_EQ(hmdev_linked(d), answer == 0);
    hmdev_put(d);
    EXPECT_EQ(read("conf/hmdev.conf").empty(), answer != 0);
    EXPECT_EQ(read("boot/hmdevs.reg").empty(), answer != 0);
    TearDown();
  }
  SetUp();
}

// A copy started or cancelled by a request the module answers only after
// zelmird's wait may still be started or cancelled: the request is neither
// done nor failed ("Try again later"), and the protection takes no other
// request until the module's answer is known.
TEST_F(UnixCmdTest, CopyRequestAnsweredLateIsNeitherDoneNorFailed) {
  struct Case {
    const char* what;
    uint8_t cmd;
    int late;
    uint64_t status;
  } cases[] = {
      {"sync", DISK_SYNC, HM_NL_CMD_INITIALIZE, 0},
      {"resync", DISK_RESYNC, HM_NL_CMD_CANCEL_INITIALIZE, 1ull << HM_INITIALIZE_ON},
      {"stop sync", DISK_STOP_SYNC, HM_NL_CMD_CANCEL_INITIALIZE, 1ull << HM_INITIALIZE_ON},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    k.status = fake::status_with(c.status, true, true);
    protect();
    k.late_cmd = c.late;
    EXPECT_EQ(call(c.cmd, desc(kSig)).h.retcode, UN_RET_TRY_AGAIN);
    k.late_cmd = -1;
    k.requests.clear();
    EXPECT_EQ(call(c.cmd, desc(kSig)).h.retcode, UN_RET_TRY_AGAIN);
    EXPECT_TRUE(k.commands().empty());
    k.answer_late(0);
    k.status = fake::status_with(0, true, true);
    EXPECT_NE(call(c.cmd, desc(kSig)).h.retcode, UN_RET_TRY_AGAIN) << "known once the module answered";
    TearDown();
  }
  SetUp();
}

TEST_F(UnixCmdTest, SyncSendsTheStoredSpeedFirst) {
  struct hmdev* d = protect();
  k.requests.clear();
  EXPECT_EQ(call(DISK_SYNC, desc(kSig, 5000)).h.retcode, 0);
  EXPECT_EQ(d->sync_speed, 5000);
  EXPECT_EQ(k.commands(), (std::vector<int>{HM_NL_CMD_GET_STATUS, HM_NL_CMD_SET_SYNC_SPEED_MAX,
                                            HM_NL_CMD_INITIALIZE}));
  k.requests.clear();
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, true);
  EXPECT_EQ(call(DISK_SYNC, desc(kSig)).h.retcode, 0);
  EXPECT_EQ(k.commands(), (std::vector<int>{HM_NL_CMD_GET_STATUS, HM_NL_CMD_SET_SYNC_SPEED_MAX}))
      << "a finished copy is not started again";
  k.requests.clear();
  EXPECT_EQ(call(DISK_RESYNC, desc(kSig)).h.retcode, 0);
  EXPECT_EQ(k.commands(), (std::vector<int>{HM_NL_CMD_GET_STATUS, HM_NL_CMD_INITIALIZE}));
}

// While the module's bitmap cannot take a copy (it failed a page write, or
// its file lost its name) a sync sends no Initialize, whether or not a copy
// finished before: it answers success and says that the copy it owes waits
// for the module's next load.  A copy already running is left to run.
TEST_F(UnixCmdTest, SyncWhileTheBitmapCannotTakeACopySaysItWaits) {
  const std::string waits = "no copy of /dev/sdb starts now: ";
  const std::string until = "; the full copy it owes starts by itself once the bitmap loads well, at the "
                            "kernel module's next load";
  const uint64_t failed = 1ull << HM_BITMAP_WRITE_ERR;
  struct {
    const char* what;
    uint64_t status;
    int foreign;
    std::string body;
  } cases[] = {
      {"failed, never copied", failed, 0, waits + "its bitmap failed a page write" + until},
      {"failed after a finished copy", failed | (1ull << HM_INITIALIZE_FINISHED), 0,
       waits + "its bitmap failed a page write" + until},
      {"file not the module's", 1ull << HM_INITIALIZE_FINISHED, 1,
       waits + "its bitmap file is no longer the one the kernel module loaded" + until},
      {"failed while a copy runs", failed | (1ull << HM_INITIALIZE_ON), 0, ""},
  };
  struct hmdev* d = protect();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    k.status = fake::status_with(c.status, true, true);
    d->bitmap_foreign = c.foreign;
    k.requests.clear();
    Reply r = call(DISK_SYNC, desc(kSig));
    EXPECT_EQ(r.h.retcode, 0);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(k.count(HM_NL_CMD_INITIALIZE), 0);
  }
}

TEST_F(UnixCmdTest, ASpeedBeyondSixteenBitsIsRefusedNotCut) {
  struct hmdev* d = protect();
  EXPECT_EQ(call(DISK_SYNC, desc(kSig, 65535)).h.retcode, 0);
  EXPECT_EQ(d->sync_speed, 65535);
  k.requests.clear();
  for (uint8_t cmd : {DISK_SYNC, DISK_RESYNC}) {
    EXPECT_EQ(call(cmd, desc(kSig, 100000)).h.retcode, UN_RET_SET_SPEED_FAILED) << int(cmd);
    EXPECT_EQ(d->sync_speed, 65535) << "the speed set before stays";
  }
  EXPECT_TRUE(k.commands().empty()) << "nothing is sent for a refused speed";
}

TEST_F(UnixCmdTest, SyncRefusesAFaultyMember) {
  protect();
  k.status = fake::status_with(0, true, false);
  EXPECT_EQ(call(DISK_SYNC, desc(kSig)).h.retcode, UN_RET_MIRROR_LOST);
  k.status = fake::status_with(0, false, true);
  EXPECT_EQ(call(DISK_SYNC, desc(kSig)).h.retcode, UN_RET_PRIMARY_LOST);
  k.retcode[HM_NL_CMD_GET_STATUS] = 2;
  EXPECT_EQ(call(DISK_SYNC, desc(kSig)).h.retcode, UN_RET_GET_STATUS_FAILED);
}

TEST_F(UnixCmdTest, ResyncWaitsForTheCopyToStandStill) {
  protect();
  k.status = fake::status_with(1ull << HM_INITIALIZE_ON, true, true);
  k.synced_sequence = {0, 10, 10};  // the check's read, then two polls
  EXPECT_EQ(call(DISK_RESYNC, desc(kSig)).h.retcode, 0);
  EXPECT_EQ(k.count(HM_NL_CMD_CANCEL_INITIALIZE), 1);
  EXPECT_EQ(k.count(HM_NL_CMD_INITIALIZE), 1);
  k.requests.clear();
  k.synced_sequence.clear();
  for (uint64_t i = 1; i <= 20; i++) k.synced_sequence.push_back(i * 100);
  EXPECT_EQ(call(DISK_RESYNC, desc(kSig)).h.retcode, UN_RET_TRY_AGAIN);
  EXPECT_EQ(k.count(HM_NL_CMD_GET_STATUS), 1 + 12) << "the check, then 12 polls";
  EXPECT_EQ(k.count(HM_NL_CMD_INITIALIZE), 0);
}

TEST_F(UnixCmdTest, StopSync) {
  protect();
  EXPECT_EQ(call(DISK_STOP_SYNC, desc(kSig)).h.retcode, UN_RET_NOT_SYNCING);
  k.status = fake::status_with(1ull << HM_RECOVERY_ON, true, true);
  EXPECT_EQ(call(DISK_STOP_SYNC, desc(kSig)).h.retcode, 0);
  EXPECT_EQ(k.count(HM_NL_CMD_CANCEL_INITIALIZE), 1);
}

TEST_F(UnixCmdTest, StatusReportAndRecords) {
  protect();
  hm_nl_status_t st = fake::status_with(1ull << HM_INITIALIZE_ON, true, true);
  st.sector_synced = 1048576;
  k.status = st;
  Reply r = call(GET_STATUS, desc(kSig));
  ASSERT_EQ(r.h.retcode, 0);
  EXPECT_EQ(r.body.size(), strlen(r.body.c_str())) << "no terminator";
  EXPECT_EQ(r.body.substr(0, r.body.find("\tPrimary")),
            "Hmdev:\nIndex ID:\t0\nBackup Mode:\tHM_BACKUP\nSync Status:\tSync On\nRun Status: "
            "\tRunning\nSync Percent:\t50%[1048576, 2097152]\n");
  EXPECT_NE(r.body.find("\tName:         \t\t/dev/sdc\n\tVolume ID:    \t\t" +
                        std::string(kMirrorGuid) + "\n\tVolume Size:  \t\t2147483648 Bytes\n"
                        "\tVolume Status:\t\tUp\n"),
            std::string::npos)
      << r.body;

  add_disk("sdd", {fake::sig_guid(0x2), 1 << 30, 2, false, 0x2});
  add_disk("sde", {"7c3f1b2a-1111-2222-3333-444455556666", 1ull << 31, 2, true, 0});
  add_disk("sdf", {fake::sig_guid(0x3), 1 << 30, 2, false, 0x3});
  add_disk("sdg", {"8c3f1b2a-1111-2222-3333-444455556666", 1ull << 31, 2, true, 0});
  call(SET_DISK_PROTECT, protect_body(2, "/dev/sdd", "/dev/sde", "7c3f1b2a-1111-2222-3333-444455556666"));
  call(SET_DISK_PROTECT, protect_body(3, "/dev/sdf", "/dev/sdg", "8c3f1b2a-1111-2222-3333-444455556666"));
  call(UN_CMD_API_GET_STATUS, "");  // the module took the new mirrors, then one failed
  k.status = fake::status_with((1ull << HM_INITIALIZE_FINISHED) | (1ull << HM_RECOVERY_ON), true, false);
  Reply all = call(UN_CMD_API_GET_STATUS, "");
  ASSERT_EQ(all.body.size(), 1165u);
  hm_api_status_t rec;
  memcpy(&rec, all.body.data() + 2 * 388, sizeof(rec));
  EXPECT_EQ(rec.index, 2);
  EXPECT_STREQ(rec.sync_status, "Recovery On");
  EXPECT_STREQ(rec.mirror_status, "Faulty");
  EXPECT_STREQ(rec.primary_path, "/dev/sdf");
  EXPECT_STREQ(rec.mirror_guid, "8c3f1b2a-1111-2222-3333-444455556666");
  EXPECT_EQ(rec.percent, 0) << "a recovery does not count as finished: the copy position counts";
  Reply text = call(GET_STATUS_ALL, "");
  EXPECT_EQ(text.body.back(), '\0');
  EXPECT_NE(text.body.find("Sync Finished, Recovery On"), std::string::npos);

  // A copy owed (a bitmap loaded with bits set) whose thread has not begun
  // yet is no more in sync than one that runs.
  k.status = fake::status_with((1ull << HM_INITIALIZE_FINISHED) | (1ull << HM_RECOVERY_NEEDED), true, true);
  all = call(UN_CMD_API_GET_STATUS, "");
  memcpy(&rec, all.body.data(), sizeof(rec));
  EXPECT_STREQ(rec.sync_status, "Recovery On");
  EXPECT_LT(rec.percent, 100);
}

// Without its bitmap installed the module does not run a protection: neither
// report may call it running.
TEST_F(UnixCmdTest, ProtectionWithoutBitmapIsReportedStopped) {
  protect();
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, true);
  k.status.bitmap_status = 0;
  Reply r = call(UN_CMD_API_GET_STATUS, desc(kSig));
  ASSERT_EQ(r.h.retcode, 0);
  hm_api_status_t rec;
  memcpy(&rec, r.body.data(), sizeof(rec));
  EXPECT_STREQ(rec.run_status, "Stopped");
  EXPECT_NE(call(GET_STATUS, desc(kSig)).body.find("Run Status: \tStopped\n"), std::string::npos);
  k.status.bitmap_status = 1;
  memcpy(&rec, call(UN_CMD_API_GET_STATUS, desc(kSig)).body.data(), sizeof(rec));
  EXPECT_STREQ(rec.run_status, "Running");
}

TEST_F(UnixCmdTest, EmptyRegistryStatusAllIsOneZeroByte) {
  Reply r = call(GET_STATUS_ALL, "");
  EXPECT_EQ(r.h.retcode, 0);
  EXPECT_EQ(r.body, std::string(1, '\0'));
  EXPECT_EQ(call(UN_CMD_API_GET_STATUS, "").body, std::string(1, '\0'));
}

// An hmdev.conf that could not be read: the status of every protection and
// of a disk not found says so, and a protect made meanwhile is answered as
// not saved with its true cause.
TEST_F(UnixCmdTest, AFileNotReadWholeIsSaidWithTheStatus) {
  ASSERT_EQ(mkdir(path("conf/hmdev.conf").c_str(), 0755), 0);
  init_hmdev_info();
  ASSERT_EQ(hm_conf_read_whole(), 0);
  const std::string note = "hmdev.conf was not read whole at start-up (it could not be read: Is a directory)";
  Reply r = call(GET_STATUS_ALL, "");
  EXPECT_EQ(r.h.retcode, 0);
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\0');
  EXPECT_NE(r.body.find(note + ": the protections it names are not listed\n"), std::string::npos) << r.body;
  EXPECT_EQ(call(UN_CMD_API_GET_STATUS, "").body, std::string(1, '\0')) << "records only";

  libtest::take_syslog();
  EXPECT_EQ(call(GET_STATUS, desc(kSig)).h.retcode, (uint32_t)UN_RET_NOT_IN_PROTECTION);
  EXPECT_EQ(call(SET_DISK_PROTECT, protect_body(kSig, "/dev/sdb", "/dev/sdc", kMirrorGuid)).h.retcode,
            (uint32_t)UN_RET_NOT_SAVED);
  std::string errors;
  for (const auto& l : libtest::take_syslog())
    if (l.priority == LOG_ERR) errors += l.text + "\n";
  EXPECT_NE(errors.find("status of disk 5d3f2a10: in no protection that was read, but "), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("the protection is made but could not be saved: "), std::string::npos) << errors;
  EXPECT_NE(errors.find(note + "; nothing is saved until zelmird starts"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Read-only"), std::string::npos) << errors;
  r = call(GET_STATUS_ALL, "");
  EXPECT_EQ(r.body.find("Hmdev:"), 0u) << "the protection made is listed first: " << r.body;
  EXPECT_NE(r.body.find(note), std::string::npos);
  rmdir(path("conf/hmdev.conf").c_str());
}

TEST_F(UnixCmdTest, HmdevInfo) {
  protect();
  EXPECT_EQ(call(GET_HMDEV_INFO, "", 5).h.retcode, UN_RET_HMDEV_NOT_FOUND);
  Reply r = call(GET_HMDEV_INFO, "", 0);
  ASSERT_EQ(r.h.retcode, 0);
  hm_un_desc_t p, m;
  memcpy(&p, r.body.data(), 16);
  memcpy(&m, r.body.data() + 16, 16);
  EXPECT_EQ(p.kind, 1);
  EXPECT_EQ(p.id.signature, kSig);
  EXPECT_EQ(r.body.substr(p.path_off, p.path_len), "/dev/sdb");
  EXPECT_EQ(m.kind, 2);
  EXPECT_EQ(r.body.substr(m.path_off, m.path_len), "/dev/sdc");
  EXPECT_EQ(r.body.substr(m.id.g.guid_off, m.id.g.guid_len), kMirrorGuid);
  EXPECT_EQ(r.body.size(), 32u + 8 + 8 + 36);
}

TEST_F(UnixCmdTest, DiskList) {
  add_disk("loop0", {"x", 1, 2, false, 1});
  add_disk("sr0", {"x", 1, 2, false, 1});
  Reply r = call(DISK_LIST, "");
  EXPECT_EQ(r.body.back(), '\0');
  EXPECT_EQ(std::string(r.body.c_str()),
            "Disk:\t/dev/sdb\nSize:\t1073741824 Bytes, 1 GB\nDisk identifier: 0x5d3f2a10\n\n"
            "Disk:\t/dev/sdc\nSize:\t2147483648 Bytes, 2 GB\nUVO ZELSolution Guid: " +
                std::string(kMirrorGuid) + "\n\n")
      << "loop and sr devices are left out";
}

// Lists that waited in line behind one are answered by it: it read the
// disks after they were received.  A list received after a disk was signed
// anew reads it again, as does one after a device came.
TEST_F(UnixCmdTest, ListsWaitingInLineShareOneReadOfTheDisks) {
  fake::listing = "sdb sdc";
  counted::install();
  auto body = [](const Reply& r) { return std::string(r.body.c_str()); };
  uint64_t waited = hm_disk_view_stamp();
  std::string first = body(call(DISK_LIST, ""));
  ASSERT_NE(first.find("0x5d3f2a10"), std::string::npos) << first;
  counted::asked = 0;
  EXPECT_EQ(body(call(DISK_LIST, "", 0, -1, waited)), first);
  EXPECT_EQ(counted::asked.load(), 0) << "answered by the list made after it was received";

  fake::disks["/dev/sdb"].signature = 0x0badcafe;
  uint64_t later = hm_disk_view_stamp();
  EXPECT_NE(body(call(DISK_LIST, "")).find("0x0badcafe"), std::string::npos);
  add_disk("sdd", {fake::sig_guid(0x1234), 1 << 30, 2, false, 0x1234});
  fake::listing += " sdd";
  EXPECT_NE(body(call(DISK_LIST, "", 0, -1, later)).find("/dev/sdd"), std::string::npos) << "the listing changed";
}

TEST_F(UnixCmdTest, DebugAndEmptyHandlers) {
  Reply r = call(UN_CMD_ZELMIRD_DEBUG_SET, "", 3);
  EXPECT_EQ(r.h.cmd, UN_CMD_ZELMIRD_DEBUG_SET);
  EXPECT_EQ(r.h.arg, 3);
  EXPECT_EQ(set_log_level(7), 7);
  for (int cmd = UN_CMD_DISK_FAIL; cmd <= UN_CMD_DISK_ADD; cmd++) {
    Reply z = call((uint8_t)cmd, "/dev/sdb");
    hm_header_t zero{};
    EXPECT_EQ(memcmp(&z.h, &zero, sizeof(zero)), 0) << cmd;
  }
}

TEST_F(UnixCmdTest, UpdateFollowsARenamedPrimary) {
  struct hmdev* d = protect();
  // sdb comes back as sdh.
  fake::Disk moved = fake::disks["/dev/sdb"];
  fake::disks.erase("/dev/sdb");
  fake::block_names = {"sdc", "sdh"};
  fake::disks["/dev/sdh"] = moved;
  hm_un_update_req_t rq{};
  rq.mode = 1;
  rq.disk.kind = HM_UN_DESC_SIGNATURE;
  rq.disk.id.signature = kSig;
  rq.disk.path_off = 16;
  rq.disk.path_len = 8;
  std::string body = std::string(reinterpret_cast<char*>(&rq), sizeof(rq)) + "/dev/sdh";
  k.requests.clear();
  EXPECT_EQ(call(UN_CMD_UPDATE_DISK, body).h.retcode, 0);
  EXPECT_STREQ(d->primary->name, "/dev/sdh");
  EXPECT_EQ(k.commands(), std::vector<int>{HM_NL_CMD_ADD_PROTECT});
  k.retcode[HM_NL_CMD_ADD_PROTECT] = 12;
  EXPECT_EQ(call(UN_CMD_UPDATE_DISK, body).h.retcode, 1) << "a refused Add Protection is a failure";

  // A partition whose sector 0 holds the signature is not the primary.
  k.retcode.clear();
  add_disk("sdh1", {fake::sig_guid(kSig), 1 << 29, 2, false, kSig, true});
  rq.disk.path_len = 9;
  body = std::string(reinterpret_cast<char*>(&rq), sizeof(rq)) + "/dev/sdh1";
  k.requests.clear();
  EXPECT_EQ(call(UN_CMD_UPDATE_DISK, body).h.retcode, 1);
  EXPECT_TRUE(k.commands().empty());
}

// An update of one member while the other member's own disk does not
// answer: the other is not judged, so it is neither marked missing nor sent
// as absent; the Add names it by its path, which leaves the member the
// module runs as it is, and the next status pass does not take it out.
TEST_F(UnixCmdTest, UpdateLeavesTheOtherMemberWhoseDiskDoesNotAnswer) {
  struct hmdev* d = protect();
  ASSERT_NE(d, nullptr);
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, true);
  struct Case {
    const char* named;
    const char* silent;
  } cases[] = {{"/dev/sdb", "/dev/sdc"}, {"/dev/sdc", "/dev/sdb"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    hm_un_update_req_t rq{};
    rq.mode = 1;
    rq.disk.path_off = 16;
    rq.disk.path_len = 8;
    std::string texts = c.named;
    if (std::string(c.named) == "/dev/sdb") {
      rq.disk.kind = HM_UN_DESC_SIGNATURE;
      rq.disk.id.signature = kSig;
    } else {
      rq.disk.kind = HM_UN_DESC_GUID;
      rq.disk.id.g.guid_off = 24;
      rq.disk.id.g.guid_len = (uint16_t)strlen(kMirrorGuid);
      texts += kMirrorGuid;
    }
    std::string body = std::string(reinterpret_cast<char*>(&rq), sizeof(rq)) + texts;
    fake::disks[c.silent].not_answering = true;
    k.requests.clear();
    EXPECT_EQ(call(UN_CMD_UPDATE_DISK, body).h.retcode, 0);
    EXPECT_STREQ(d->primary->name, "/dev/sdb");
    EXPECT_STREQ(d->mirror->name, "/dev/sdc");
    ASSERT_EQ(k.commands(), std::vector<int>{HM_NL_CMD_ADD_PROTECT});
    std::string add(k.requests[0].body.begin(), k.requests[0].body.end());
    EXPECT_EQ(add.find("/dev/sdb?"), std::string::npos) << "no member is sent as absent";
    EXPECT_EQ(add.substr(add.size() - 8), "/dev/sdc") << "the mirror's path closes the body";
    k.requests.clear();
    hm_workd_pass();
    EXPECT_EQ(k.commands(), std::vector<int>{HM_NL_CMD_GET_STATUS}) << "nothing is taken out";
    EXPECT_STREQ(d->mirror->name, "/dev/sdc");
    fake::disks[c.silent].not_answering = false;

    // The named disk itself does not answer: refused, nothing sent, and
    // not said to be some other disk.
    fake::disks[c.named].not_answering = true;
    k.requests.clear();
    libtest::take_syslog();
    EXPECT_EQ(call(UN_CMD_UPDATE_DISK, body).h.retcode, 1);
    EXPECT_TRUE(k.commands().empty());
    EXPECT_TRUE(libtest::syslog_contains(std::string(c.named) + " does not answer now"));
    EXPECT_FALSE(libtest::syslog_contains("is not the disk of that identity"));
    fake::disks[c.named].not_answering = false;
  }
}

TEST_F(UnixCmdTest, LocalMarkReportsAFailedOutsideMark) {
  protect();
  k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, true);
  std::string name = std::string("zel_{") + kMirrorGuid + "}";
  EXPECT_EQ(call(UN_CMD_API_CREATE_CDP, name).h.retcode, 0);
  ASSERT_EQ(fake::marks.size(), 1u);
  EXPECT_EQ(fake::marks[0].name, std::string("{") + kMirrorGuid + "}");
  EXPECT_EQ(fake::marks[0].time_flag, 0);
  fake::mark_result = -5;
  EXPECT_EQ(call(UN_CMD_API_CREATE_CDP, name).h.retcode, UN_RET_MARK_CDP_FAILED);
  EXPECT_EQ(hm_nl_forbid_count(), 0);
}

// Requests that do not hold what their command reads: each is refused with
// its command's code, never read past its body.
TEST_F(UnixCmdTest, MalformedRequests) {
  protect();
  std::string good = protect_body(0x77, "/dev/sdd", "/dev/sde", "7c3f1b2a-1111-2222-3333-444455556666");
  auto patched = [&](size_t at, uint16_t v) {
    std::string s = good;
    memcpy(&s[at], &v, 2);
    return s;
  };
  struct {
    const char* what;
    uint8_t cmd;
    std::string body;
    int declared;
    int code;
  } cases[] = {
      {"protect body shorter than its fixed part", SET_DISK_PROTECT, good.substr(0, 20), -1,
       UN_RET_PRIMARY_CREATE_FAILED},
      {"primary path past the body", SET_DISK_PROTECT, patched(4 + 2, 60000), -1,
       UN_RET_PRIMARY_CREATE_FAILED},
      {"primary path longer than its field", SET_DISK_PROTECT, patched(4 + 4, 200), -1,
       UN_RET_PRIMARY_CREATE_FAILED},
      {"mirror path past the body", SET_DISK_PROTECT, patched(20 + 4, 1000), -1,
       UN_RET_MIRROR_CREATE_FAILED},
      {"mirror guid past the body", SET_DISK_PROTECT, patched(20 + 8, 1020), -1,
       UN_RET_MIRROR_CREATE_FAILED},
      {"protect with the mirror kind wrong", SET_DISK_PROTECT,
       [&] { std::string s = good; s[20] = 1; return s; }(), -1, UN_RET_MIRROR_CREATE_FAILED},
      {"descriptor cut short", CANCEL_DISK_PROTECT, desc(kSig).substr(0, 10), -1,
       UN_RET_NOT_IN_PROTECTION},
      {"sync without body", DISK_SYNC, "", -1, UN_RET_NOT_IN_PROTECTION},
      {"status descriptor cut short", GET_STATUS, desc(kSig).substr(0, 15), -1,
       UN_RET_NOT_IN_PROTECTION},
      {"body longer than the request area", GET_STATUS, desc(kSig) + std::string(2000, 'x'), -1,
       UN_RET_NOT_IN_PROTECTION},
      {"update body cut short", UN_CMD_UPDATE_DISK, std::string(10, '\0'), -1, 1},
      {"mark name too long", UN_CMD_API_CREATE_CDP, "zel_{" + std::string(200, 'a') + "}", -1,
       UN_RET_MARK_CDP_FAILED},
      {"mark without name", UN_CMD_API_CREATE_CDP, "", -1, UN_RET_MARK_CDP_FAILED},
      {"mark of a short name", UN_CMD_API_CREATE_CDP, "zel_{}", -1, UN_RET_MARK_CDP_FAILED},
      {"command 0", CMD_NONE, "", -1, UN_RET_BAD_INDEX},
      {"command 20", 20, "", -1, UN_RET_BAD_INDEX},
      {"command 255", 255, desc(kSig), -1, UN_RET_BAD_INDEX},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    k.requests.clear();
    Reply r = call(c.cmd, c.body, 0, c.declared);
    EXPECT_EQ(r.h.cmd, c.cmd);
    EXPECT_EQ(r.h.retcode, c.code);
    EXPECT_EQ(r.h.body_len, 0);
    EXPECT_EQ(k.count(HM_NL_CMD_ADD_PROTECT), 0);
  }
  EXPECT_EQ(hmdev_registry.hmdev_list.next->next, &hmdev_registry.hmdev_list) << "one protection";
}

}  // namespace
