// simctl: the host's console to its kernel, simkernel, over the control socket.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock_keeper.h"
#include "ctl_proto.h"
#include "host_config.h"

namespace {

// Each entry is a form that main and the subcommand functions below accept.
const char kUsage[] =
    "usage: simctl COMMAND [ARG...]\n"
    "  disks                          list disks and partitions\n"
    "  disk add NAME SIZE [--lun GUID] add a disk (SIZE in bytes or with K, M or G) on\n"
    "                                 image NAME; prints the name it got: the next free\n"
    "                                 one while a removed disk held open keeps NAME\n"
    "  disk remove NAME               hot-unplug a disk (its name stays taken while\n"
    "                                 a holder has it open)\n"
    "  disk rename OLD NEW            give a disk a new name\n"
    "  disk fail NAME read|write|all  make I/O to a disk fail\n"
    "  disk heal NAME                 end failures and offline\n"
    "  disk offline NAME              take a disk offline\n"
    "  disk delay NAME MS [ok|fail]   hold each request the disk (or a host file system,\n"
    "                                 fs0, ...) takes MS ms (-1: until off), then run it\n"
    "                                 (ok, the default) or fail it\n"
    "  disk delay NAME off            requests run at once again; those held until off go\n"
    "  disk delay-held                print how many requests delay rules hold now (all disks)\n"
  "  disk scsi-delay NAME MS [ok|fail] [honour|ignore]\n"
    "                                 hold each SCSI command (SG_IO) the disk takes MS ms\n"
    "                                 (-1: until off), then answer it (ok) or fail it as a\n"
    "                                 lost path; honour (the default): a command ends at its\n"
    "                                 caller's time-out, timed out; ignore: the caller waits\n"
    "                                 the whole hold\n"
    "  disk scsi-delay NAME off       commands are answered at once again; those held until\n"
    "                                 off are answered now\n"
    "  disk hold NAME                 hold a disk or partition, as a mount does\n"
    "  disk unhold NAME               let it go again\n"
    "  disk knob NAME KNOB            set a test knob of a LUN's SCSI model\n"
    "  fs fail PATH read|write|all    make the kernel's block I/O to PATH's file system fail\n"
    "  fs heal PATH                   end it\n"
    "  netlink hold CMD               hold requests of command CMD before the module sees them\n"
    "  netlink release                let them go\n"
    "  netlink held                   print how many requests are held\n"
    "  insmod [PATH]                  load the module (default: the configured one)\n"
    "  rmmod                          unload the module\n"
    "  reboot                         run the reboot notifier chain (user I/O refused after)\n"
    "  dmesg                          print the kernel log\n"
    "  log                            print the host's syslog (/var/log/messages)\n"
    "  clock advance SECONDS          move the host's clocks forward (e.g. 3600, 0.5)\n"
    "  clock set-wall EPOCH           set the host's wall clock (seconds since 1970, e.g. 1700000000.5)\n"
    "  iscsi session add IQN [IFACE]  log a session to a target in (/sys/class/iscsi_session)\n"
    "  iscsi session remove IQN [IFACE]  end the target's sessions (through IFACE only)\n"
    "  fc add NAME WWN                add an FC host port (/sys/class/fc_host)\n"
    "  fc remove NAME [WWN]           remove an FC host port (only when its WWN is WWN)\n"
    "  uevent ACTION NAME [--devtype T] [--no-node]\n"
    "                                 announce a block device's event, disks unchanged\n";

// Exit status 2 means a malformed command line, while 1 (from run) means a request that could not
// be sent or was refused.
int usage() {
  fputs(kUsage, stderr);
  return 2;
}

// Sends one request; prints what came back. Exit status 0 on success.
int run(uint16_t op, const std::string& payload, bool print, std::string* out = nullptr) {
  // Exits 1 both when the socket fails and when simkernel answers with an error; the reply's own
  // text is preferred over the bare errno text.
  int result = 0;
  std::string reply;
  // result is simkernel's 0 or -errno, while rc only tells whether the exchange itself worked.
  int rc = ctlproto::call(ctlproto::kSocketPath, op, payload, &result, &reply);
  if (rc < 0) {
    fprintf(stderr, "simctl: cannot reach simkernel at %s: %s\n", ctlproto::kSocketPath,
            strerror(-rc));
    return 1;
  }
  if (result < 0) {
    fprintf(stderr, "simctl: %s\n", reply.empty() ? strerror(-result) : reply.c_str());
    return 1;
  }
  // The reply is written as received, with no newline added.
  if (print) fwrite(reply.data(), 1, reply.size(), stdout);
  if (out) *out = reply;
  return 0;
}

// Encodes each word, in order, as a Writer string; this is the payload of the ops that take only
// names.
std::string names(const std::vector<std::string>& v) {
  ctlproto::Writer w;
  for (const auto& s : v) w.str(s);
  return w.take();
}

// The milliseconds of a delay: -1 (until off) or 0 to INT32_MAX.
bool delay_ms(const std::string& word, long long* ms) {
  char* end = nullptr;
  errno = 0;
  *ms = strtoll(word.c_str(), &end, 10);
  // Rejects an empty word, trailing text such as "10ms", overflow (errno set by strtoll) and
  // anything below -1 or above INT32_MAX. "-1" and "2147483647" pass, while "-2" fails.
  if (word.empty() || *end || errno || *ms < -1 || *ms > INT32_MAX) {
    fprintf(stderr, "simctl: bad delay '%s' (milliseconds, or -1 until off)\n", word.c_str());
    return false;
  }
  return true;
}

// disk delay NAME MS [ok|fail] | disk delay NAME off
// disk scsi-delay NAME MS [ok|fail] [honour|ignore] | disk scsi-delay NAME off
int disk_delay(const std::vector<std::string>& a) {
  // a[0] is delay or scsi-delay and a has at least 3 words, as disk() checks before calling.
  const bool scsi = a[0] == "scsi-delay";
  const uint16_t op = scsi ? ctlproto::kScsiDelay : ctlproto::kDiskDelay;
  ctlproto::Writer w;
  w.str(a[1]);
  // off sends the same layout as a set delay, with zero fields: the name, the kind, a zero honour
  // byte for SCSI, and ms 0. Both ops therefore read one shape.
  if (a[2] == "off") {
    if (a.size() != 3) return usage();
    w.u8(ctlproto::kDelayOff);
    if (scsi) w.u8(0);
    w.u64(0);
    return run(op, w.data(), false);
  }
  long long ms;
  if (!delay_ms(a[2], &ms)) return 2;
  std::string how = "ok", timeout = "honour";
  // ok or fail is taken only as the first optional word, and honour or ignore only as the last
  // word and only for scsi-delay. "5 fail ignore" and "5 ignore" pass, while "5 ignore fail" is
  // refused.
  for (size_t i = 3; i < a.size(); i++) {
    if ((a[i] == "ok" || a[i] == "fail") && i == 3) {
      how = a[i];
    } else if (scsi && i == a.size() - 1 && (a[i] == "honour" || a[i] == "ignore")) {
      timeout = a[i];
    } else {
      fprintf(stderr, scsi ? "simctl: a delayed command ends ok or fail, its caller's time-out "
                             "honoured or ignored\n"
                           : "simctl: a delayed request ends ok or fail\n");
      return 2;
    }
  }
  w.u8(how == "ok" ? ctlproto::kDelayOk : ctlproto::kDelayFail);
  if (scsi) w.u8(timeout == "honour" ? 1 : 0);
  // -1 is sent as its two's-complement bit pattern in the u64 field.
  w.u64(static_cast<uint64_t>(ms));
  return run(op, w.data(), false);
}

int disk(const std::vector<std::string>& a) {
  if (a.empty()) return usage();
  const std::string& sub = a[0];
  size_t n = a.size();
  if (sub == "add") {
    // Takes three words, or five with --lun GUID. Without a GUID an empty string is sent, which
    // means a plain disk.
    if (n != 3 && !(n == 5 && a[3] == "--lun")) return usage();
    uint64_t size;
    // Applies the same 512-byte rule as HostState::disk_add, checked here to give a clearer
    // message: 4096 passes and 1000 fails.
    if (!sim::parse_size(a[2], &size) || size % 512) {
      fprintf(stderr, "simctl: bad size '%s' (a multiple of 512 bytes, or with K, M or G)\n",
              a[2].c_str());
      return 2;
    }
    ctlproto::Writer w;
    w.str(a[1]);
    w.u64(size);
    w.str(n == 5 ? a[4] : "");
    std::string got;
    // On success the reply text is the name the disk got.
    int rc = run(ctlproto::kDiskAdd, w.data(), false, &got);
    if (rc != 0) return rc;
    // The name the disk got: another one while a removed disk that is still
    // held open keeps the name asked for.
    printf("%s\n", got.c_str());
    if (got != a[1])
      fprintf(stderr, "simctl: %s is still held open after its removal: the disk is %s\n", a[1].c_str(),
              got.c_str());
    return 0;
  }
  if (sub == "remove" && n == 2) return run(ctlproto::kDiskRemove, names({a[1]}), false);
  if (sub == "rename" && n == 3) return run(ctlproto::kDiskRename, names({a[1], a[2]}), false);
  if (sub == "heal" && n == 2) return run(ctlproto::kDiskHeal, names({a[1]}), false);
  if (sub == "offline" && n == 2) return run(ctlproto::kDiskOffline, names({a[1]}), false);
  if ((sub == "hold" || sub == "unhold") && n == 2) {
    ctlproto::Writer w;
    w.str(a[1]);
    w.u8(sub == "hold" ? 1 : 0);
    return run(ctlproto::kDiskHold, w.data(), false);
  }
  if (sub == "knob" && n == 3) return run(ctlproto::kDiskKnob, names({a[1], a[2]}), false);
  // delay takes NAME off, or NAME MS with an optional ok or fail; scsi-delay takes up to one more
  // word, and disk_delay sorts them out.
  if (sub == "delay" && (n == 3 || n == 4)) return disk_delay(a);
  if (sub == "delay-held" && n == 1) return run(ctlproto::kDiskDelayHeld, "", true);
  if (sub == "scsi-delay" && n >= 3 && n <= 5) return disk_delay(a);
  if (sub == "fail" && n == 3) {
    // Modes are sent as 1 read, 2 write and 3 all; 0 here only marks an unknown word.
    uint8_t mode = a[2] == "read" ? 1 : a[2] == "write" ? 2 : a[2] == "all" ? 3 : 0;
    if (!mode) {
      fprintf(stderr, "simctl: fail mode must be read, write or all\n");
      return 2;
    }
    ctlproto::Writer w;
    w.str(a[1]);
    w.u8(mode);
    return run(ctlproto::kDiskFail, w.data(), false);
  }
  return usage();
}

int fs(const std::vector<std::string>& a) {
  uint8_t mode = 0;
  // fail sends modes 1 to 3 as disk fail does, while heal sends mode 0 on the same op.
  if (a.size() == 3 && a[0] == "fail") {
    mode = a[2] == "read" ? 1 : a[2] == "write" ? 2 : a[2] == "all" ? 3 : 0;
    if (!mode) return usage();
  } else if (!(a.size() == 2 && a[0] == "heal")) {
    return usage();
  }
  ctlproto::Writer w;
  w.str(a[1]);
  w.u8(mode);
  return run(ctlproto::kFsFail, w.data(), false);
}

int clock(const std::vector<std::string>& a) {
  if (a.size() != 2 || (a[0] != "advance" && a[0] != "set-wall")) return usage();
  int64_t ns;
  // parse_seconds gives nanoseconds, and the signed count is sent as a u64 for both advance and
  // set-wall.
  if (!sim::parse_seconds(a[1], &ns)) {
    fprintf(stderr, "simctl: bad number of seconds '%s'\n", a[1].c_str());
    return 2;
  }
  ctlproto::Writer w;
  w.u64(static_cast<uint64_t>(ns));
  return run(a[0] == "advance" ? ctlproto::kClockAdvance : ctlproto::kClockSetWall, w.data(), false);
}

int iscsi(const std::vector<std::string>& a) {
  if (a.size() < 3 || a.size() > 4 || a[0] != "session" || (a[1] != "add" && a[1] != "remove"))
    return usage();
  // IFACE is optional. When it is missing an empty string is sent, and main keeps an empty word
  // from being given on purpose.
  return run(a[1] == "add" ? ctlproto::kIscsiSessionAdd : ctlproto::kIscsiSessionRemove,
             names({a[2], a.size() == 4 ? a[3] : ""}), false);
}

int fc(const std::vector<std::string>& a) {
  if (a.size() == 3 && a[0] == "add") return run(ctlproto::kFcAdd, names({a[1], a[2]}), false);
  // Without a WWN an empty string is sent, so the port is removed whatever its WWN.
  if ((a.size() == 2 || a.size() == 3) && a[0] == "remove")
    return run(ctlproto::kFcRemove, names({a[1], a.size() == 3 ? a[2] : ""}), false);
  return usage();
}

int uevent(const std::vector<std::string>& a) {
  if (a.size() < 2) return usage();
  std::string devtype;
  uint8_t flags = 0;
  // Options follow ACTION and NAME in any order, and --devtype needs a word after it. The action
  // word itself is not checked here.
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "--devtype" && i + 1 < a.size()) {
      devtype = a[++i];
    } else if (a[i] == "--no-node") {
      flags |= ctlproto::kUeventNoNode;
    } else {
      return usage();
    }
  }
  ctlproto::Writer w;
  w.str(a[0]);
  w.str(a[1]);
  w.str(devtype);
  w.u8(flags);
  return run(ctlproto::kUevent, w.data(), false);
}

}  // namespace

