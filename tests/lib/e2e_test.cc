// The library's SCSI, size and identity routines on the disks of one
// simulated host, run inside it through mirapi_probe.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "simhost.h"

namespace {

using testsupport::SimHost;

const char kGuid1[] = "6a1f0c3e-5b7d-4e21-9c3a-0d4e5f607182";   // sdc
const char kGuid2[] = "7b2e1d4f-6c8e-4f32-8d4b-1e5f60718293";   // sde
const uint32_t kSigB = 0x5ee0b001;      // sdb, the partitioned plain disk
const uint32_t kSigPart = 0x5ee0b0a1;   // what sits at byte 440 of sdb1
const uint32_t kSigF = 0x5ee0f00f;      // sdf, the disk a test holds
const uint64_t kMiB = 1024 * 1024;

// The value of "key=" in a probe's output line ("" when absent).
std::string kv(const std::string& out, const std::string& key) {
  std::string pat = key + "=";
  size_t p = 0;
  while ((p = out.find(pat, p)) != std::string::npos) {
    if (p == 0 || out[p - 1] == ' ' || out[p - 1] == '\n') {
      size_t e = out.find_first_of(" \n", p);
      return out.substr(p + pat.size(), e == std::string::npos ? e : e - p - pat.size());
    }
    p += pat.size();
  }
  return "";
}

void put_le32(std::fstream& f, uint64_t off, uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  f.seekp(static_cast<std::streamoff>(off));
  f.write(reinterpret_cast<char*>(b), 4);
}

uint32_t get_le32(const std::string& image, uint64_t off) {
  std::ifstream f(image, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(off));
  unsigned char b[4] = {};
  f.read(reinterpret_cast<char*>(b), 4);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

class LibE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = std::make_unique<SimHost>(
        std::vector<std::string>{"--disk", "sdb:64M", "--lun", std::string("sdc:64M:") + kGuid1,
                                 "--disk", "sdd:8M", "--lun", std::string("sde:32M:") + kGuid2,
                                 "--disk", "sdf:8M"},
        false);
    // sdb: signed, with one partition from 1 MiB whose own byte 440 holds
    // another value, which no lookup may take for a disk signature.
    std::fstream f(host_->image("sdb"), std::ios::in | std::ios::out | std::ios::binary);
    put_le32(f, 440, kSigB);
    unsigned char entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0};
    f.seekp(446);
    f.write(reinterpret_cast<char*>(entry), 8);
    put_le32(f, 446 + 8, 2048);
    put_le32(f, 446 + 12, 16384);
    f.seekp(510);
    f.write("\x55\xaa", 2);
    put_le32(f, 2048 * 512 + 440, kSigPart);
    f.close();
    std::fstream held(host_->image("sdf"), std::ios::in | std::ios::out | std::ios::binary);
    put_le32(held, 440, kSigF);
    held.close();
    host_->start();
  }
  static void TearDownTestSuite() { host_.reset(); }

  static std::string probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testsupport::test_program("mirapi_probe")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = host_->exec(argv);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
  static void simctl(const std::vector<std::string>& args) {
    auto r = host_->simctl(args);
    ASSERT_EQ(r.status, 0) << r.out;
  }

  static std::unique_ptr<SimHost> host_;
};

std::unique_ptr<SimHost> LibE2e::host_;

TEST_F(LibE2e, InquiryVpdAndCapacity) {
  EXPECT_EQ(kv(probe({"inquiry", "/dev/sdc"}), "zel"), "1");
  EXPECT_EQ(kv(probe({"inquiry", "/dev/sdb"}), "zel"), "0");

  std::string out = probe({"guid", "/dev/sdc"});
  EXPECT_EQ(kv(out, "rc"), "0") << out;
  EXPECT_EQ(kv(out, "guid"), kGuid1);
  EXPECT_NE(kv(probe({"guid", "/dev/sdb"}), "rc"), "0");   // no GUID designator

  EXPECT_EQ(kv(probe({"cap", "/dev/sdc"}), "size"), std::to_string(64 * kMiB));
  EXPECT_EQ(kv(probe({"cap", "/dev/sde"}), "size"), std::to_string(32 * kMiB));
  out = probe({"sysfs-size", "/dev/sdb"});
  EXPECT_EQ(kv(out, "rc"), "0") << out;
  EXPECT_EQ(kv(out, "size"), std::to_string(64 * kMiB));
  EXPECT_EQ(kv(probe({"sysfs-size", "sdd"}), "size"), std::to_string(8 * kMiB));
  EXPECT_EQ(kv(probe({"device-size", "/dev/sdd"}), "size"), std::to_string(8 * kMiB));
}

