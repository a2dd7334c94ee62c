// The loaded module in this process: simulated disks on temporary images,
// netlink datagrams to the kernel's endpoint, block I/O through
// simk::user_io.  Each test runs in its own process (ctest), inside a mount
// namespace of its own with a tmpfs over /boot, so the module's fixed paths
// never reach this machine's files.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "module_fixture.h"

namespace {

// ------------------------------------------------------------ protocol

struct WireCase {
  const char* what;
  nlc::Bytes msg;
  bool reply;
  hm_nl_header_t want;   // when reply
};

TEST_F(ModuleTest, WireTable) {
  Disks();
  Load();
  nlc::Volume key = Key();
  nlc::Bytes status = nlc::Type2Body(key);
  auto bad_magic = nlc::Message(HM_NL_CMD_GET_STATUS, status, 0);
  auto cut = nlc::Message(HM_NL_CMD_GET_STATUS, status);
  cut.resize(15);
  auto nl_too_long = nlc::Message(HM_NL_CMD_GET_STATUS, status, HM_NL_MAGIC, 0, 4000);
  auto msg_len_too_long = nlc::Message(HM_NL_CMD_GET_STATUS, status);
  uint16_t big = 2037;
  memcpy(&msg_len_too_long[18], &big, 2);
  nlc::Bytes short_rec(100, 0);
  nlc::Bytes long_path = nlc::Type2Body(key);
  uint16_t len128 = 128;
  memcpy(&long_path[154], &len128, 2);
  long_path.resize(160 + 128, 'a');
  nlc::Bytes far_path = nlc::Type2Body(key);
  uint16_t far = 2000;
  memcpy(&far_path[152], &far, 2);
  hm_nl_header1_t three{1, 3, 0, 0};
  nlc::Bytes add3(reinterpret_cast<uint8_t*>(&three), reinterpret_cast<uint8_t*>(&three) + 8);

  const WireCase cases[] = {
      {"status of an unknown key", nlc::Message(6, status), true, {6, 0, 0, 2, HM_NL_MAGIC}},
      {"magic 0", bad_magic, false, {}},
      {"command 0", nlc::Message(0, status), false, {}},
      {"command 25", nlc::Message(25, status), false, {}},
      {"command 200", nlc::Message(200, status), false, {}},
      {"15 bytes", cut, false, {}},
      {"netlink length beyond the datagram", nl_too_long, false, {}},
      {"msg_len beyond the message", msg_len_too_long, false, {}},
      {"set user server", nlc::Message(12, {}), true, {12, 0, 0, 0, 0}},
      {"set protection mode", nlc::Message(4, status), true, {0, 0, 0, 0, 0}},
      {"get protection mode", nlc::Message(5, {}), true, {0, 0, 0, 0, 0}},
      {"get all status", nlc::Message(7, status), true, {0, 0, 0, 0, 0}},
      {"remove module", nlc::Message(10, {}), true, {0, 0, 0, 0, 0}},
      {"create cdp", nlc::Message(11, status), true, {0, 0, 0, 0, 0}},
      {"forbid all with a body", nlc::Message(15, status), true, {15, 0, 0, 0, 0}},
      {"cancel forbid all", nlc::Message(16, {}), true, {16, 0, 0, 0, 0}},
      {"stop, unknown key", nlc::Message(2, status), true, {2, 0, 0, 0, 0}},
      {"del, unknown key", nlc::Message(3, status), true, {3, 0, 0, 0, 0}},
      {"cancel init, unknown key", nlc::Message(9, status), true, {9, 0, 0, 0, 0}},
      {"initialize, unknown key", nlc::Message(8, status), true, {8, 0, 0, 2, 0}},
      {"lock, unknown key", nlc::Message(18, status), true, {18, 0, 0, 2, 0}},
      {"faulty disk, unknown key", nlc::Message(24, nlc::FaultyBody(key, 'm')), true, {24, 0, 0, 0, 0}},
      {"record cut short", nlc::Message(8, short_rec), true, {8, 0, 0, 22, 0}},
      {"status without a body", nlc::Message(6, {}), true, {6, 0, 0, 22, HM_NL_MAGIC}},
      {"path of 128 bytes", nlc::Message(8, long_path), true, {8, 0, 0, 22, 0}},
      {"path outside the body", nlc::Message(8, far_path), true, {8, 0, 0, 22, 0}},
      {"add with nr_vol 3", nlc::Message(1, add3), true, {1, 0, 0, 0, 0}},
      {"add without a record", nlc::Message(1, nlc::Bytes{1, 1, 0, 0, 0, 0, 0, 0}), true, {1, 0, 0, 22, 0}},
  };
  for (const auto& c : cases) {
    if (!c.reply) {
      ASSERT_FALSE(Answered(c.msg)) << c.what;
      continue;
    }
    nlc::Reply r = SendMsg(c.msg);
    ASSERT_TRUE(r.got) << c.what;
    EXPECT_EQ(HM_NL_MSG_SIZE, r.raw.size()) << c.what;
    EXPECT_EQ(HM_NL_MSG_SIZE, r.nl_len) << c.what;
    EXPECT_EQ(c.want.cmd, r.hdr.cmd) << c.what;
    EXPECT_EQ(c.want.pad, r.hdr.pad) << c.what;
    EXPECT_EQ(c.want.msg_len, r.hdr.msg_len) << c.what;
    EXPECT_EQ(c.want.retcode, r.hdr.retcode) << c.what;
    EXPECT_EQ(c.want.magic, r.hdr.magic) << c.what;
    // Nothing of the kernel's memory beyond the defined bytes.
    for (size_t i = HM_NL_BODY_OFF + r.hdr.msg_len; i < r.raw.size(); i++)
      ASSERT_EQ(0, r.raw[i]) << c.what << " byte " << i;
  }
  EXPECT_EQ(2u, Status().hdr.retcode) << "nr_vol 3 created nothing";
}

TEST_F(ModuleTest, ReplyGoesToTheSendingPortWhateverTheHeaderClaims) {
  Disks();
  Load();
  auto liar = nlc::UnixTransport(dir_ + "/run", 4242);
  auto sender = nlc::UnixTransport(dir_ + "/run", 77);
  unsigned long before = simlinux::netlink_inputs_done();
  nlc::Reply r = nlc::Exchange(*sender, nlc::Message(12, {}, HM_NL_MAGIC, 4242), 5000);
  EXPECT_TRUE(r.got);
  // Every reply is out once the input has returned.
  EXPECT_TRUE(testsupport::eventually([&] { return simlinux::netlink_inputs_done() > before; },
                                      std::chrono::seconds(5), std::chrono::milliseconds(1)));
  uint8_t buf[4096];
  EXPECT_EQ(0, liar->Recv(buf, sizeof(buf), 0));
}

TEST_F(ModuleTest, ConcurrentSendersEachGetTheirOwnReply) {
  Disks();
  Load();
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      auto tr = nlc::UnixTransport(dir_ + "/run", 500 + t);
      for (int i = 0; i < 25; i++) {
        uint8_t cmd = (t % 2) ? 6 : 12;
        nlc::Reply r = nlc::Exchange(*tr, nlc::Message(cmd, nlc::Type2Body(Key())), 5000);
        if (!r.got || r.hdr.cmd != cmd) bad++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(0, bad.load());
}

TEST_F(ModuleTest, ConcurrentAddsOfOneKeyMakeOneProtection) {
  Disks();
  WriteBitmap();
  Load();
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      auto tr = nlc::UnixTransport(dir_ + "/run", 700 + t);
      nlc::Volume p = Primary(), m = Mirror();
      nlc::Reply r = nlc::Exchange(*tr, nlc::Message(HM_NL_CMD_ADD_PROTECT, nlc::AddBody(p, &m)), 10000);
      if (!r.got || r.hdr.retcode != 0) bad++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(0, bad.load());
  nlc::Reply s = Status();
  EXPECT_EQ(2, s.status.nr_vol);
  EXPECT_EQ(1, s.status.bitmap_status);
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_STOP_PROTECT));
  EXPECT_EQ(2u, Status().hdr.retcode) << "no second protection under the key";
}

