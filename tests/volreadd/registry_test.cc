// volreadd's reading of the boot registry and its Add Protection message.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "files.h"
#include "hm_nl.h"
#include "volreadd.h"

namespace {

const std::string kG1 = "1234abcd-0000-0000-0000-000000000000";
const std::string kG2 = "6f1d2c3b-aaaa-bbbb-cccc-0123456789ab";

// Builds one registry line as the parser expects it: primary name, its GUID inside
// volume_id_{...}, mirror name, mirror GUID the same way, then the line_end token and a newline.
std::string reg_line(const std::string& p, const std::string& pg,
                     const std::string& m, const std::string& mg) {
  return p + " volume_id_{" + pg + "} " + m + " volume_id_{" + mg + "} line_end\n";
}

struct Parsed {
  int result;
  std::string pname, pguid, mname, mguid;
};

// snprintf copies the line into an HM_REG_LINE buffer and truncates anything longer, so the
// 600-character case reaches the parser cut short. The four output arrays start uninitialised, so
// parse_reg_line must write each of them, empty when a field is not taken, before they become
// strings.
Parsed parse(const std::string& line) {
  char buf[HM_REG_LINE] = {};
  snprintf(buf, sizeof(buf), "%s", line.c_str());
  char pn[HM_NAME_LEN], pg[HM_NAME_LEN], mn[HM_NAME_LEN], mg[HM_NAME_LEN];
  int r = parse_reg_line(buf, sizeof(buf), pn, pg, mn, mg);
  return {r, pn, pg, mn, mg};
}

TEST(VolreaddParse, RegistryLines) {
  // Both are 127 characters ("/dev/" plus 122), the longest the cases accept. The "too long" cases
  // add one character to reach 128 and must fail.
  const std::string name127 = "/dev/" + std::string(122, 'a');
  const std::string guid127(127, 'g');
  struct {
    const char* what;
    std::string line;
    Parsed want;
  } cases[] = {
      {"both disks", reg_line("/dev/sdb?", kG1, "/dev/sdc?", kG2),
       {0, "/dev/sdb?", kG1, "/dev/sdc?", kG2}},
      {"no mirror token", "/dev/sdb? volume_id_{" + kG1 + "} line_end\n",
       {0, "/dev/sdb?", kG1, "", ""}},
      {"mirror without its brace", "/dev/sdb? volume_id_{" + kG1 + "} /dev/sdc? volume_id_{x\n",
       {-1, "/dev/sdb?", kG1, "", ""}},
      {"leading blank", " " + reg_line("/dev/sdb?", kG1, "/dev/sdc?", kG2), {-1, "", "", "", ""}},
      {"blank line", "\n", {-1, "", "", "", ""}},
      {"no blank at all", std::string(600, 'x'), {-1, "", "", "", ""}},
      {"primary without brace", "/dev/sdb? volume_id_{" + kG1 + "\n", {-1, "", "", "", ""}},
      {"longest fields", reg_line(name127, guid127, name127, guid127),
       {0, name127, guid127, name127, guid127}},
      {"name too long", reg_line(name127 + "b", kG1, "/dev/sdc?", kG2), {-1, "", "", "", ""}},
      {"GUID too long", reg_line("/dev/sdb?", guid127 + "g", "/dev/sdc?", kG2), {-1, "", "", "", ""}},
      {"mirror GUID too long", reg_line("/dev/sdb?", kG1, "/dev/sdc?", guid127 + "g"),
       {-1, "/dev/sdb?", kG1, "", ""}},
  };
  // A bad mirror still returns -1 but leaves the primary's fields filled in. A bad primary leaves
  // all four fields empty.
  for (const auto& c : cases) {
    Parsed got = parse(c.line);
    EXPECT_EQ(got.result, c.want.result) << c.what;
    EXPECT_EQ(got.pname, c.want.pname) << c.what;
    EXPECT_EQ(got.pguid, c.want.pguid) << c.what;
    EXPECT_EQ(got.mname, c.want.mname) << c.what;
    EXPECT_EQ(got.mguid, c.want.mguid) << c.what;
  }
}

// Each test gets its own temporary directory, and the registry path is pointed into it. The list
// head is initialised in SetUp, so TearDown can free it even when a test loaded nothing.
class VolreaddRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/volreadd-reg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/hmdevs.reg";
    volreadd_set_registry_path_for_test(path_.c_str());
    INIT_LIST_HEAD(&list_);
  }
  // The list is freed and the registry path reset before the directory is removed, so no later
  // test reads this path.
  void TearDown() override {
    free_hmdevs_reg(&list_);
    volreadd_set_registry_path_for_test(nullptr);
    ASSERT_TRUE(testsupport::remove_tree(dir_));
  }
  // load_hmdevs_reg reports through stdout, so its output is captured for the test to match.
  int load(std::string* out) {
    testing::internal::CaptureStdout();
    int r = load_hmdevs_reg(&list_);
    *out = testing::internal::GetCapturedStdout();
    return r;
  }
  std::string dir_, path_;
  struct list_head list_;
};