TEST_F(LibE2e, PathStateOfHealthyDisks) {
  EXPECT_EQ(kv(probe({"tur", "/dev/sdc"}), "state"), "2");
  EXPECT_EQ(kv(probe({"path", "/dev/sdc"}), "state"), "2");
  EXPECT_NE(kv(probe({"path", "/dev/sdb"}), "state"), "1");
  EXPECT_EQ(kv(probe({"direct", "/dev/sdb"}), "rc"), "0");
}

TEST_F(LibE2e, SignatureRoundTrip) {
  std::string out = probe({"sig-get", "/dev/sdd"});
  EXPECT_EQ(kv(out, "rc"), "0") << out;
  EXPECT_EQ(kv(out, "sig"), "00000000");
  // Never signed: no identity, and signature 0 finds nothing.
  EXPECT_EQ(kv(probe({"id", "/dev/sdd"}), "rc"), "-1");
  EXPECT_EQ(kv(probe({"find-sig", "0"}), "rc"), "-1");

  EXPECT_EQ(kv(probe({"sig-set", "/dev/sdd", "1234abcd"}), "rc"), "0");
  EXPECT_EQ(kv(probe({"sig-get", "/dev/sdd"}), "sig"), "1234abcd");
  EXPECT_EQ(get_le32(host_->image("sdd"), 440), 0x1234abcdu);
  EXPECT_EQ(kv(probe({"id", "/dev/sdd"}), "id"), "1234abcd-0000-0000-0000-000000000000");
  out = probe({"find-sig", "1234abcd"});
  EXPECT_EQ(kv(out, "rc"), "0") << out;
  EXPECT_EQ(kv(out, "path"), "/dev/sdd");
}

TEST_F(LibE2e, LookupBySignatureSkipsLunsAndPartitions) {
  char sig[16];
  snprintf(sig, sizeof(sig), "%08x", kSigB);
  std::string out = probe({"find-sig", sig});
  EXPECT_EQ(kv(out, "rc"), "0") << out;
  EXPECT_EQ(kv(out, "path"), "/dev/sdb");
  // The partition is there and its byte 440 holds kSigPart, yet it is no disk.
  snprintf(sig, sizeof(sig), "%08x", kSigPart);
  out = probe({"sig-get", "/dev/sdb1"});
  ASSERT_EQ(kv(out, "rc"), "0") << out;
  ASSERT_EQ(kv(out, "sig"), sig);
  EXPECT_EQ(kv(probe({"find-sig", sig}), "rc"), "-1");
  EXPECT_EQ(kv(probe({"find-sig", "0badf00d"}), "rc"), "-1");
  EXPECT_EQ(kv(probe({"id", "/dev/sdc"}), "id"), kGuid1);
  // A second plain disk with sdb's signature, as a clone of it: the
  // signature names neither.
  snprintf(sig, sizeof(sig), "%08x", kSigB);
  std::string was = kv(probe({"sig-get", "/dev/sdd"}), "sig");
  ASSERT_EQ(kv(probe({"sig-set", "/dev/sdd", sig}), "rc"), "0");
  out = probe({"find-sig", sig});
  EXPECT_EQ(kv(out, "rc"), "-1") << out;
  ASSERT_EQ(kv(probe({"sig-set", "/dev/sdd", was}), "rc"), "0");
}

TEST_F(LibE2e, LookupByGuidMatchesTheWholeText) {
  std::string out = probe({"find-guid", kGuid1});
  EXPECT_EQ(kv(out, "rc"), "0") << out;
  EXPECT_EQ(kv(out, "path"), "/dev/sdc");
  EXPECT_EQ(kv(probe({"find-guid", kGuid2}), "path"), "/dev/sde");
  EXPECT_EQ(kv(probe({"find-guid", std::string(kGuid1).substr(0, 20)}), "rc"), "-1");
  EXPECT_EQ(kv(probe({"find-guid", std::string(kGuid1) + "0"}), "rc"), "-1");
}