// hold sends the kind kNetlinkHoldCmd and the command byte. release and held send their kind with
// a zero byte, and only held prints the reply.
int netlink(const std::vector<std::string>& a) {
  ctlproto::Writer w;
  if (a.size() == 2 && a[0] == "hold") {
    // Digits only: strtoul takes "-255" as its negation, a huge number, and
    // "-18446744073709551615" as 1.
    char* end = nullptr;
    unsigned long cmd = strtoul(a[1].c_str(), &end, 10);
    // The digit scan rejects signs, spaces and any other character, *end catches anything strtoul
    // did not consume, and cmd > 255 handles the range.
    if (a[1].find_first_not_of("0123456789") != std::string::npos || *end || cmd > 255) {
      fprintf(stderr, "simctl: bad command '%s' (0 to 255)\n", a[1].c_str());
      return 2;
    }
    w.u8(ctlproto::kNetlinkHoldCmd);
    w.u8(static_cast<uint8_t>(cmd));
    return run(ctlproto::kNetlinkHold, w.data(), false);
  }
  if (a.size() == 1 && (a[0] == "release" || a[0] == "held")) {
    w.u8(a[0] == "release" ? ctlproto::kNetlinkRelease : ctlproto::kNetlinkAsk);
    w.u8(0);
    return run(ctlproto::kNetlinkHold, w.data(), a[0] == "held");
  }
  return usage();
}