// Requests of every shape from several senders at once, none waiting for its
// reply before sending the next.  Whatever arrives, the module must not
// fault (the sanitizers end this process at the first report, the emulation
// logs a kernel BUG line where a kernel would oops) and must go on answering.
TEST_F(ModuleTest, FuzzedRequestsFromConcurrentSendersNeverFaultTheModule) {
  Protect(4);
  const std::vector<uint32_t> edges = {0, 1, 12, 15, 16, 27, 28, 29, 159, 160, 161, 288,
                                       2035, 2036, 2048, 2063, 2064, 2065, 0x7fff, 0xffff,
                                       0xffffffffu};
  // The well-formed request of any command on the protection, half of them
  // one of those that open, fail or release a member.
  const uint8_t member_cmds[] = {HM_NL_CMD_ADD_PROTECT, HM_NL_CMD_FAIL_MIRROR,
                                 HM_NL_CMD_UP_MIRROR, HM_NL_CMD_UPDATE_HMDEV};
  auto well_formed = [&](std::mt19937& rng) {
    nlc::Volume p = Primary(), m = Mirror(), k = Key();
    uint8_t cmd = rng() % 2 ? member_cmds[rng() % 4]
                            : static_cast<uint8_t>(1 + rng() % (HM_NL_CMD_MAX - 1));
    switch (cmd) {
      case HM_NL_CMD_ADD_PROTECT:
        return nlc::Message(cmd, nlc::AddBody(p, rng() % 4 ? &m : nullptr));
      case HM_NL_CMD_FAIL_MIRROR:
        return nlc::Message(cmd, nlc::Type7Body(k, nullptr));
      case HM_NL_CMD_UP_MIRROR:
        return nlc::Message(cmd, nlc::Type7Body(k, rng() % 2 ? &m : nullptr));
      case HM_NL_CMD_SET_SYNC_SPEED_MAX:
        return nlc::Message(cmd, nlc::SpeedBody(k, rng() % 2 ? 0 : 50000));
      case HM_NL_CMD_UPDATE_HMDEV:
        return nlc::Message(cmd, nlc::FaultyBody(k, "pmx"[rng() % 3]));
      default:
        return nlc::Message(cmd, nlc::Type2Body(k));
    }
  };
  auto put32 = [](nlc::Bytes& b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); };
  auto put16 = [](nlc::Bytes& b, size_t off, uint16_t v) { memcpy(&b[off], &v, 2); };
  struct Kind {
    const char* what;
    int weight;
    std::function<nlc::Bytes(std::mt19937&)> make;
  };
  const Kind kinds[] = {
      {"well formed", 6, well_formed},
      {"random datagram", 1,
       [](std::mt19937& rng) {
         nlc::Bytes b(rng() % 2200);
         for (auto& c : b) c = static_cast<uint8_t>(rng());
         return b;
       }},
      {"random body under a good header", 1,
       [](std::mt19937& rng) {
         nlc::Bytes body(rng() % HM_NL_BODY_MAX);
         for (auto& c : body) c = static_cast<uint8_t>(rng());
         return nlc::Message(static_cast<uint8_t>(rng() % 32), body);
       }},
      {"header length at an edge", 1,
       [&](std::mt19937& rng) {
         nlc::Bytes b = well_formed(rng);
         uint32_t v = edges[rng() % edges.size()];
         if (rng() % 2)
           put32(b, 0, v);   // nlmsg_len
         else
           put16(b, HM_NL_HDR_OFF + 2, static_cast<uint16_t>(v));   // msg_len
         if (rng() % 3 == 0) b.resize(rng() % b.size());
         return b;
       }},
      {"record field at an edge", 1,
       [&](std::mt19937& rng) {
         nlc::Bytes b = well_formed(rng);
         // A record's path offset or length, wherever the first two records lie.
         static const size_t fields[] = {offsetof(hm_nl_volume_t, dev_name_off),
                                         offsetof(hm_nl_volume_t, dev_name_len)};
         size_t rec = rng() % 2 ? 0 : sizeof(hm_nl_header1_t) + (rng() % 2) * 180;
         size_t off = HM_NL_BODY_OFF + rec + fields[rng() % 2];
         put16(b, off, static_cast<uint16_t>(edges[rng() % edges.size()]));
         if (rng() % 4 == 0) b[HM_NL_BODY_OFF + 1] = static_cast<uint8_t>(rng() % 5);   // nr_vol
         return b;
       }},
      {"bytes flipped", 1,
       [&](std::mt19937& rng) {
         nlc::Bytes b = well_formed(rng);
         for (int n = 1 + rng() % 8; n > 0; n--) b[rng() % 600] ^= static_cast<uint8_t>(1 + rng() % 255);
         return b;
       }},
  };

  int total_weight = 0;
  for (const Kind& k : kinds) total_weight += k.weight;

  const int kSenders = 4, kMessages = 800, kBurst = 8;
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  std::atomic<long> sent{0}, replies{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kSenders; t++) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(1000 + t);
      auto tr = nlc::UnixTransport(dir_ + "/run", 900 + t);
      uint8_t buf[4096];
      for (int i = 0; i < kMessages && Clock::now() < deadline; i += kBurst) {
        for (int j = 0; j < kBurst; j++) {
          int pick = static_cast<int>(rng() % total_weight);
          const Kind* k = kinds;
          while (pick >= k->weight) pick -= (k++)->weight;
          nlc::Bytes msg = k->make(rng);
          if (tr->Send(msg)) sent++;
        }
        // The replies of this burst, until none comes for a while.
        while (tr->Recv(buf, sizeof(buf), 100) > 0) replies++;
      }
    });
  }
  for (auto& t : ts) t.join();
  printf("fuzz: %ld requests sent, %ld replies\n", sent.load(), replies.load());
  EXPECT_GE(sent.load(), 2000);

  std::string log = simk::dmesg();
  EXPECT_EQ(std::string::npos, log.find("kernel BUG")) << "the kernel log names a fault";
  EXPECT_EQ(std::string::npos, log.find("BUG: ")) << "the kernel log names a fault";
  // Behind the requests the workers still hold: each Add that waited
  // behind a Stop makes a protection of its own.
  auto t0 = Clock::now();
  nlc::Reply s = Send(HM_NL_CMD_GET_STATUS, nlc::Type2Body(Key()), 60000);
  printf("fuzz: status answered after %lld ms\n",
         (long long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  ASSERT_TRUE(s.got) << "the module still answers";
  EXPECT_TRUE(s.hdr.retcode == 0 || s.hdr.retcode == 2) << s.hdr.retcode;
  // Stop and Del requests still in the workers may remove it once more; a
  // protection made under a fuzzed key may hold the disk by then (refused).
  EXPECT_TRUE(testsupport::eventually([&] {
    uint32_t rc = Add().hdr.retcode;
    return (rc == 0 && Status().hdr.retcode == 0) || rc == static_cast<uint32_t>(-EBUSY);
  }));
  EXPECT_EQ(0, simk::module_unload());
}

// ------------------------------------------------------------ protection

TEST_F(ModuleTest, WritesReachBothDisksAndReadsComeFromThePrimary) {
  Protect();
  nlc::Reply s = Status();
  EXPECT_EQ(1, s.status.mode);
  EXPECT_EQ(2, s.status.nr_vol);
  EXPECT_TRUE(s.status.primary.status & (1 << 2)) << "primary In_Sync";
  EXPECT_TRUE(s.status.mirror.status & (1 << 2)) << "mirror In_Sync";
  EXPECT_EQ(kSig, s.status.primary.vid.mbp_volumeid.signature);
  EXPECT_EQ(1u, s.status.mempages);

  std::string data = Pattern(192 * 1024, 3);
  ASSERT_EQ(0, Write("sdb", 3 * kChunkBytes - 4096, data));
  EXPECT_EQ(data, Region("sdb", 3 * kChunkBytes - 4096, data.size()));
  EXPECT_EQ(data, Region("sdc", 3 * kChunkBytes - 4096, data.size()));
  std::string back;
  ASSERT_EQ(0, Read("sdb", 3 * kChunkBytes - 4096, data.size(), &back));
  EXPECT_EQ(data, back);

  // The bits of both chunks were on disk before the write was acknowledged.
  std::string bm = Bitmap();
  EXPECT_TRUE(kt::BitmapBit(bm, 2));
  EXPECT_TRUE(kt::BitmapBit(bm, 3));
  EXPECT_FALSE(kt::BitmapBit(bm, 4));
}

TEST_F(ModuleTest, SectorZeroCarriesTheSignatureOnBothDisks) {
  Protect();
  std::string mbr = Pattern(4096, 9);
  ASSERT_EQ(0, Write("sdb", 0, mbr));
  const uint8_t want[4] = {0xd3, 0xc2, 0xa1, 0x5f};
  for (const char* d : {"sdb", "sdc"}) {
    std::string got = Region(d, 0, 4096);
    EXPECT_EQ(0, memcmp(want, got.data() + 440, 4)) << d;
    EXPECT_EQ(mbr.substr(0, 440), got.substr(0, 440)) << d;
    EXPECT_EQ(mbr.substr(444), got.substr(444)) << d;
  }
  // A write elsewhere is left alone.
  ASSERT_EQ(0, Write("sdb", 512, mbr.substr(0, 512)));
  EXPECT_EQ(mbr.substr(0, 512), Region("sdc", 512, 512));
}

TEST_F(ModuleTest, GuardRefusesAllButTheLivenessRead) {
  Protect();
  uint64_t window = (kSectors - 2048) * 512;
  EXPECT_EQ(0, Read("sdc", window, 512));
  EXPECT_NE(0, Read("sdc", window + 512, 512));
  EXPECT_NE(0, Read("sdc", window, 1024));
  EXPECT_NE(0, Read("sdc", 0, 512));
  EXPECT_NE(0, Write("sdc", window, std::string(512, 'x')));
  EXPECT_EQ(std::string(512, '\0'), Region("sdc", window, 512));

  EXPECT_EQ(0u, Cmd(HM_NL_CMD_CANCEL_FORBID_MIRROR_IO));
  EXPECT_EQ(0, Read("sdc", 0, 512));
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_FORBID_MIRROR_IO));
  EXPECT_NE(0, Read("sdc", 0, 512));
  EXPECT_EQ(0u, Send(HM_NL_CMD_CANCEL_FORBID_MIRROR_ALL, {}).hdr.retcode);
  EXPECT_EQ(0, Read("sdc", 0, 512));
  EXPECT_EQ(0u, Send(HM_NL_CMD_FORBID_MIRROR_ALL, {}).hdr.retcode);
  EXPECT_NE(0, Read("sdc", 0, 512));
}