TEST_F(LibE2e, ProtectRequestOnTheWire) {
  char primary[40];
  snprintf(primary, sizeof(primary), "%08x-0000-0000-0000-000000000000", kSigB);
  std::string out = probe({"protect", primary, kGuid1});
  EXPECT_EQ(kv(out, "rc"), "0") << out;
  EXPECT_EQ(kv(out, "requests"), "2") << out;
  // The status request, then SET_DISK_PROTECT: mode 1, the primary (kind 1,
  // "/dev/sdb" at 36), the mirror (kind 2, "/dev/sdc" at 44, GUID at 52),
  // the texts and 4 zero bytes; body length 40 + 8 + 8 + 36 = 92.
  std::string guid_hex;
  for (const char* c = kGuid1; *c; c++) {
    char b[3];
    snprintf(b, sizeof(b), "%02x", static_cast<unsigned char>(*c));
    guid_hex += b;
  }
  std::string want_status = "0f0000000000";
  std::string want_protect = std::string("01005c000000") + "01000000" +
                             "0100" "2400" "0800" "0000" "01b0e05e" "00000000" +
                             "0200" "2c00" "0800" "0000" "3400" "2400" "00000000" +
                             "2f6465762f736462" + "2f6465762f736463" + guid_hex + "00000000";
  size_t p = out.find("req=");
  ASSERT_NE(p, std::string::npos) << out;
  EXPECT_EQ(kv(out.substr(p), "req"), want_status);
  size_t q = out.find("req=", p + 4);
  ASSERT_NE(q, std::string::npos) << out;
  EXPECT_EQ(kv(out.substr(q), "req"), want_protect);

  // A primary already serving as another protection's mirror: refused after
  // the status request.
  out = probe({"protect", primary, kGuid1, primary});
  EXPECT_EQ(kv(out, "rc"), "-1") << out;
  EXPECT_EQ(kv(out, "requests"), "1") << out;

  // A mirror smaller than the primary: refused after the status request.
  out = probe({"protect", primary, kGuid2});
  EXPECT_EQ(kv(out, "rc"), "-1") << out;
  EXPECT_EQ(kv(out, "requests"), "1") << out;

  // Disks the one walk must not take: no LUN with the whole GUID, a plain
  // disk named by a GUID, and a clone beside the primary; nothing is asked.
  char sig[16];
  snprintf(sig, sizeof(sig), "%08x", kSigB);
  std::string was = kv(probe({"sig-get", "/dev/sdd"}), "sig");
  const struct {
    const char* what;
    std::string mirror;
    bool clone;
  } refused[] = {
      {"a GUID cut short", std::string(kGuid1).substr(0, 20), false},
      {"the primary's own identity as the mirror's GUID", primary, false},
      {"a clone carries the signature", kGuid1, true},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    if (r.clone) ASSERT_EQ(kv(probe({"sig-set", "/dev/sdd", sig}), "rc"), "0");
    out = probe({"protect", primary, r.mirror});
    if (r.clone) ASSERT_EQ(kv(probe({"sig-set", "/dev/sdd", was}), "rc"), "0");
    EXPECT_EQ(kv(out, "rc"), "-1") << out;
    EXPECT_EQ(kv(out, "requests"), "0") << out;
  }
}

TEST_F(LibE2e, MalformedVpdPages) {
  for (const char* knob : {"vpd_page_len_over", "short_designator", "bad_guid_char"}) {
    simctl({"disk", "knob", "sde", knob});
    std::string out = probe({"guid", "/dev/sde"});
    EXPECT_NE(kv(out, "rc"), "0") << knob << ": " << out;
    EXPECT_EQ(kv(probe({"find-guid", kGuid2}), "rc"), "-1") << knob;
    EXPECT_EQ(kv(probe({"id", "/dev/sde"}), "rc"), "-1") << knob;
  }
  simctl({"disk", "knob", "sde", "none"});
  EXPECT_EQ(kv(probe({"guid", "/dev/sde"}), "guid"), kGuid2);
}

