// The protect's one walk of the disks against the registry's own finding of
// a volume by its identity: a protect must refuse exactly the signatures the
// registry would later find on two disks, and see the same whole disks.
#include <string.h>

#include <functional>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "hm_protect_scan.h"
#include "hm_registry.h"
#include "mirapi/disk_id.h"

namespace {

const char kMirrorGuid[] = "6c3f1b2a-1111-2222-3333-444455556666";
const uint32_t kSig = 0x5d3f2a10;

// Fixture host: sdb is a plain 1 GiB disk whose sector 0 carries kSig, and sdc is a 2 GiB LUN
// known only by its GUID, with no signature.
class ProtectScan : public fake::Host {
 protected:
  void SetUp() override {
    fake::Host::SetUp();
    add_disk("sdb", {fake::sig_guid(kSig), 1 << 30, 2, false, kSig});
    add_disk("sdc", {kMirrorGuid, 1ull << 31, 2, true, 0});
  }
};

TEST_F(ProtectScan, CountsTheCarriersTheRegistryFinds) {
  // A plain disk just like the primary: the same identity, size, ready path and signature.
  const fake::Disk kClone = {fake::sig_guid(kSig), 1 << 30, 2, false, kSig};
  struct {
    const char* what;
    std::function<void()> arrange;
    int carriers;
  } cases[] = {
      {"the primary alone", [] {}, 1},
      {"a plain clone", [&] { add_disk("sdd", kClone); }, 2},
      {"a clone whose path is down",
       [&] {
         fake::Disk d = kClone;
         d.path_state = 1;
         add_disk("sdd", d);
       },
       1},
      // A mirror holds its primary's first sector, signature and all, but is
      // known by its GUID.
      {"a LUN holding the signature in its first sector",
       [&] { add_disk("sdd", {"7c3f1b2a-1111-2222-3333-444455556666", 1 << 30, 2, true, kSig}); }, 1},
      {"a LUN whose GUID is the signature's identity",
       [&] { add_disk("sdd", {fake::sig_guid(kSig), 1 << 30, 2, true, 0}); }, 2},
      {"a plain disk of another signature",
       [&] { add_disk("sdd", {fake::sig_guid(0x1234), 1 << 30, 2, false, 0x1234}); }, 1},
      {"a partition carrying it", [&] {
         fake::Disk d = kClone;
         d.partition = true;
         add_disk("sdb1", d);
       },
       1},
      {"two clones", [&] {
         add_disk("sdd", kClone);
         add_disk("sde", kClone);
       },
       3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh host. The TearDown at the end of the loop empties it again,
    // and the SetUp after the loop leaves a set-up fixture for the framework's own TearDown.
    SetUp();
    c.arrange();
    hm_protect_scan scan;
    hm_scan_for_protect("/dev/sdb", "/dev/sdc", kSig, &scan);
    EXPECT_EQ(scan.walk_rc, 0);
    EXPECT_EQ(scan.carriers, c.carriers);
    char guid[HM_GUID_BUF_LEN], other[HM_NAME_LEN];
    signature_to_uuid(kSig, guid);
    // The registry finds the signature by its identity text, so the signature is turned into that
    // text first.
    int registry = hm_find_disks(guid, HMVOL_ID_SIGNATURE, nullptr, other);
    // The two are compared only on whether a second carrier exists, not on exact counts.
    EXPECT_EQ(scan.carriers > 1, registry > 1);
    if (scan.carriers > 1) {
      // Both must name the same other disk.
      EXPECT_STREQ(scan.other, other);
    }
    EXPECT_TRUE(scan.primary_whole);
    EXPECT_TRUE(scan.mirror_whole);
    TearDown();
  }
  SetUp();
}

TEST_F(ProtectScan, SeesWhichPathsAreWholeDisks) {
  // The last field marks these as partitions, which are listed by sysfs but are no whole disk.
  add_disk("sdb1", {fake::sig_guid(kSig), 1 << 30, 2, false, kSig, true});
  add_disk("sdc1", {kMirrorGuid, 1ull << 31, 2, true, 0, true});
  struct {
    const char *ppath, *mpath;
    int primary_whole, mirror_whole;
  } cases[] = {
      {"/dev/sdb", "/dev/sdc", 1, 1},
      {"/dev/sdb1", "/dev/sdc", 0, 1},
      {"/dev/sdb", "/dev/sdc1", 1, 0},
      {"/dev/sdx", "/dev/sdy", 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.ppath) + " " + c.mpath);
    hm_protect_scan scan;
    hm_scan_for_protect(c.ppath, c.mpath, kSig, &scan);
    EXPECT_EQ(scan.primary_whole, c.primary_whole);
    EXPECT_EQ(scan.mirror_whole, c.mirror_whole);
    // The scan's view must match hm_whole_disk for the same path.
    EXPECT_EQ(scan.primary_whole, hm_whole_disk(c.ppath));
    EXPECT_EQ(scan.mirror_whole, hm_whole_disk(c.mpath));
  }
}

}  // namespace