TEST_F(ModuleTest, InitializeCopiesTheWholeDisk) {
  std::string content = Pattern(kSize - 3 * 512, 5);
  Disks(content);
  WriteBitmap();
  Load();
  ASSERT_EQ(0u, Add().hdr.retcode);
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_INITIALIZE));
  ASSERT_TRUE(WaitBit(HM_INITIALIZE_FINISHED, true, 60));
  EXPECT_FALSE(WaitBit(HM_INITIALIZE_ON, true, 0));
  EXPECT_EQ(ReadFile(ImagePath("sdb")), ReadFile(ImagePath("sdc")));
  EXPECT_EQ(4u, kt::BitmapState(Bitmap()) & 0xF);
  nlc::Reply s = Status();
  EXPECT_EQ(0u, s.status.chunk_needed);
  EXPECT_EQ(0, s.status.sync_on);
}

TEST_F(ModuleTest, InitializeThenCancelThenInitializeAgain) {
  Protect();
  ASSERT_EQ(0u, Send(HM_NL_CMD_SET_SYNC_SPEED_MAX, nlc::SpeedBody(Key(), 1000)).hdr.retcode);
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_INITIALIZE));
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_CANCEL_INITIALIZE));
  nlc::Reply s = Status();
  EXPECT_TRUE(s.status.status & (1 << HM_INITIALIZE_CANCELED));
  EXPECT_TRUE(s.status.status & (1 << HM_SYNC_INTR));
  EXPECT_EQ(0u, s.status.status & 0xF5) << "no initialization or recovery bit but canceled";
  EXPECT_EQ(2u, kt::BitmapState(Bitmap()) & 0xF);
  ASSERT_EQ(0u, Send(HM_NL_CMD_SET_SYNC_SPEED_MAX, nlc::SpeedBody(Key(), 0)).hdr.retcode);
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_INITIALIZE));
  ASSERT_TRUE(WaitBit(HM_INITIALIZE_FINISHED, true, 60));
  EXPECT_FALSE(Status().status.status & (1 << HM_SYNC_INTR));
}

TEST_F(ModuleTest, RecoveryCopiesOnlyTheDirtyChunks) {
  Protect(4);   // the mirror is already equal: initialization finished
  // A difference in a clean chunk, made behind the module's back.
  {
    int fd = open(ImagePath("sdc").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(4, pwrite(fd, "DIFF", 4, 10 * kChunkBytes + 100));
    close(fd);
  }
  ASSERT_EQ(0, simk::disk_fail("sdc", simk::kFailWrite));
  std::string data = Pattern(8192, 7);
  ASSERT_EQ(0, Write("sdb", 3 * kChunkBytes + 4096, data)) << "a mirror failure is not the caller's";
  nlc::Reply s = Status();
  EXPECT_TRUE(s.status.mirror.status & (1 << 1)) << "mirror Faulty";
  EXPECT_TRUE(s.status.status & (1 << HM_RECOVERY_NEEDED));
  EXPECT_TRUE(s.status.status & (1 << HM_SYNC_ERR));
  ASSERT_EQ(0, Write("sdb", 5 * kChunkBytes, data)) << "writes go on with the mirror failed";
  EXPECT_EQ(data, Region("sdb", 5 * kChunkBytes, data.size()));

  ASSERT_EQ(0, simk::disk_heal("sdc"));
  ASSERT_EQ(0u, Add().hdr.retcode) << "the mirror is re-opened and test-read";
  ASSERT_TRUE(WaitBit(HM_RECOVERY_FINISHED, true, 60));
  EXPECT_EQ(data, Region("sdc", 3 * kChunkBytes + 4096, data.size()));
  EXPECT_EQ(data, Region("sdc", 5 * kChunkBytes, data.size()));
  EXPECT_EQ("DIFF", Region("sdc", 10 * kChunkBytes + 100, 4)) << "a clean chunk is not copied";
  s = Status();
  EXPECT_TRUE(s.status.mirror.status & (1 << 2));
  EXPECT_EQ(0u, s.status.chunk_needed);
}

TEST_F(ModuleTest, LockedMirrorMissesWritesWithoutFailingAndRecoversAfterUnlock) {
  Protect(4);
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_LOCK_MIRROR_RDEV));
  EXPECT_EQ(0x104u, kt::BitmapState(Bitmap()));
  std::string data = Pattern(4096, 11);
  ASSERT_EQ(0, Write("sdb", 2 * kChunkBytes, data));
  EXPECT_EQ(std::string(4096, '\0'), Region("sdc", 2 * kChunkBytes, 4096));
  nlc::Reply s = Status();
  EXPECT_FALSE(s.status.mirror.status & (1 << 1)) << "a skipped clone does not fail the mirror";
  EXPECT_TRUE(s.status.mirror.status & (1 << 6)) << "mirror Locked";
  EXPECT_TRUE(s.status.status & (1 << HM_DEV_LOCKED));
  EXPECT_TRUE(s.status.status & (1 << HM_RECOVERY_NEEDED));
  EXPECT_EQ(1u, s.status.chunk_needed);

  EXPECT_EQ(0u, Cmd(HM_NL_CMD_UNLOCK_MIRROR_RDEV));
  EXPECT_EQ(0x4u, kt::BitmapState(Bitmap()));
  ASSERT_TRUE(WaitBit(HM_RECOVERY_FINISHED, true, 60));
  EXPECT_EQ(data, Region("sdc", 2 * kChunkBytes, 4096));
}

// The status says the copy is done, as zelmird reads it: no copy running,
// the last recovery finished.
bool Finished(const nlc::Reply& s) {
  return s.got && s.hdr.retcode == 0 && !s.status.sync_on &&
         !(s.status.status & ((1 << HM_RECOVERY_ON) | (1 << HM_INITIALIZE_ON))) &&
         (s.status.status & (1 << HM_RECOVERY_FINISHED));
}

