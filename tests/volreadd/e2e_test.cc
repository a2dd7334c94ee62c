// volreadd on a simulated host with the real module and no daemon: the boot
// registry names protections whose disks now sit under other names.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "simhost.h"

namespace {

using testsupport::ExecResult;
using testsupport::SimHost;

const std::string kMirrorGuid = "6f1d2c3b-aaaa-bbbb-cccc-0123456789ab";
const std::string kLostGuid = "0badf00d-dead-beef-0000-000000000001";
const std::string kPrimaryGuid = "1234abcd-0000-0000-0000-000000000000";
const std::string kOrphanGuid = "5555aaaa-0000-0000-0000-000000000000";
const std::string kLoneGuid = "7777bbbb-0000-0000-0000-000000000000";
const char kVolreadd[] = "/usr/local/zelmir/bin/volreadd";
const char kMirctl[] = "/usr/local/zelmir/bin/mirctl";

std::string reg_line(const std::string& p, const std::string& pg, const std::string& m,
                     const std::string& mg) {
  return p + " volume_id_{" + pg + "} " + m + " volume_id_{" + mg + "} line_end\n";
}

// Each line is in out, after the one before it.
void expect_in_order(const std::string& out, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& l : lines) {
    size_t f = out.find(l, at);
    EXPECT_NE(f, std::string::npos) << "wanted, in order: " << l << "\ngot:\n" << out;
    if (f != std::string::npos) at = f + l.size();
  }
}

class VolreaddHost : public ::testing::Test {
 protected:
  // sdb: a primary (signed 1234abcd), sdc: its mirror LUN; sde: a primary whose
  // mirror is gone; sdf: a disk of a registry line without a mirror; sdg: a
  // disk in no protection.
  VolreaddHost()
      : h_({"--disk", "sdb:64M", "--lun", "sdc:64M:" + kMirrorGuid, "--disk", "sde:64M",
            "--disk", "sdf:64M", "--disk", "sdg:64M"}) {}

  void SetUp() override {
    for (auto [disk, sig] : {std::pair<const char*, const char*>{"/dev/sdb", "1234abcd"},
                             {"/dev/sde", "5555aaaa"},
                             {"/dev/sdf", "7777bbbb"},
                             {"/dev/sdg", "4242cafe"}}) {
      ExecResult r = h_.exec({kMirctl, "disk", "mark", disk, std::string("Signature=") + sig});
      ASSERT_EQ(r.status, 0) << r.out;
    }
    h_.write_file("/vyrboot/hmdevs.reg",
                  reg_line("/dev/sdx?", kPrimaryGuid, "/dev/sdy?", kMirrorGuid) +
                      reg_line("/dev/sdq?", kOrphanGuid, "/dev/sdz?", kLostGuid) +
                      "/dev/sdr? volume_id_{" + kLoneGuid + "} line_end\n");
  }

  ExecResult volreadd(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kVolreadd};
    argv.insert(argv.end(), args.begin(), args.end());
    return h_.exec(argv);
  }

  // volreadd of added, cut off at cut_s: it ends by itself well before,
  // saying the lines in order.
  ExecResult bounded_run(const char* added, int cut_s, const std::vector<std::string>& lines) {
    auto start = std::chrono::steady_clock::now();
    ExecResult r = h_.exec({"timeout", std::to_string(cut_s), kVolreadd, added});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << "124: volreadd waited on the held disk\n" << r.out;
    EXPECT_LT(took, 15.0) << r.out;
    expect_in_order(r.out, lines);
    return r;
  }

  void expect_lines(const std::vector<std::string>& args, const std::vector<std::string>& lines) {
    ExecResult r = volreadd(args);
    EXPECT_EQ(r.status, 0);
    size_t at = 0;
    for (const std::string& l : lines) {
      size_t f = r.out.find(l, at);
      EXPECT_NE(f, std::string::npos) << "volreadd " << (args.empty() ? "" : args[0])
                                      << "\nwanted, in order: " << l << "\ngot:\n" << r.out;
      if (f != std::string::npos) at = f + l.size();
    }
  }

  SimHost h_;
};