TEST_F(VolreaddRegistry, MissingFile) {
  std::string out;
  EXPECT_EQ(load(&out), -1);
  EXPECT_EQ(out, "HMDEV.CONF file not exist!\n");
}

// A registry that opens but cannot be read (a directory in its place reads
// with EISDIR) is no empty registry: the added disk must not be reported
// as in no protection on its word.
TEST_F(VolreaddRegistry, UnreadableFileIsNoRegistry) {
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  // The directory is readable, so opening succeeds and only the read fails with EISDIR.
  ASSERT_EQ(access(path_.c_str(), R_OK), 0);
  std::string out;
  EXPECT_EQ(load(&out), -1);
  EXPECT_NE(out.find(path_ + " could not be read whole: " + strerror(EISDIR)), std::string::npos)
      << out;
  EXPECT_TRUE(list_empty(&list_));
}

// The file holds, in order, a complete pair, a blank line, a line with no mirror, a pair whose
// primary GUID is empty, and a complete pair whose mirror GUID is the short "7777-x".
TEST_F(VolreaddRegistry, KeepsCompletePairsInFileOrder) {
  std::ofstream(path_) << reg_line("/dev/sdb?", kG1, "/dev/sdc?", kG2)
                       << "\n"
                       << "/dev/sdd? volume_id_{9999aaaa-0000-0000-0000-000000000000} line_end\n"
                       << "/dev/sde? volume_id_{} /dev/sdf? volume_id_{" << kG2 << "} line_end\n"
                       << reg_line("/dev/sdg?", "abcd0001-0000-0000-0000-000000000000",
                                   "/dev/sdh?", "7777-x");
  std::string out;
  // A load that skips lines still returns 0 when the file could be read.
  ASSERT_EQ(load(&out), 0);
  // Names ending in "?" never give a size.
  EXPECT_NE(out.find("Failed to get disk /dev/sdb? size\n"), std::string::npos) << out;

  // The line without a mirror and the one with an empty GUID are skipped.
  hm_reg_entry* e = find_protection(&list_, kG1.c_str(), HM_SIDE_PRIMARY);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->primary->name, "/dev/sdb?");
  EXPECT_STREQ(e->mirror->name, "/dev/sdc?");
  // The size stays 0 when the size query fails.
  EXPECT_EQ(e->primary->size, 0u);
  EXPECT_EQ(find_protection(&list_, kG2.c_str(), HM_SIDE_MIRROR), e);
  // A lookup matches only the GUID on the side it is given, so kG2 is found as a mirror but not as
  // a primary.
  EXPECT_EQ(find_protection(&list_, kG2.c_str(), HM_SIDE_PRIMARY), nullptr);
  EXPECT_EQ(find_protection(&list_, "9999aaaa-0000-0000-0000-000000000000", HM_SIDE_PRIMARY),
            nullptr);
  EXPECT_EQ(find_protection(&list_, "", HM_SIDE_PRIMARY), nullptr);
  // Exact text, not a prefix.
  EXPECT_EQ(find_protection(&list_, "7777", HM_SIDE_MIRROR), nullptr);
  EXPECT_NE(find_protection(&list_, "7777-x", HM_SIDE_MIRROR), nullptr);

  testing::internal::CaptureStdout();
  print_protections(&list_);
  // Entries are numbered from 1 in file order, and one extra newline ends the listing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "HMDEV - 1:\n  primary: /dev/sdb? - " + kG1 + "\n  mirror:  /dev/sdc? - " + kG2 +
                "\nHMDEV - 2:\n  primary: /dev/sdg? - abcd0001-0000-0000-0000-000000000000\n"
                "  mirror:  /dev/sdh? - 7777-x\n\n");
}

TEST_F(VolreaddRegistry, EmptyListPrintsOneLineEnd) {
  testing::internal::CaptureStdout();
  print_protections(&list_);
  // With no entries, only that closing newline is printed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
}