// A write to a clean chunk skips the locked mirror and is still in flight
// (its primary clone held) when the mirror is unlocked and the recovery
// starts.  The copy must not judge the chunk before the write has ended:
// it waits for the write before its first step, and once it says finished
// the acknowledged write is on the mirror, after one pass.
TEST_F(ModuleTest, WriteInFlightWhenTheMirrorReturnsIsCopied) {
  Protect(4, "sdb");
  const uint64_t chunk = 6;
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_LOCK_MIRROR_RDEV));
  // A write that ended while the mirror was locked, behind the one held: a
  // recovery is due, and its copy waits for the held write once it gets there.
  ASSERT_EQ(0, Write("sdb", 10 * kChunkBytes, Pattern(4096, 40)));
  {
    std::lock_guard<std::mutex> l(g_gate.m);
    g_gate.pick = [&](struct bio* b) {
      bool w = bio_data_dir(b) == WRITE && b->bi_sector / (kChunkBytes / 512) == chunk;
      return w ? Gate::kHold : Gate::kPass;
    };
  }
  std::string data = Pattern(8192, 41);
  std::atomic<int> result{1};
  std::thread writer([&] { result = Write("sdb", chunk * kChunkBytes, data); });
  struct Join {
    std::thread& t;
    ~Join() {
      g_gate.Release();
      if (t.joinable()) t.join();
    }
  } join{writer};
  ASSERT_TRUE(testsupport::eventually([&] { return g_gate.Held() == 1; }, std::chrono::seconds(5),
                                      std::chrono::milliseconds(1)));
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_UNLOCK_MIRROR_RDEV));
  // Chunk 10 needs a copy, so the copy cannot end while the write is held.
  ASSERT_TRUE(testsupport::eventually([&] { return g_gate.copy_unplugs > 0; }, std::chrono::seconds(10),
                                      std::chrono::milliseconds(1)));
  EXPECT_EQ(0u, Status().status.sector_synced) << "the copy waits for the write before it judges any chunk";
  g_gate.Release();
  writer.join();
  ASSERT_EQ(0, result.load());
  ASSERT_TRUE(testsupport::eventually([&] { return Finished(Status()); }, std::chrono::seconds(20),
                                      std::chrono::milliseconds(1)));
  nlc::Reply s = Status();
  EXPECT_EQ(0u, s.status.chunk_needed);
  EXPECT_FALSE(s.status.status & (1 << HM_RECOVERY_NEEDED));
  EXPECT_TRUE(data == Region("sdc", chunk * kChunkBytes, data.size())) << "the acknowledged write is on the mirror";
  // What the wait drained marked chunks ahead of the scan: no second pass.
  EXPECT_EQ(std::string::npos, simk::dmesg().find("copying again"));
}

// A clone of an older write still inside the mirror's disk when the mirror
// is failed and added back: the copy of the newer data must not be
// overwritten by it after the status says finished.
TEST_F(ModuleTest, OldCloneStillInTheMirrorWhenItReturnsDoesNotOutliveTheCopy) {
  Protect(4);
  const uint64_t off = 6 * kChunkBytes;
  ASSERT_EQ(0, simk::disk_delay("sdc", 3000, false));
  std::atomic<int> old_rc{1};
  std::thread writer([&] { old_rc = Write("sdb", off, Pattern(4096, 51)); });
  ASSERT_TRUE(testsupport::eventually([] { return simk::disk_delay_held() == 1; }));
  ASSERT_EQ(0, simk::disk_delay_off("sdc"));
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_FAIL_MIRROR));
  const std::string newer = Pattern(4096, 52);
  ASSERT_EQ(0, Write("sdb", off, newer));
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        Add();
        return (Status().status.mirror.status & (1 << 2)) != 0;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100)))
      << "the mirror joins again";
  ASSERT_TRUE(testsupport::eventually([&] { return Finished(Status()); }, std::chrono::seconds(30),
                                      std::chrono::milliseconds(5)));
  EXPECT_EQ(0, simk::disk_delay_held()) << "finished while an old clone was still in the mirror's disk";
  writer.join();
  EXPECT_TRUE(newer == Region("sdb", off, 4096));
  EXPECT_TRUE(newer == Region("sdc", off, 4096)) << "the old clone landed over the copy";
}

// Random writes at queue depth 32 while the mirror fails and comes back, or
// is locked and unlocked, several times.  Each time it returns, the writes
// that missed it in the first four chunks are still in flight (held below
// the module, as on a slow disk) until the copy has started and waits for
// them; those behind them have ended and marked their chunks.
// Once the writes stop and the status says finished, nothing waits for a
// copy and the mirror equals the primary.
TEST_F(ModuleTest, MirrorFailingAndReturningUnderWritesEndsEqual) {
  Protect(4, "sdb");
  const int kDepth = 32, kCycles = 20;
  const uint64_t kHeld = 4;   // writes to the first chunks are held
  RandomWriters w(kDepth, 77);
  auto& writes = w.writes;
  auto& pause = w.pause;
  auto more_writes = [&](long n) {
    long until = writes + n;
    return testsupport::eventually([&] { return writes >= until; }, std::chrono::seconds(20),
                                   std::chrono::milliseconds(1));
  };
  auto mirror_bit = [&](int bit) { return (Status().status.mirror.status >> bit) & 1; };
  nlc::Reply last;
  auto settled = [&] {
    last = Status();
    return last.got && !last.status.sync_on &&
           !(last.status.status & ((1 << HM_RECOVERY_ON) | (1 << HM_RECOVERY_NEEDED)));
  };
  int left_behind = 0;   // returns whose copy ended with chunks still needed
  for (int c = 0; c < kCycles; c++) {
    ASSERT_TRUE(more_writes(100));
    // The last return's copy is done and none is owed: none starts under
    // the held writes, where it would hold its barrier up.  The writers
    // pause meanwhile: at depth 32 they leave a copy little room.
    pause = true;
    ASSERT_TRUE(testsupport::eventually(settled, std::chrono::seconds(10), std::chrono::milliseconds(1)));
    if (last.status.chunk_needed) left_behind++;
    pause = false;
    int unplugs = g_gate.copy_unplugs;
    {
      std::lock_guard<std::mutex> l(g_gate.m);
      g_gate.pick = [](struct bio* b) {
        return bio_data_dir(b) == WRITE && b->bi_sector < kHeld * (kChunkBytes / 512) ? Gate::kHold : Gate::kPass;
      };
    }
    bool fail = c % 2 == 0;
    if (fail) {
      ASSERT_EQ(0, simk::disk_fail("sdc", simk::kFailWrite));
      ASSERT_TRUE(testsupport::eventually([&] { return mirror_bit(Faulty) == 1; }, std::chrono::seconds(10),
                                          std::chrono::milliseconds(1)));
    } else {
      ASSERT_EQ(0u, Cmd(HM_NL_CMD_LOCK_MIRROR_RDEV));
    }
    // Writes held in the first chunks, and writes behind them that ended
    // and marked their chunks: a copy is due.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          nlc::Reply r = Status();
          return g_gate.Held() >= 4 && r.status.chunk_needed > 0 &&
                 (r.status.status & (1 << HM_RECOVERY_NEEDED));
        },
        std::chrono::seconds(10), std::chrono::milliseconds(1)));
    if (fail) {
      ASSERT_EQ(0, simk::disk_heal("sdc"));
      // The release may still wait for the mirror's last requests.
      ASSERT_TRUE(testsupport::eventually([&] { return Add().hdr.retcode == 0 && mirror_bit(In_Sync) == 1; },
                                          std::chrono::seconds(10), std::chrono::milliseconds(5)));
    } else {
      ASSERT_EQ(0u, Cmd(HM_NL_CMD_UNLOCK_MIRROR_RDEV));
    }
    // The copy has started and waits for the held writes.
    ASSERT_TRUE(testsupport::eventually([&] { return g_gate.copy_unplugs > unplugs; }, std::chrono::seconds(10),
                                        std::chrono::milliseconds(1)));
    g_gate.Release();
  }
  ASSERT_TRUE(more_writes(200));
  w.Stop();
  EXPECT_EQ(0, w.failed.load()) << "a mirror's failure is never the writer's";
  ASSERT_TRUE(testsupport::eventually([&] { return Finished(Status()); }, std::chrono::seconds(30),
                                      std::chrono::milliseconds(1)));
  nlc::Reply s = Status();
  EXPECT_FALSE(s.status.status & (1 << HM_RECOVERY_NEEDED)) << "no copy is owed";
  std::string p = ReadFile(ImagePath("sdb")), m = ReadFile(ImagePath("sdc"));
  int differ = 0;
  for (uint64_t c = 0; c < kSize / kChunkBytes; c++)
    if (p.compare(c * kChunkBytes, kChunkBytes, m, c * kChunkBytes, kChunkBytes) != 0) differ++;
  printf("workload: %d cycles, %ld writes, %d copies ended with chunks needed, chunk_needed %u at the end, "
         "%d chunks differ\n",
         kCycles, writes.load(), left_behind, s.status.chunk_needed, differ);
  EXPECT_EQ(0, left_behind);
  EXPECT_EQ(0u, s.status.chunk_needed);
  EXPECT_EQ(0, differ);
}