TEST_F(VolreaddHost, AddedMirrorFindsItsPrimary) {
  expect_lines({"/dev/sdc"},
               {"Add new dev:\033[1;32m/dev/sdc\033[0m, come from \033[1;32mZELSOLUTION\033[0m\n",
                "dev:/dev/sdc -- uuid:" + kMirrorGuid + "\n", "Find hmdev protection",
                "primary: /dev/sdx?(old) => /dev/sdb(new)\n", "primary:/dev/sdb  mirror:/dev/sdc\n",
                "Inform Kernel successfully", "\nAll protection:\n", "HMDEV - 1:\n",
                "  primary: /dev/sdb - " + kPrimaryGuid + "\n",
                "  mirror:  /dev/sdc - " + kMirrorGuid + "\n", "HMDEV - 2:\n"});
  // The module opened both members by their current paths.
  ExecResult d = h_.simctl({"dmesg"});
  EXPECT_NE(d.out.find("/dev/sdc"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("/dev/sdb"), std::string::npos) << d.out;
}

TEST_F(VolreaddHost, AddedPrimaryFindsItsMirror) {
  expect_lines({"/dev/sdb"},
               {"Add new dev:\033[1;32m/dev/sdb\033[0m, come from \033[1;32mOthers\033[0m\n",
                "dev:/dev/sdb -- uuid:" + kPrimaryGuid + "\n", "Find hmdev protection",
                "mirror:/dev/sdy?(old) => /dev/sdc(new)\n", "primary:/dev/sdb  mirror:/dev/sdc\n",
                "Inform Kernel successfully"});
}

// The module takes the protection without its mirror: volreadd says what
// runs instead of a success.
TEST_F(VolreaddHost, PartnerMissingIsSentAsAbsent) {
  expect_lines({"/dev/sde"}, {"Find hmdev protection", "failed to get primary disk:/dev/sde\n",
                              "primary:/dev/sde  mirror:/dev/sdz?\n",
                              "Inform Kernel: primary /dev/sde runs, mirror /dev/sdz? is out: "
                              "nothing is mirrored\n"});
}

TEST_F(VolreaddHost, DisksInNoProtection) {
  // sdg is in no line; sdf only in a line without a mirror, which is skipped.
  for (const char* disk : {"/dev/sdg", "/dev/sdf"}) {
    ExecResult r = volreadd({disk});
    EXPECT_EQ(r.status, 0);
    size_t not_in = r.out.find(std::string("\033[1;31mDisk ") + disk + " not in protection\033[0m\n");
    EXPECT_NE(not_in, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nAll protection:\n", not_in), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("HMDEV - 2:\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("HMDEV - 3:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Inform Kernel"), std::string::npos) << r.out;
  }
}

// A hand-written registry names its disks by bare paths, and sdc's driver
// holds its SCSI commands past their time-outs.  The registry's read asks
// the size of every disk it names: a volreadd of another protection's disk,
// or of sdc's own primary, ends in its usual time, and re-adds what it can.
TEST_F(VolreaddHost, RegistryDiskWhoseScsiIsHeldHoldsNoRun) {
  h_.write_file("/vyrboot/hmdevs.reg", reg_line("/dev/sdb", kPrimaryGuid, "/dev/sdc", kMirrorGuid) +
                                           reg_line("/dev/sdq?", kOrphanGuid, "/dev/sdz?", kLostGuid));
  ASSERT_EQ(h_.simctl({"disk", "scsi-delay", "sdc", "-1", "ok", "ignore"}).status, 0);
  struct LetGo {
    SimHost* h;
    ~LetGo() { h->simctl({"disk", "scsi-delay", "sdc", "off"}); }
  } let_go{&h_};
  struct Run {
    const char* added;
    std::vector<std::string> lines;  // in this order
  } runs[] = {
      {"/dev/sde",
       {"Failed to get disk /dev/sdc size\n", "Find hmdev protection", "primary:/dev/sde  mirror:/dev/sdz?\n",
        "Inform Kernel: primary /dev/sde runs"}},
      {"/dev/sdb",
       {"Failed to get disk /dev/sdc size\n", "Find hmdev protection", "/dev/sdc", "does not answer",
        "Inform Kernel: primary /dev/sdb runs"}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.added);
    bounded_run(run.added, 60, run.lines);
  }
  // sdc was asked and did not answer: the hold is what the runs went past.
  EXPECT_NE(h_.settled_syslog().find("/dev/sdc does not answer"), std::string::npos);
}

// The module does not answer the Add within volreadd's wait (the netlink
// hold keeps it from being carried out until released): the Add was not
// refused and may still be carried out, and volreadd says it does not know.
// Released, the module carries it out.
TEST_F(VolreaddHost, AddNotAnsweredInTimeIsSaidToBeUnknown) {
  ASSERT_EQ(h_.simctl({"netlink", "hold", "1"}).status, 0);  // Add Protection
  struct Release {
    SimHost* h;
    ~Release() { h->simctl({"netlink", "release"}); }
  } release{&h_};
  ExecResult r = volreadd({"/dev/sdc"});
  EXPECT_EQ(h_.simctl({"netlink", "held"}).out, "1\n") << "the Add was held, not refused";
  size_t failed = r.out.find("Inform Kernel failed\n");
  ASSERT_NE(failed, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The module has not answered in 30 s: whether it took the protection of /dev/sdb is "
                       "not known\n",
                       failed),
            std::string::npos)
      << r.out;
  ASSERT_EQ(h_.simctl({"netlink", "release"}).status, 0);
  EXPECT_TRUE(testsupport::eventually(
      [&] { return h_.exec({testsupport::test_program("hmnl"), "status", kPrimaryGuid}).out.find("retcode=0 ") !=
                   std::string::npos; },
      std::chrono::seconds(10)));
}