int main(int argc, char** argv) {
  // Holds the words after the program name.
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty() || a[0] == "-h" || a[0] == "--help") return usage();
  // An empty word is never a value: simkernel reads an empty GUID, module
  // path or interface as none given (a plain disk, the configured module,
  // every interface), which is not what was asked.
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].empty()) {
      if (i == 0)
        fprintf(stderr, "simctl: empty command\n");
      else
        fprintf(stderr, "simctl: empty argument after '%s'\n", a[i - 1].c_str());
      return 2;
    }
  }
  const std::string cmd = a[0];
  std::vector<std::string> rest(a.begin() + 1, a.end());
  // Commands without subcommands are matched together with their exact argument count; the others
  // pass the words after the command to their own parser.
  if (cmd == "disks" && rest.empty()) return run(ctlproto::kDisks, "", true);
  if (cmd == "disk") return disk(rest);
  if (cmd == "fs") return fs(rest);
  if (cmd == "insmod" && rest.size() <= 1)
    return run(ctlproto::kInsmod, names({rest.empty() ? "" : rest[0]}), false);
  if (cmd == "rmmod" && rest.empty()) return run(ctlproto::kRmmod, "", false);
  if (cmd == "reboot" && rest.empty()) return run(ctlproto::kReboot, "", false);
  if (cmd == "dmesg" && rest.empty()) return run(ctlproto::kDmesg, "", true);
  if (cmd == "log" && rest.empty()) return run(ctlproto::kLog, "", true);
  if (cmd == "clock") return clock(rest);
  if (cmd == "iscsi") return iscsi(rest);
  if (cmd == "fc") return fc(rest);
  if (cmd == "uevent") return uevent(rest);
  if (cmd == "netlink") return netlink(rest);
  // An unknown command or a wrong argument count prints the usage text and exits 2.
  return usage();
}