// A bitmap page that cannot be written leaves the writes going on, and says
// so: once in the kernel log at error level, and in the status.
// A disk of three bit pages.  While one write's page write is held, writes
// on every page arrive and wait for the next flush; each must be
// acknowledged only once its own bit is on disk, including on a page the
// held flush has just written and a later write dirties again.
TEST_F(ModuleTest, WritesOnManyBitPagesAreAcknowledgedAfterTheirOwnPage) {
  const uint64_t P = 32768;   // chunks per bit page
  const uint64_t size = 3 * P * kChunkBytes;
  AddDisk("sdb", 16, "", "", size);
  AddDisk("sdc", 32, kMG, "", size);
  WriteBitmap(4, size / 512);
  {
    struct file* f = filp_open(kt::BitmapPath("/boot/vyrbitmap", kPG).c_str(), O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(f));
    g_gate.Install(bdev_get_queue(f->f_dentry->d_inode->i_sb->s_bdev));
    filp_close(f, nullptr);
  }
  Load();
  nlc::Volume p = Primary(), m = Mirror();
  p.sectors = m.sectors = size / 512;
  ASSERT_EQ(0u, Send(HM_NL_CMD_ADD_PROTECT, nlc::AddBody(p, &m)).hdr.retcode);
  ASSERT_EQ(1, Status().status.bitmap_status);

  struct Round {
    uint64_t first;                 // its page write is held
    std::vector<uint64_t> others;   // arrive meanwhile
  };
  const Round rounds[] = {
      {P + 5, {2 * P + 5, 7, P + 9}},
      {2 * P + 6, {P + 6, 2 * P + 7, 8}},
  };
  for (const Round& r : rounds) {
    {
      std::lock_guard<std::mutex> l(g_gate.m);
      g_gate.pick = [](struct bio* b) { return bio_data_dir(b) == WRITE ? Gate::kHold : Gate::kPass; };
    }
    std::vector<uint64_t> chunks{r.first};
    chunks.insert(chunks.end(), r.others.begin(), r.others.end());
    std::vector<std::atomic<int>> result(chunks.size());
    std::vector<std::atomic<bool>> bit_at_return(chunks.size());
    std::vector<std::thread> writers;
    auto start = [&](size_t i) {
      result[i] = 1;
      bit_at_return[i] = false;
      writers.emplace_back([&, i] {
        result[i] = Write("sdb", chunks[i] * kChunkBytes, Pattern(4096, static_cast<uint8_t>(i)));
        bit_at_return[i] = kt::BitmapBit(Bitmap(), chunks[i]);
      });
    };
    start(0);
    ASSERT_TRUE(testsupport::eventually([&] { return g_gate.Held() > 0; }, std::chrono::seconds(10),
                                        std::chrono::milliseconds(1)));
    for (size_t i = 1; i < chunks.size(); i++) start(i);
    // Every write has counted in and waits behind the held page write.
    EXPECT_TRUE(testsupport::eventually(
        [&] { return Status().status.hmbio_pending == chunks.size(); }, std::chrono::seconds(10),
        std::chrono::milliseconds(1)));
    g_gate.Release();
    for (auto& t : writers) t.join();
    for (size_t i = 0; i < chunks.size(); i++) {
      EXPECT_EQ(0, result[i].load()) << chunks[i];
      EXPECT_TRUE(bit_at_return[i].load()) << "chunk " << chunks[i] << " acknowledged before its bit was on disk";
      std::string back(4096, '\0');
      int fd = open(ImagePath("sdc").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(4096, pread(fd, back.data(), 4096, chunks[i] * kChunkBytes));
      close(fd);
      EXPECT_EQ(Pattern(4096, static_cast<uint8_t>(i)), back) << "mirror, chunk " << chunks[i];
    }
  }
}

TEST_F(ModuleTest, FailedBitmapPageWriteIsReported) {
  Protect(4, "bitmap");
  {
    std::lock_guard<std::mutex> l(g_gate.m);
    g_gate.pick = [](struct bio* b) { return bio_data_dir(b) == WRITE ? Gate::kFail : Gate::kPass; };
  }
  EXPECT_FALSE(Status().status.status & (1ULL << HM_BITMAP_WRITE_ERR));
  std::string data = Pattern(4096, 51);
  ASSERT_EQ(0, Write("sdb", 9 * kChunkBytes, data));
  EXPECT_EQ(data, Region("sdc", 9 * kChunkBytes, data.size()));
  EXPECT_TRUE(Status().status.status & (1ULL << HM_BITMAP_WRITE_ERR));
  std::string log = simk::dmesg();
  size_t at = log.find("bitmap page I/O failed");
  ASSERT_NE(std::string::npos, at);
  EXPECT_EQ("<3>", log.substr(log.rfind('\n', at) + 1, 3));
  ASSERT_EQ(0, Write("sdb", 10 * kChunkBytes, data));
  EXPECT_EQ(at, simk::dmesg().rfind("bitmap page I/O failed")) << "said once";
}

// The user server hears of a failed page write unasked, once, before the
// write whose page failed is acknowledged: the status record of the
// protection, as Get Protection Status carries it.
TEST_F(ModuleTest, FailedBitmapPageWriteIsToldToTheUserServer) {
  Protect(4, "bitmap");
  auto server = nlc::UnixTransport(dir_ + "/run", 7000);
  nlc::Reply reg = nlc::Exchange(*server, nlc::Message(HM_NL_CMD_SET_USER_SERVER, {}, HM_NL_MAGIC, 7000));
  ASSERT_TRUE(reg.got);
  ASSERT_EQ(HM_NL_CMD_SET_USER_SERVER, reg.hdr.cmd);
  std::string data = Pattern(4096, 52);
  ASSERT_EQ(0, Write("sdb", 9 * kChunkBytes, data));
  uint8_t buf[HM_NL_MSG_SIZE];
  EXPECT_EQ(0, server->Recv(buf, sizeof(buf), 0)) << "nothing to tell while the pages are written";
  {
    std::lock_guard<std::mutex> l(g_gate.m);
    g_gate.pick = [](struct bio* b) { return bio_data_dir(b) == WRITE ? Gate::kFail : Gate::kPass; };
  }
  ASSERT_EQ(0, Write("sdb", 11 * kChunkBytes, data));
  long n = server->Recv(buf, sizeof(buf), 0);
  ASSERT_EQ((long)HM_NL_MSG_SIZE, n) << "told before the write came back";
  nlc::Reply ev = nlc::ParseReply(buf, n);
  EXPECT_EQ(HM_NL_CMD_GET_STATUS, ev.hdr.cmd);
  EXPECT_EQ(0u, ev.hdr.retcode);
  ASSERT_EQ(sizeof(hm_nl_status_t), ev.hdr.msg_len);
  EXPECT_TRUE(ev.status.status & (1ULL << HM_BITMAP_WRITE_ERR));
  EXPECT_EQ(kSig, ev.status.primary.vid.mbp_volumeid.signature);
  ASSERT_EQ(0, Write("sdb", 13 * kChunkBytes, data));
  EXPECT_EQ(0, server->Recv(buf, sizeof(buf), 0)) << "told once";
}

TEST_F(ModuleTest, LockAndStatusWithoutBitmapOrMirrorFailCleanly) {
  Disks();
  Load();
  nlc::Volume p = Primary();
  ASSERT_EQ(0u, Send(HM_NL_CMD_ADD_PROTECT, nlc::AddBody(p, nullptr)).hdr.retcode);
  nlc::Reply s = Status();
  ASSERT_EQ(0u, s.hdr.retcode);
  EXPECT_EQ(0, s.status.bitmap_status) << "no bitmap file";
  EXPECT_EQ(1, s.status.nr_vol);
  EXPECT_EQ(0u, s.status.mirror.status);
  EXPECT_EQ(2u, Cmd(HM_NL_CMD_LOCK_MIRROR_RDEV)) << "no mirror";
  EXPECT_EQ(2u, Cmd(HM_NL_CMD_INITIALIZE)) << "no bitmap";
  EXPECT_EQ(2u, Cmd(HM_NL_CMD_FINISHED_INITIALIZE));
  EXPECT_EQ(2u, Cmd(HM_NL_CMD_CANCEL_INITIALIZE));
  nlc::Volume m = Mirror();
  ASSERT_EQ(0u, Send(HM_NL_CMD_ADD_PROTECT, nlc::AddBody(p, &m)).hdr.retcode);
  EXPECT_EQ(2u, Cmd(HM_NL_CMD_LOCK_MIRROR_RDEV)) << "a mirror but still no bitmap";
  EXPECT_EQ(2u, Cmd(HM_NL_CMD_UNLOCK_MIRROR_RDEV));
  EXPECT_EQ(2u, Send(HM_NL_CMD_UP_MIRROR, nlc::Type7Body(Key(), nullptr)).hdr.retcode);
}

TEST_F(ModuleTest, BadBitmapFilesAreRefused) {
  struct Case {
    const char* what;
    kt::BitmapLayout l;
    bool sparse;
  };
  kt::BitmapLayout v5, magic0, chunk, mib, bpoff0, other, good;
  v5.version = 5;
  // The guid_t of another primary's GUID text than kPG's.
  uint32_t other_sig = 0x5fa1c2d4;
  other.uuid.replace(0, 4, reinterpret_cast<const char*>(&other_sig), 4);
  magic0.magic = 0;
  chunk.chunksize = 1000;
  mib.chunksize = 1 << 20;
  bpoff0.bp_off = 0;
  const Case cases[] = {
      {"version 5", v5, false},
      {"magic 0", magic0, false},
      {"chunk size not a power of two", chunk, false},
      {"a chunk size the system never makes (1 MiB)", mib, false},
      {"bits over the superblock", bpoff0, false},
      {"too short for the disk", good, true},
      {"another protection's identity", other, false},
  };
  Disks();
  Load();
  for (const auto& c : cases) {
    kt::BitmapLayout l = c.l;
    l.sectors = kSectors;
    std::string f = kt::BitmapFile(l);
    if (c.sparse) f.resize(4096);
    WriteFile(kt::BitmapPath("/boot/vyrbitmap", kPG), f);
    ASSERT_EQ(0u, Add().hdr.retcode) << c.what;
    EXPECT_EQ(0, Status().status.bitmap_status) << c.what;
  }
  // Its own identity is taken as zeros are (a file made before identities).
  kt::BitmapLayout own;
  own.sectors = kSectors;
  own.state = 0x101;
  uint32_t own_sig = 0x5fa1c2d3;
  own.uuid.replace(0, 4, reinterpret_cast<const char*>(&own_sig), 4);
  WriteFile(kt::BitmapPath("/boot/vyrbitmap", kPG), kt::BitmapFile(own));
  ASSERT_EQ(0u, Add().hdr.retcode);
  nlc::Reply s = Status();
  EXPECT_EQ(1, s.status.bitmap_status);
  EXPECT_TRUE(s.status.status & (1 << HM_INITIALIZE_ON));
  EXPECT_TRUE(s.status.status & (1 << HM_DEV_LOCKED));
}

TEST_F(ModuleTest, DirtyBitsAtLoadAreRecovered) {
  Disks(Pattern(kSize, 2));
  kt::BitmapLayout l;
  l.sectors = kSectors;
  l.state = 4;
  std::string f = kt::BitmapFile(l);
  f[4096 + 0] = 0x02;   // chunk 1
  WriteFile(kt::BitmapPath("/boot/vyrbitmap", kPG), f);
  Load();
  ASSERT_EQ(0u, Add().hdr.retcode);
  ASSERT_TRUE(WaitBit(HM_RECOVERY_FINISHED, true, 60));
  EXPECT_EQ(Region("sdb", kChunkBytes, kChunkBytes), Region("sdc", kChunkBytes, kChunkBytes));
  EXPECT_EQ(std::string(kChunkBytes, '\0'), Region("sdc", 2 * kChunkBytes, kChunkBytes));
}

TEST_F(ModuleTest, StopAndDelWithWritesInFlight) {
  Protect();
  std::atomic<bool> run{true};
  std::atomic<int> done{0};
  std::thread writer([&] {
    std::string d = Pattern(65536, 1);
    for (uint64_t i = 0; run; i++) {
      Write("sdb", (i % 200) * 65536, d);
      done++;
    }
  });
  ASSERT_TRUE(testsupport::eventually([&] { return done >= 20; }, std::chrono::seconds(30),
                                      std::chrono::milliseconds(5)));
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_STOP_PROTECT));
  run = false;
  writer.join();
  nlc::Reply s = Status();
  if (s.hdr.retcode == 0) {
    // Left listed because I/O came back in flight: Del removes it.
    EXPECT_TRUE(s.status.status & (1 << HM_DEV_STOPPED));
    EXPECT_EQ(0u, Cmd(HM_NL_CMD_DEL_PROTECT));
  }
  EXPECT_EQ(2u, Status().hdr.retcode);
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_DEL_PROTECT));
  EXPECT_EQ(0, Read("sdc", 0, 512)) << "the guard went with the protection";
}