// sdg is signed anew with the primary's signature, as a clone or a restored
// snapshot of it would be: the signature names no disk, neither the added
// clone nor the added mirror's partner search may pick one, nothing is sent.
TEST_F(VolreaddHost, SignatureOnTwoDisksIsRefused) {
  // Written from outside: mark refuses a signature another disk carries.
  {
    FILE* f = fopen(h_.image("sdg").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const uint32_t sig = 0x1234abcd;
    ASSERT_EQ(fseek(f, 440, SEEK_SET), 0);
    ASSERT_EQ(fwrite(&sig, sizeof(sig), 1, f), 1u);
    fclose(f);
  }
  ExecResult r;
  for (const char* disk : {"/dev/sdg", "/dev/sdb"})
    expect_lines({disk}, {"Find hmdev protection",
                          std::string("The signature of ") + disk +
                              " is on /dev/sdb and on /dev/sdg: it identifies no disk",
                          "\nAll protection:\n"});
  expect_lines({"/dev/sdc"}, {"Find hmdev protection",
                              "primary /dev/sdx?: its signature is on /dev/sdb and on /dev/sdg",
                              "\nAll protection:\n"});
  for (const char* disk : {"/dev/sdg", "/dev/sdb", "/dev/sdc"}) {
    r = volreadd({disk});
    EXPECT_EQ(r.out.find("Inform Kernel"), std::string::npos) << r.out;
  }
  ExecResult d = h_.simctl({"dmesg"});
  EXPECT_EQ(d.out.find("add primary"), std::string::npos) << "nothing reached the module\n" << d.out;
}

// One disk that does not answer (a LUN whose path is gone, every read of it
// held for minutes) costs volreadd what concerns it only. Each case holds a
// disk, runs volreadd under timeout(1), so a run that waits on the disk ends
// as a failure rather than a test that never does, and lets the disk go.
struct HeldCase {
  const char* name;
  const char* held;                    // the disk whose reads are held
  bool held_is_copy;                   // the held disk carries the primary's signature too
  const char* added;                   // volreadd's argument
  std::vector<std::string> lines;      // in this order
  std::vector<std::string> never;      // nowhere in what volreadd printed
  bool sent;                           // whether an Add reached the module
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class VolreaddHeldDisk : public VolreaddHost, public ::testing::WithParamInterface<HeldCase> {
 protected:
  void TearDown() override {
    if (held_) h_.simctl({"disk", "delay", held_, "off"});
  }
  const char* held_ = nullptr;
};

TEST_P(VolreaddHeldDisk, HeldDiskCostsOnlyWhatConcernsIt) {
  const HeldCase& c = GetParam();
  if (c.held_is_copy) {
    FILE* f = fopen(h_.image(c.held).c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const uint32_t sig = 0x1234abcd;
    ASSERT_EQ(fseek(f, 440, SEEK_SET), 0);
    ASSERT_EQ(fwrite(&sig, sizeof(sig), 1, f), 1u);
    fclose(f);
  }
  ASSERT_EQ(h_.simctl({"disk", "delay", c.held, "-1"}).status, 0);
  held_ = c.held;
  ExecResult r = bounded_run(c.added, 30, c.lines);
  for (const std::string& n : c.never) EXPECT_EQ(r.out.find(n), std::string::npos) << n << "\n" << r.out;
  // The held disk was asked and did not answer: the hold is what the run
  // went past, not a disk it never looked at.
  std::string held_path = std::string("/dev/") + c.held;
  EXPECT_NE(h_.settled_syslog().find(held_path + " does not answer"), std::string::npos);
  ExecResult d = h_.simctl({"dmesg"});
  EXPECT_EQ(d.out.find("add primary") != std::string::npos, c.sent) << d.out;
  if (c.sent) {
    EXPECT_EQ(d.out.find(held_path), std::string::npos) << "the held disk was sent\n" << d.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VolreaddHeldDisk,
    ::testing::Values(
        // An added mirror's partner search reads the signature of every
        // plain disk: it goes past the held one and re-adds the protection.
        HeldCase{"UnrelatedDiskWhileAMirrorIsAdded", "sdg", false, "/dev/sdc",
                 {"primary: /dev/sdx?(old) => /dev/sdb(new)\n", "primary:/dev/sdb  mirror:/dev/sdc\n",
                  "Inform Kernel successfully", "\nAll protection:\n"},
                 {"/dev/sdg"}, true},
        HeldCase{"UnrelatedDiskWhileAPrimaryIsAdded", "sdg", false, "/dev/sdb",
                 {"mirror:/dev/sdy?(old) => /dev/sdc(new)\n", "primary:/dev/sdb  mirror:/dev/sdc\n",
                  "Inform Kernel successfully"},
                 {"/dev/sdg"}, true},
        // A disk that could not be read carries no signature: a held copy
        // of the primary neither makes the signature ambiguous nor is taken.
        HeldCase{"HeldCopyOfThePrimaryIsNotCounted", "sdg", true, "/dev/sdc",
                 {"primary: /dev/sdx?(old) => /dev/sdb(new)\n", "primary:/dev/sdb  mirror:/dev/sdc\n",
                  "Inform Kernel successfully"},
                 {"/dev/sdg", "its signature is on"}, true},
        // The primary itself held: it is not found, and sent as absent,
        // saying which disk did not answer.
        HeldCase{"HeldPrimaryIsNotTakenForThePartner", "sdb", false, "/dev/sdc",
                 {"failed to get primary disk:/dev/sdx?\n",
                  "/dev/sdb does not answer: whether it is the primary is not known; sent as absent",
                  "primary:/dev/sdx?  mirror:/dev/sdc\n", "Inform Kernel: primary /dev/sdx? is out"},
                 {"=> /dev/sdb"}, true},
        // The added disk held: its identity is unknown, nothing is sent.
        HeldCase{"AddedDiskHeld", "sdb", false, "/dev/sdb",
                 {"\033[1;31m/dev/sdb does not answer: its identity cannot be read, nothing sent\033[0m\n"},
                 {"Find hmdev protection", "Inform Kernel", "All protection"}, false}),
    [](const ::testing::TestParamInfo<HeldCase>& i) { return std::string(i.param.name); });

TEST_F(VolreaddHost, BadArgumentsAndNoRegistry) {
  expect_lines({}, {"usage: volreadd"});
  expect_lines({"/dev/" + std::string(123, 'x')}, {"usage: volreadd"});
  expect_lines({"/dev/nosuch"}, {"\033[1;31mFailed to get disk guid\033[0m"});
  ExecResult r = h_.exec({"rm", "-f", "/vyrboot/hmdevs.reg"});
  ASSERT_EQ(r.status, 0) << r.out;
  expect_lines({"/dev/sdb"}, {"HMDEV.CONF file not exist!\n", "Failed to load conf file\n"});
}

}  // namespace

namespace {

uint32_t image_signature(const SimHost& h, const std::string& disk) {
  uint32_t sig = 0xffffffffu;
  FILE* f = fopen(h.image(disk).c_str(), "rb");
  if (f != nullptr) {
    if (fseek(f, 440, SEEK_SET) != 0 || fread(&sig, sizeof(sig), 1, f) != 1) sig = 0xffffffffu;
    fclose(f);
  }
  return sig;
}

// A protection that zelmird made (so its bitmap file exists) is gone from
// the module, which was loaded again without a boot registry; volreadd
// brings it back, and the module must stamp the primary's own signature
// into sector 0, not a zero.
TEST(VolreaddReadd, ReaddedPrimaryKeepsItsSignature) {
  SimHost h({"--disk", "sdb:16M", "--lun", "sdc:16M:" + kMirrorGuid});
  auto run = [&h](const std::vector<std::string>& argv) {
    ExecResult r = h.exec(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.out;
    return r;
  };
  run({"mkdir", "-p", "/usr/local/zelmir/conf", "/boot/vyrbitmap", "/vyrboot"});
  run({"/usr/local/zelmir/bin/zelmird"});
  EXPECT_TRUE(testsupport::eventually(
      [&] { return h.exec({"test", "-S", "/var/run/hm_unix"}).status == 0; },
      std::chrono::seconds(10)));
  ExecResult p = run({kMirctl, "disk", "protect", "primary=/dev/sdb", "mirror=/dev/sdc"});
  ASSERT_NE(p.out.find("success"), std::string::npos) << p.out;
  uint32_t sig = image_signature(h, "sdb");
  ASSERT_NE(sig, 0u);

  run({"sh", "-c", "kill $(cat /var/run/zelmir.pid)"});
  ASSERT_EQ(h.simctl({"rmmod"}).status, 0);
  run({"mv", "/boot/hmdevs.reg", "/vyrboot/hmdevs.reg"});
  ASSERT_EQ(h.simctl({"insmod"}).status, 0);

  ExecResult r = run({kVolreadd, "/dev/sdc"});
  EXPECT_NE(r.out.find("Inform Kernel successfully"), std::string::npos) << r.out;

  // Zeros over sector 0 of the primary, through the mirror's hooks.
  const std::string zeros = h.dir() + "/zero-sector";
  {
    FILE* f = fopen(zeros.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    char buf[512] = {};
    ASSERT_EQ(fwrite(buf, sizeof(buf), 1, f), 1u);
    fclose(f);
  }
  run({"nbdcopy", zeros, h.nbd_uri("sdb")});
  EXPECT_EQ(image_signature(h, "sdb"), sig);
  EXPECT_EQ(image_signature(h, "sdc"), sig);
}

}  // namespace

namespace {

// The mirror LUN carries a partition table: its partition answers SCSI
// commands as the whole disk does, but it is no disk of a protection.
TEST(VolreaddPartition, PartitionIsIgnored) {
  SimHost h({"--disk", "sdb:16M", "--lun", "sdc:16M:" + kMirrorGuid}, false);
  ASSERT_TRUE(testsupport::write_partition_table(h.image("sdc"), 2048, 16384));
  h.start();
  ASSERT_EQ(h.exec({kMirctl, "disk", "mark", "/dev/sdb", "Signature=1234abcd"}).status, 0);
  h.write_file("/vyrboot/hmdevs.reg", reg_line("/dev/sdx?", kPrimaryGuid, "/dev/sdy?", kMirrorGuid));
  ASSERT_EQ(h.exec({"test", "-e", "/sys/class/block/sdc1"}).status, 0) << "the partition is there";
  ExecResult r = h.exec({kVolreadd, "/dev/sdc1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("/dev/sdc1 is not a whole disk: ignored"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Inform Kernel"), std::string::npos) << r.out;
  ExecResult d = h.simctl({"dmesg"});
  EXPECT_EQ(d.out.find("sdc1"), std::string::npos) << d.out;
  // The whole disk is taken.
  r = h.exec({kVolreadd, "/dev/sdc"});
  EXPECT_NE(r.out.find("primary:/dev/sdb  mirror:/dev/sdc\n"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// volreadd held right after its registry read (the walk over every disk of
// a real host takes that long), while the protection it read is cancelled.
class VolreaddHeld : public ::testing::Test {
 protected:
  VolreaddHeld() : h_({"--disk", "sdb:16M", "--lun", "sdc:16M:" + kMirrorGuid}) {}

  void SetUp() override {
    run({"mkdir", "-p", "/usr/local/zelmir/conf", "/boot/vyrbitmap", "/vyrboot"});
    run({"mkfifo", kHold});
  }

  ExecResult run(const std::vector<std::string>& argv) {
    ExecResult r = h_.exec(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.out;
    return r;
  }

  void start_daemon() {
    run({"/usr/local/zelmir/bin/zelmird"});
    ASSERT_TRUE(testsupport::eventually(
        [&] { return h_.exec({"test", "-S", "/var/run/hm_unix"}).status == 0; },
        std::chrono::seconds(10)));
  }

  // volreadd DISK runs in the background up to its hold; @meanwhile runs
  // once it waits there (the FIFO's writer opens only then), and then it
  // goes on. What volreadd printed, and @meanwhile's output in *said.
  std::string held_volreadd(const std::string& disk, const std::string& meanwhile,
                            std::string* said) {
    std::string script = std::string("VOLREADD_TEST_HOLD=") + kHold + " " + kVolreadd + " " + disk +
                         " >/tmp/volreadd.out 2>&1 & exec 3>" + kHold + " && " + meanwhile +
                         "; echo go >&3; exec 3>&-; wait";
    ExecResult r = h_.exec({"timeout", "120", "sh", "-c", script});
    EXPECT_EQ(r.status, 0) << r.out;
    *said = r.out;
    return h_.read_file("/tmp/volreadd.out");
  }

  // The module's answer to Get Protection Status of the primary.
  std::string module_status() {
    return h_.exec({testsupport::test_program("hmnl"), "status", kPrimaryGuid}).out;
  }

  static constexpr const char* kHold = "/tmp/volreadd.hold";
  SimHost h_;
};

TEST_F(VolreaddHeld, ProtectionCancelledMeanwhileIsNotAddedAgain) {
  start_daemon();
  ExecResult p = run({kMirctl, "disk", "mark", "/dev/sdb", "Signature=1234abcd"});
  p = run({kMirctl, "disk", "protect", "primary=/dev/sdb", "mirror=/dev/sdc"});
  ASSERT_NE(p.out.find("add protect: primary=/dev/sdb mirror=/dev/sdc success"), std::string::npos)
      << p.out;
  h_.write_file("/vyrboot/hmdevs.reg", h_.read_file("/boot/hmdevs.reg"));
  ASSERT_NE(module_status().find("retcode=0 "), std::string::npos) << module_status();

  std::string said;
  std::string out = held_volreadd("/dev/sdb", std::string(kMirctl) + " disk unprotect /dev/sdb", &said);
  EXPECT_NE(said.find("cmd: CANCEL_DISK_PROTECT success"), std::string::npos) << said;
  EXPECT_NE(out.find("Find hmdev protection"), std::string::npos) << out;
  EXPECT_EQ(out.find("Inform Kernel"), std::string::npos) << out;
  EXPECT_NE(out.find("zelmird runs and did not register a protection of /dev/sdb"), std::string::npos)
      << out;
  // Neither the module nor zelmird holds it.
  EXPECT_NE(module_status().find("retcode=2 "), std::string::npos) << module_status();
  ExecResult st = h_.exec({kMirctl, "disk", "stat", "/dev/sdb"});
  EXPECT_NE(st.out.find("Volume not in protection"), std::string::npos) << st.out;

  // Protected again, volreadd has zelmird register it (a held run that
  // nothing interrupts).
  p = run({kMirctl, "disk", "protect", "primary=/dev/sdb", "mirror=/dev/sdc"});
  ASSERT_NE(p.out.find("success"), std::string::npos) << p.out;
  out = held_volreadd("/dev/sdc", "true", &said);
  EXPECT_NE(out.find("zelmird runs: it registered the protection again"), std::string::npos) << out;
  EXPECT_NE(module_status().find("retcode=0 "), std::string::npos) << module_status();
}

// Without zelmird, volreadd sends the Add itself: it reads the registry
// again right before, and a line gone meanwhile is not sent.
TEST_F(VolreaddHeld, RegistryLineGoneMeanwhileIsNotSent) {
  run({kMirctl, "disk", "mark", "/dev/sdb", "Signature=1234abcd"});
  h_.write_file("/vyrboot/hmdevs.reg", reg_line("/dev/sdx?", kPrimaryGuid, "/dev/sdy?", kMirrorGuid));
  std::string said;
  std::string out = held_volreadd("/dev/sdb", "rm /vyrboot/hmdevs.reg && touch /vyrboot/hmdevs.reg",
                                  &said);
  EXPECT_NE(out.find("Find hmdev protection"), std::string::npos) << out;
  EXPECT_NE(out.find("The registry no longer holds the protection of /dev/sdb: nothing sent"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Inform Kernel"), std::string::npos) << out;
  EXPECT_NE(module_status().find("retcode=2 "), std::string::npos) << module_status();
}

}  // namespace

namespace {

// At boot, before zelmird: the module loaded the boot registry and holds
// both protections with their members out, and a boot script runs volreadd
// for each disk while the mirror sde does not answer (its reads held, or its
// SCSI commands).  The re-add of sde's own pair ends in about the prober's
// bound and says what runs; the other pair's is not held by it; zelmird's
// start is not held either; once sde answers, zelmird adds it and copies.
struct BootHold {
  const char* name;
  const char* control;  // simctl disk delay or scsi-delay
};

void PrintTo(const BootHold& c, std::ostream* os) { *os << c.name; }

class VolreaddAtBoot : public ::testing::TestWithParam<BootHold> {
 protected:
  VolreaddAtBoot()
      : h_({"--disk", "sdb:16M", "--lun", "sdc:16M:" + kMirrorGuid, "--disk", "sdd:16M", "--lun",
            "sde:16M:" + kLostGuid}) {}

  ExecResult run(const std::vector<std::string>& argv) {
    ExecResult r = h_.exec(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.out;
    return r;
  }
  // A command and how long it took, in seconds.
  double timed(const std::vector<std::string>& argv, ExecResult* r) {
    auto t0 = std::chrono::steady_clock::now();
    *r = h_.exec(argv);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  std::string stat(const std::string& disk) { return h_.exec({kMirctl, "disk", "stat", disk}).out; }

  SimHost h_;
};

TEST_P(VolreaddAtBoot, MirrorThatDoesNotAnswerHoldsNothingElse) {
  const BootHold& c = GetParam();
  run({"mkdir", "-p", "/usr/local/zelmir/conf", "/boot/vyrbitmap", "/vyrboot"});
  run({"/usr/local/zelmir/bin/zelmird"});
  ASSERT_TRUE(testsupport::eventually([&] { return h_.exec({"test", "-S", "/var/run/hm_unix"}).status == 0; },
                                      std::chrono::seconds(10)));
  for (auto [p, m] : {std::pair<const char*, const char*>{"/dev/sdb", "/dev/sdc"}, {"/dev/sdd", "/dev/sde"}}) {
    ExecResult r = run({kMirctl, "disk", "protect", std::string("primary=") + p, std::string("mirror=") + m});
    ASSERT_NE(r.out.find("success"), std::string::npos) << r.out;
    run({kMirctl, "disk", "sync", p});
  }
  ASSERT_TRUE(testsupport::eventually([&] { return stat("/dev/sdd").find("Sync Finished") != std::string::npos; },
                                      std::chrono::seconds(60)));
  // The host goes down and comes up: the module reads the boot registry.
  run({"sh", "-c", "kill -9 $(cat /var/run/zelmir.pid)"});
  ASSERT_TRUE(testsupport::eventually(
      [&] { return h_.exec({"sh", "-c", "kill -0 $(cat /var/run/zelmir.pid) 2>/dev/null"}).status != 0; },
      std::chrono::seconds(10)));
  run({"cp", "/boot/hmdevs.reg", "/vyrboot/hmdevs.reg"});
  ASSERT_EQ(h_.simctl({"rmmod"}).status, 0);
  ASSERT_EQ(h_.simctl({"insmod"}).status, 0);
  ASSERT_EQ(h_.simctl({"disk", c.control, "sde", "-1"}).status, 0);
  struct LetGo {
    SimHost* h;
    const char* control;
    ~LetGo() { h->simctl({"disk", control, "sde", "off"}); }
  } let_go{&h_, c.control};

  ExecResult r;
  double took = timed({"timeout", "60", kVolreadd, "/dev/sdd"}, &r);
  EXPECT_LT(took, 10.0) << r.out;
  // What runs is said; nothing claims the Add failed.
  EXPECT_NE(r.out.find("/dev/sde"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("does not answer"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Inform Kernel: primary /dev/sdd runs, mirror "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Inform Kernel failed"), std::string::npos) << r.out;

  took = timed({"timeout", "60", kVolreadd, "/dev/sdb"}, &r);
  EXPECT_LT(took, 10.0) << r.out;
  EXPECT_NE(r.out.find("Inform Kernel successfully"), std::string::npos) << r.out;

  took = timed({"timeout", "60", "/usr/local/zelmir/bin/zelmird"}, &r);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_LT(took, 15.0) << "zelmird's start waited on sde";
  ASSERT_TRUE(testsupport::eventually([&] { return h_.exec({"test", "-S", "/var/run/hm_unix"}).status == 0; },
                                      std::chrono::seconds(10)));
  EXPECT_NE(stat("/dev/sdb").find("Sync Finished"), std::string::npos) << stat("/dev/sdb");

  ASSERT_EQ(h_.simctl({"disk", c.control, "sde", "off"}).status, 0);
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        std::string st = stat("/dev/sdd");
        return st.find("Sync Finished") != std::string::npos &&
               st.find("Name:         \t\t/dev/sde\n") != std::string::npos;
      },
      std::chrono::seconds(90)))
      << stat("/dev/sdd");
  // In sync, and true: the mirror holds the primary's bytes.
  FILE* fp = fopen(h_.image("sdd").c_str(), "rb");
  FILE* fm = fopen(h_.image("sde").c_str(), "rb");
  ASSERT_TRUE(fp && fm);
  std::vector<char> a(16 << 20), b(16 << 20);
  size_t na = fread(a.data(), 1, a.size(), fp), nb = fread(b.data(), 1, b.size(), fm);
  fclose(fp);
  fclose(fm);
  ASSERT_EQ(na, nb);
  EXPECT_TRUE(std::equal(a.begin() + 512, a.begin() + na, b.begin() + 512)) << "sdd and sde differ";
}

INSTANTIATE_TEST_SUITE_P(Holds, VolreaddAtBoot,
                         ::testing::Values(BootHold{"ReadsHeld", "delay"}, BootHold{"ScsiHeld", "scsi-delay"}),
                         [](const ::testing::TestParamInfo<BootHold>& i) { return std::string(i.param.name); });

}  // namespace