TEST_F(LibE2e, StandbyAndOfflineDisks) {
  simctl({"disk", "knob", "sde", "standby"});
  EXPECT_EQ(kv(probe({"tur", "/dev/sde"}), "state"), "3");
  EXPECT_EQ(kv(probe({"path", "/dev/sde"}), "state"), "3");
  simctl({"disk", "knob", "sde", "none"});
  EXPECT_EQ(kv(probe({"tur", "/dev/sde"}), "state"), "2");

  simctl({"disk", "offline", "sde"});
  EXPECT_EQ(kv(probe({"tur", "/dev/sde"}), "state"), "1");
  EXPECT_EQ(kv(probe({"path", "/dev/sde"}), "state"), "1");
  EXPECT_EQ(kv(probe({"direct", "/dev/sde"}), "rc"), "-1");
  EXPECT_EQ(kv(probe({"id", "/dev/sde"}), "rc"), "-1");
  // The other disks are still found around it.
  EXPECT_EQ(kv(probe({"find-guid", kGuid1}), "path"), "/dev/sdc");
  simctl({"disk", "heal", "sde"});
  EXPECT_EQ(kv(probe({"path", "/dev/sde"}), "state"), "2");
}

// A SCSI command that did not complete is no answer: a storage LUN whose
// INQUIRY fails as on a lost path, or ends at its time-out, is not told
// from another disk (before, the zeroed data read as a plain disk's), and
// its size is not read as zero or as anything else.
TEST_F(LibE2e, ACommandThatDidNotCompleteIsAFailure) {
  ASSERT_EQ(kv(probe({"inquiry", "/dev/sde"}), "zel"), "1") << "answers before the hold";
  const std::vector<std::string> rules[] = {
      {"0", "fail"},             // a path error, answered at once
      {"-1", "ok", "honour"},    // held past the command's own time-out
  };
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule[0] + " " + rule[1]);
    std::vector<std::string> args = {"disk", "scsi-delay", "sde"};
    args.insert(args.end(), rule.begin(), rule.end());
    simctl(args);
    EXPECT_EQ(kv(probe({"inquiry", "/dev/sde"}), "zel"), "-1");
    std::string out = probe({"cap", "/dev/sde"});
    EXPECT_EQ(kv(out, "rc"), "-1") << out;
    simctl({"disk", "scsi-delay", "sde", "off"});
  }
  EXPECT_EQ(kv(probe({"inquiry", "/dev/sde"}), "zel"), "1");
}

}  // namespace

// A plain disk that does not answer (its path gone; every read of it held):
// each lookup, in a process of its own, ends within the prober's bound,
// finds the disks around it, never takes the held disk for the carrier of
// its signature, and exits cleanly with the read of that disk still out.
TEST_F(LibE2e, AHeldDiskHoldsUpNoLookupAndCarriesNothing) {
  char sig_b[16], sig_f[16], primary_b[40], primary_f[40];
  snprintf(sig_b, sizeof(sig_b), "%08x", kSigB);
  snprintf(sig_f, sizeof(sig_f), "%08x", kSigF);
  snprintf(primary_b, sizeof(primary_b), "%s-0000-0000-0000-000000000000", sig_b);
  snprintf(primary_f, sizeof(primary_f), "%s-0000-0000-0000-000000000000", sig_f);
  {
    std::string out = probe({"find-sig", sig_f});
    ASSERT_EQ(kv(out, "path"), "/dev/sdf") << "the held disk answers before the hold: " << out;
  }
  simctl({"disk", "delay", "sdf", "-1"});
  const struct {
    std::vector<std::string> args;
    const char* key;
    std::string want;
  } cases[] = {
      {{"find-sig", sig_b}, "path", "/dev/sdb"},
      {{"find-guid", kGuid1}, "path", "/dev/sdc"},
      {{"protect", primary_b, kGuid1}, "requests", "2"},
      // The held disk carries nothing: no lookup names it, and a protect of
      // it fails before anything is asked of zelmird.
      {{"find-sig", sig_f}, "rc", "-1"},
      {{"protect", primary_f, kGuid1}, "requests", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // timeout(1) turns a lookup that waits on the disk into a failure
    // rather than a test that never ends.
    std::vector<std::string> argv = {"timeout", "30", testsupport::test_program("mirapi_probe")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto start = std::chrono::steady_clock::now();
    auto r = host_->exec(argv);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_LT(took, 10.0) << r.out;
    EXPECT_EQ(kv(r.out, c.key), c.want) << r.out;
  }
  simctl({"disk", "delay", "sdf", "off"});
  EXPECT_EQ(kv(probe({"find-sig", sig_f}), "path"), "/dev/sdf");
}