TEST_F(ModuleTest, StopEndsARunningCopy) {
  Protect();
  ASSERT_EQ(0u, Send(HM_NL_CMD_SET_SYNC_SPEED_MAX, nlc::SpeedBody(Key(), 1000)).hdr.retcode);
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_INITIALIZE));
  ASSERT_TRUE(WaitBit(HM_INITIALIZE_ON, true, 5));
  ASSERT_TRUE(testsupport::eventually([&] { return Status().status.sector_synced > 0; }, std::chrono::seconds(5),
                                      std::chrono::milliseconds(10)))
      << "the copy is under way";
  auto t0 = Clock::now();
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_STOP_PROTECT));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "the copy stops instead of finishing";
  EXPECT_EQ(2u, Status().hdr.retcode);
}

TEST_F(ModuleTest, UnloadWaitsForWritesInFlight) {
  Protect();
  std::atomic<bool> run{true};
  std::atomic<int> done{0};
  std::thread writer([&] {
    std::string d = Pattern(65536, 4);
    for (uint64_t i = 0; run; i++) {
      Write("sdb", (i % 100) * 65536, d);
      done++;
    }
  });
  ASSERT_TRUE(testsupport::eventually([&] { return done >= 10; }, std::chrono::seconds(30),
                                      std::chrono::milliseconds(5)));
  EXPECT_EQ(0, simk::module_unload());
  run = false;
  writer.join();
  EXPECT_EQ(0, Read("sdc", 0, 512));
}

TEST_F(ModuleTest, FailedMirrorDiskDeletedAndAddedBack) {
  Protect(4);
  ASSERT_EQ(0, simk::disk_fail("sdc", simk::kFailWrite));
  ASSERT_EQ(0, Write("sdb", 0, std::string(4096, 'a')));
  ASSERT_TRUE(Status().status.mirror.status & (1 << 1));
  // The protection's thread releases the failed disk.
  ASSERT_TRUE(testsupport::eventually(
      [] { return simk::dmesg().find("rdev: /dev/sdc? release\n") != std::string::npos; }, std::chrono::seconds(5),
      std::chrono::milliseconds(10)))
      << simk::dmesg();
  // The disk goes away for good: the module must hold nothing of it.
  ASSERT_EQ(0, simk::disk_remove("sdc"));
  std::string data = Pattern(65536, 31);
  EXPECT_EQ(0, Write("sdb", 2 * kChunkBytes, data));
  nlc::Reply s = Status();
  EXPECT_EQ(0u, s.hdr.retcode);
  EXPECT_EQ(2, s.status.nr_vol);

  AddDisk("sdc", 32, kMG);
  ASSERT_EQ(0u, Add().hdr.retcode);
  ASSERT_TRUE(WaitBit(HM_RECOVERY_FINISHED, true, 60));
  EXPECT_EQ(data, Region("sdc", 2 * kChunkBytes, data.size()));
  EXPECT_NE(0, Read("sdc", 0, 512)) << "guarded again";
  EXPECT_EQ(0, simk::module_unload());
}