// snprintf truncates a name or GUID that is too long for the fixed fields, and the zeroed struct
// keeps the bytes after the terminator zero.
hm_reg_disk disk(const char* name, const std::string& guid, uint64_t size) {
  hm_reg_disk d = {};
  snprintf(d.name, sizeof(d.name), "%s", name);
  snprintf(d.guid, sizeof(d.guid), "%s", guid.c_str());
  d.size = size;
  return d;
}

TEST(VolreaddAddProtection, LaysOutBothRecordsAndPaths) {
  // The primary is 64 MiB, so it spans 67108864 / 512 = 131072 sectors. The mirror's 1000 bytes
  // test rounding.
  hm_reg_disk p = disk("/dev/sdd", kG1, 64 << 20);
  hm_reg_disk m = disk("/dev/sdc?", kG2, 1000);
  hm_reg_entry e = {};
  e.primary = &p;
  e.mirror = &m;

  uint8_t msg[HM_NL_PAYLOAD];
  int len = build_add_protection(&e, msg);
  hm_nl_header_t h;
  memcpy(&h, msg, sizeof(h));
  EXPECT_EQ(h.cmd, HM_NL_CMD_ADD_PROTECT);
  EXPECT_EQ(h.pad, 0);
  // The body is laid out as an 8-byte header1, the primary's 160-byte record, its 8-byte name, the
  // mirror's 160-byte record, then its 9-byte name: 8 + 160 + 8 + 160 = 336, plus 9 = 345.
  EXPECT_EQ(h.msg_len, 328 + 8 + 9);
  EXPECT_EQ(h.retcode, 0u);
  EXPECT_EQ(h.magic, HM_NL_MAGIC);
  // The returned length counts the 12-byte outer header plus the body, so 357 here.
  EXPECT_EQ(len, 12 + h.msg_len);

  const uint8_t* body = msg + 12;
  hm_nl_header1_t h1;
  memcpy(&h1, body, sizeof(h1));
  EXPECT_EQ(h1.mode, 1);
  EXPECT_EQ(h1.nr_vol, 2);
  EXPECT_EQ(h1.fd, 0u);

  hm_nl_volume_t pv, mv;
  memcpy(&pv, body + 8, sizeof(pv));
  // The mirror's record begins right after the primary's name, at body offset 8 + 160 + 8 = 176.
  memcpy(&mv, body + 168 + 8, sizeof(mv));
  EXPECT_STREQ(pv.uuid, kG1.c_str());
  // Name offsets are counted from the start of the body, not from the record.
  EXPECT_EQ(pv.dev_name_off, 168);
  EXPECT_EQ(pv.dev_name_len, 8);
  EXPECT_EQ(pv.sector_max, (64u << 20) / 512);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body + 168), 8), "/dev/sdd");
  // The primary's record carries its signature, which the module stamps
  // into sector 0.
  EXPECT_EQ(pv.vid.mbp_volumeid.signature, 0x1234abcdu);
  EXPECT_EQ(pv.vid.mbp_volumeid.first_sector, 0u);

  EXPECT_STREQ(mv.uuid, kG2.c_str());
  EXPECT_EQ(mv.dev_name_off, 328 + 8);
  EXPECT_EQ(mv.dev_name_len, 9);
  // 1000 / 512 is rounded up, so 1000 bytes gives 2 sectors, not 1.
  EXPECT_EQ(mv.sector_max, 2u);
  uint8_t zero[16] = {};
  EXPECT_EQ(memcmp(&mv.vid, zero, sizeof(zero)), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body + 336), 9), "/dev/sdc?");
  // Every byte past the message up to HM_NL_PAYLOAD must be zero.
  for (int i = 12 + h.msg_len; i < HM_NL_PAYLOAD; i++) ASSERT_EQ(msg[i], 0) << i;
}

TEST(VolreaddMain, RefusesAMissingOrOverlongPath) {
  // "/dev/" plus 123 characters makes 128, one more than the longest name the parser accepts.
  const std::string too_long = "/dev/" + std::string(123, 'x');
  for (std::vector<std::string> args : {std::vector<std::string>{"volreadd"},
                                        {"volreadd", ""},
                                        {"volreadd", too_long}}) {
    std::vector<char*> argv;
    // The loop variable is a copy of each list, so data() gives writable buffers that last for the
    // whole call.
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    // A refused path still returns 0, and only the usage text at the start of stdout tells it
    // apart from a run.
    EXPECT_EQ(volreadd_main(static_cast<int>(args.size()), argv.data()), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("usage: volreadd", 0), 0u) << out;
  }
}

}  // namespace