// A member's disk is unplugged while the module has it open: its name stays
// taken, and the disk plugged back in gets another (sdd).  An Add naming
// sdd for the member's slot takes it, whether the module saw the removal
// first (a status read) or not, and copies every chunk: the disk need not
// hold what the removed one did; so does Up mirror for the mirror.  Writes
// after it reach the mirror.
TEST_F(ModuleTest, MemberWhoseDiskWasRemovedTakesTheDiskTheAddNames) {
  struct Case {
    const char* what;
    bool primary;       // which member is unplugged
    bool status_first;  // a status read comes between the removal and the Add
    bool up;            // Up mirror names the new disk, not an Add
  } cases[] = {
      {"primary, Add at once", true, false, false},
      {"primary, status first", true, true, false},
      {"mirror, Add at once", false, false, false},
      {"mirror, status first", false, true, false},
      {"mirror, Up mirror", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Protect(4);
    const std::string old_data = Pattern(65536, 7);
    ASSERT_EQ(0, Write("sdb", 3 * kChunkBytes, old_data));
    ASSERT_EQ(old_data, Region("sdc", 3 * kChunkBytes, old_data.size()));
    const std::string gone = c.primary ? "sdb" : "sdc";
    ASSERT_EQ(0, simk::disk_remove(gone));
    ASSERT_EQ(1u, simk::held_disks().size()) << "the module has it open";
    // The disk plugged back in: other content than the disk it replaces.
    AddDisk("sdd", 48, c.primary ? "" : kMG, Pattern(8192, 99));
    if (c.status_first) {
      nlc::Reply s = Status();
      const hm_nl_vol_status_t& m = c.primary ? s.status.primary : s.status.mirror;
      EXPECT_TRUE(m.status & (1 << Faulty)) << "a removed disk is not in sync";
      EXPECT_FALSE(m.status & (1 << In_Sync));
    }
    nlc::Volume p = Primary(), m = Mirror();
    (c.primary ? p : m).path = "/dev/sdd";
    if (c.up)
      ASSERT_EQ(0u, Send(HM_NL_CMD_UP_MIRROR, nlc::Type7Body(Key(), &m)).hdr.retcode);
    else
      ASSERT_EQ(0u, Send(HM_NL_CMD_ADD_PROTECT, nlc::AddBody(p, &m)).hdr.retcode);
    const std::string primary = c.primary ? "sdd" : "sdb", mirror = c.primary ? "sdc" : "sdd";
    const std::string new_data = Pattern(65536, 21);
    EXPECT_EQ(0, Write(primary, 5 * kChunkBytes, new_data));
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          nlc::Reply s = Status();
          uint64_t st = s.status.status;
          return s.hdr.retcode == 0 && (s.status.primary.status & (1 << In_Sync)) &&
                 (s.status.mirror.status & (1 << In_Sync)) && !(st & (1ull << HM_RECOVERY_NEEDED)) &&
                 !(st & (1ull << HM_RECOVERY_ON)) && s.status.chunk_needed == 0;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50)));
    EXPECT_TRUE(new_data == Region(mirror, 5 * kChunkBytes, new_data.size())) << "written after the Add";
    EXPECT_TRUE(ReadFile(ImagePath(primary)) == ReadFile(ImagePath(mirror))) << "copied whole";
    EXPECT_NE(0, Read(mirror, 0, 512)) << "the new mirror is guarded";
    EXPECT_EQ(0, simk::module_unload());
    EXPECT_TRUE(simk::held_disks().empty()) << "the removed disk was let go";
    for (const char* d : {"sdb", "sdc", "sdd"}) simk::disk_remove(d);
  }
}

// An Add that names, for a member whose disk is still there, another disk
// is refused, and the member keeps its disk and its path.
TEST_F(ModuleTest, AddNamingAnotherDiskForAMemberIsRefused) {
  Protect(4);
  AddDisk("sdd", 48, kMG);
  for (bool primary : {true, false}) {
    SCOPED_TRACE(primary ? "primary" : "mirror");
    nlc::Volume p = Primary(), m = Mirror();
    (primary ? p : m).path = "/dev/sdd";
    EXPECT_EQ(static_cast<uint32_t>(-EEXIST), Send(HM_NL_CMD_ADD_PROTECT, nlc::AddBody(p, &m)).hdr.retcode);
    const std::string data = Pattern(4096, primary ? 1 : 2);
    ASSERT_EQ(0, Write("sdb", 0x10000, data));
    EXPECT_EQ(data, Region("sdc", 0x10000, data.size())) << "still mirrored onto sdc";
    EXPECT_NE(Region("sdd", 0x10000, data.size()), data);
    nlc::Reply s = Status();
    EXPECT_TRUE(s.status.primary.status & (1 << In_Sync));
    EXPECT_TRUE(s.status.mirror.status & (1 << In_Sync));
  }
  EXPECT_NE(simk::dmesg().find("/dev/sdd names another disk than /dev/sdc"), std::string::npos);
  EXPECT_NE(simk::dmesg().find("/dev/sdd names another disk than /dev/sdb"), std::string::npos);
  EXPECT_EQ(0u, Add().hdr.retcode) << "its own disks are still taken";
  EXPECT_EQ(0, simk::module_unload());
}

TEST_F(ModuleTest, FaultyDiskCommand) {
  Protect();
  EXPECT_EQ(0u, Send(HM_NL_CMD_UPDATE_HMDEV, nlc::FaultyBody(Key(), 'x')).hdr.retcode);
  EXPECT_FALSE(Status().status.mirror.status & (1 << 1));
  EXPECT_EQ(0u, Send(HM_NL_CMD_UPDATE_HMDEV, nlc::FaultyBody(Key(), 'm')).hdr.retcode);
  nlc::Reply s = Status();
  EXPECT_TRUE(s.status.mirror.status & (1 << 1));
  EXPECT_EQ(0, Write("sdb", 0, std::string(512, 'a')));
}

TEST_F(ModuleTest, LostPrimaryFoundAgainCopiesWhatWasWrittenMeanwhile) {
  Protect(4);
  EXPECT_EQ(0u, Send(HM_NL_CMD_UPDATE_HMDEV, nlc::FaultyBody(Key(), 'p')).hdr.retcode);
  ASSERT_TRUE(WaitBit(HM_DEV_LOST, true, 5));
  // The primary's queue was its own again before the bit was set: this
  // write is not mirrored.
  std::string data = Pattern(4096, 13);
  ASSERT_EQ(0, Write("sdb", 6 * kChunkBytes, data));
  EXPECT_EQ(std::string(4096, '\0'), Region("sdc", 6 * kChunkBytes, 4096));
  ASSERT_EQ(0u, Add().hdr.retcode) << "the primary is found again";
  ASSERT_TRUE(WaitBit(HM_DEV_LOST, false, 5));
  ASSERT_TRUE(WaitBit(HM_RECOVERY_FINISHED, true, 60));
  EXPECT_EQ(data, Region("sdc", 6 * kChunkBytes, 4096));
  std::string more = Pattern(4096, 14);
  ASSERT_EQ(0, Write("sdb", 7 * kChunkBytes, more)) << "mirrored again";
  EXPECT_EQ(more, Region("sdc", 7 * kChunkBytes, 4096));
}

// A write sent to a member's bare disk while its queue was given back may
// still be inside the disk (a LUN waiting out its time-outs) when the queue
// is hooked again: the copy that follows must not read its chunk of the
// primary, nor write its chunk of the mirror, and say finished, before it
// lands.  The roads that give a queue back and hook it again: the primary
// lost (a write failing late) and found by an Add; a Stop, then an Add and
// an Initialize, with the late write on either disk.  A disk that orders
// nothing refuses the barrier that drains it; the write it holds is bound
// only by its request time-out, which the copy must wait out.
struct HookRoad {
  const char* name;
  const char* disk;  // that the late write goes to
  uint32_t state;  // of the bitmap file
  void (*give_back)(class BareWriteInFlight*);
  void (*hook_and_copy)(class BareWriteInFlight*);
  int finished_bit;
  bool barriers = true;  // whether disk orders its requests
};

void PrintTo(const HookRoad& r, std::ostream* os) { *os << r.name; }

class BareWriteInFlight : public ModuleTest, public ::testing::WithParamInterface<HookRoad> {
 public:
  void LoseThePrimary() {
    ASSERT_EQ(0, simk::disk_delay("sdb", 200, true));
    (void)Write("sdb", 5 * kChunkBytes, Pattern(4096, 21));
    ASSERT_TRUE(WaitBit(HM_DEV_LOST, true, 10));
  }
  void FindThePrimary() { ASSERT_EQ(0u, Add().hdr.retcode) << "the primary is found again"; }
  void Stop() { ASSERT_EQ(0u, Cmd(HM_NL_CMD_STOP_PROTECT)); }
  void AddAndInitialize() {
    ASSERT_EQ(0u, Add().hdr.retcode);
    ASSERT_EQ(0u, Cmd(HM_NL_CMD_INITIALIZE));
  }
};

TEST_P(BareWriteInFlight, IsOnTheMirrorBeforeTheCopySaysFinished) {
  const HookRoad& r = GetParam();
  const int hold_ms = 5000;
  static std::atomic<int> refused{0};  // the gate outlives the test's body
  if (r.barriers) {
    Protect(r.state);
  } else {
    Protect(r.state, r.disk);
    if (HasFatalFailure()) return;
    std::lock_guard<std::mutex> l(g_gate.m);
    g_gate.pick = [](struct bio* b) {
      if (!bio_barrier(b) || b->bi_size) return Gate::kPass;
      refused++;
      return Gate::kRefuse;
    };
    // A request stays in it at most its time-out: longer than the write's hold.
    blk_queue_rq_timeout(g_gate.q, msecs_to_jiffies(hold_ms + 1000));
  }
  if (HasFatalFailure()) return;
  r.give_back(this);
  if (HasFatalFailure()) return;
  // The next write reaches the bare disk and answers only seconds later.
  ASSERT_EQ(0, simk::disk_delay(r.disk, hold_ms, false));
  const std::string late = Pattern(4096, 22);
  std::atomic<int> late_rc{1};
  std::thread writer([&] { late_rc = Write(r.disk, 6 * kChunkBytes, late); });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{writer};
  ASSERT_TRUE(testsupport::eventually([] { return simk::disk_delay_held() == 1; }));
  ASSERT_EQ(0, simk::disk_delay_off(r.disk));
  r.hook_and_copy(this);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitBit(r.finished_bit, true, 60));
  EXPECT_EQ(0, late_rc.load()) << "finished while an acknowledged write was still in the disk";
  writer.join();
  if (std::string(r.disk) == "sdb") {
    EXPECT_TRUE(late == Region("sdc", 6 * kChunkBytes, 4096)) << "the mirror misses the write";
  }
  EXPECT_TRUE(ReadFile(ImagePath("sdb")) == ReadFile(ImagePath("sdc"))) << "images differ";
  if (!r.barriers) {
    EXPECT_GT(refused.load(), 0) << "the disk was never asked for a barrier";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, BareWriteInFlight,
    ::testing::Values(
        HookRoad{"PrimaryLostAndFound", "sdb", 4, [](BareWriteInFlight* t) { t->LoseThePrimary(); },
                 [](BareWriteInFlight* t) { t->FindThePrimary(); }, HM_RECOVERY_FINISHED},
        HookRoad{"StoppedAndAddedAgain", "sdb", 0, [](BareWriteInFlight* t) { t->Stop(); },
                 [](BareWriteInFlight* t) { t->AddAndInitialize(); }, HM_INITIALIZE_FINISHED},
        HookRoad{"MirrorWrittenWhileStopped", "sdc", 0, [](BareWriteInFlight* t) { t->Stop(); },
                 [](BareWriteInFlight* t) { t->AddAndInitialize(); }, HM_INITIALIZE_FINISHED},
        HookRoad{"PrimaryWithoutBarriers", "sdb", 0, [](BareWriteInFlight* t) { t->Stop(); },
                 [](BareWriteInFlight* t) { t->AddAndInitialize(); }, HM_INITIALIZE_FINISHED, false},
        HookRoad{"MirrorWithoutBarriers", "sdc", 0, [](BareWriteInFlight* t) { t->Stop(); },
                 [](BareWriteInFlight* t) { t->AddAndInitialize(); }, HM_INITIALIZE_FINISHED, false}),
    [](const ::testing::TestParamInfo<HookRoad>& i) { return std::string(i.param.name); });

TEST_F(ModuleTest, RegistryRecreatesProtectionsAtLoad) {
  Disks();
  WriteBitmap(4);
  WriteFile("/boot/hmdevs.reg", kt::RegistryLine("/dev/sdb", kPG, "/dev/sdc", kMG) +
                                    kt::RegistryLine("/dev/sdd", "77777777-0000-0000-0000-000000000000", "", ""));
  Load();
  nlc::Reply s = Status();
  ASSERT_EQ(0u, s.hdr.retcode);
  EXPECT_EQ(2, s.status.nr_vol);
  EXPECT_TRUE(s.status.primary.status & (1 << 1)) << "paths with '?' stay closed";
  EXPECT_TRUE(s.status.mirror.status & (1 << 1));
  EXPECT_EQ(kSig, s.status.primary.vid.mbp_volumeid.signature);
  EXPECT_EQ(0, s.status.bitmap_status);
  nlc::Volume second;
  second.uuid = "77777777-0000-0000-0000-000000000000";
  nlc::Reply s2 = Send(HM_NL_CMD_GET_STATUS, nlc::Type2Body(second));
  EXPECT_EQ(0u, s2.hdr.retcode);
  EXPECT_EQ(1, s2.status.nr_vol);

  ASSERT_EQ(0u, Add().hdr.retcode);
  s = Status();
  EXPECT_EQ(1, s.status.bitmap_status);
  EXPECT_TRUE(s.status.primary.status & (1 << 2));
  EXPECT_TRUE(s.status.mirror.status & (1 << 2));
  std::string data = Pattern(4096, 21);
  ASSERT_EQ(0, Write("sdb", 4096, data));
  EXPECT_EQ(data, Region("sdc", 4096, 4096));
}

// A registry line without the closing "?" (hand-written, or stale) names
// disks by path: the primary is taken only when its disk holds the
// signature, the mirror is never taken by its path, and no disk that now
// has a stale name is claimed or written.
class RegistryWithoutMark : public ModuleTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RegistryWithoutMark, PathIsTakenOnlyByIdentity) {
  const bool signed_primary = GetParam();
  std::string sector0(512, '\0');
  memcpy(&sector0[440], &kSig, 4);
  Disks(signed_primary ? sector0 : "");
  WriteBitmap(4);
  WriteFile("/boot/hmdevs.reg", "/dev/sdb volume_id_{" + std::string(kPG) + "} /dev/sdc volume_id_{" + kMG +
                                    "} line_end\n");
  Load();
  nlc::Reply s = Status();
  ASSERT_EQ(0u, s.hdr.retcode);
  EXPECT_EQ(signed_primary, (s.status.primary.status & (1 << 2)) != 0) << "the primary by its signature";
  EXPECT_TRUE(s.status.mirror.status & (1 << 1)) << "the mirror stays closed";
  EXPECT_EQ(std::string::npos, simk::dmesg().find("bd_claim /dev/sdc")) << "never claimed";
  ASSERT_EQ(0, Write("sdb", 4096, Pattern(4096, 31)));
  EXPECT_EQ(std::string(4096, '\0'), Region("sdc", 4096, 4096)) << "nothing reaches the mirror";
  ASSERT_EQ(0u, Add().hdr.retcode);
  EXPECT_TRUE(Status().status.mirror.status & (1 << 2)) << "named by an Add Protection, it is taken";
}

INSTANTIATE_TEST_SUITE_P(PrimarySigned, RegistryWithoutMark, ::testing::Bool());

TEST_F(ModuleTest, RebootStopsCopies) {
  Protect();
  simk::reboot_notify();
  EXPECT_TRUE(Status().status.status & (1 << HM_SYNC_INTR));
}

TEST_F(ModuleTest, IdleChunkIsCleanedOnDiskByTheDaemon) {
  Protect();
  ASSERT_EQ(0, Write("sdb", 4 * kChunkBytes, std::string(4096, 'q')));
  ASSERT_TRUE(kt::BitmapBit(Bitmap(), 4));
  EXPECT_TRUE(testsupport::eventually([&] { return !kt::BitmapBit(Bitmap(), 4); }, std::chrono::seconds(45),
                                      std::chrono::milliseconds(250)));
}

TEST_F(ModuleTest, SpeedCapHoldsWithinTenPercent) {
  Protect();
  const unsigned kbps = 1024;
  ASSERT_EQ(0u, Send(HM_NL_CMD_SET_SYNC_SPEED_MAX, nlc::SpeedBody(Key(), kbps)).hdr.retcode);
  auto t0 = Clock::now();
  EXPECT_EQ(0u, Cmd(HM_NL_CMD_INITIALIZE));
  ASSERT_TRUE(WaitBit(HM_INITIALIZE_FINISHED, true, 60));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double expect = (kSize / 1024.0) / kbps;
  EXPECT_GT(secs, expect * 0.9);
  EXPECT_LT(secs, expect * 1.1);
}

}  // namespace
