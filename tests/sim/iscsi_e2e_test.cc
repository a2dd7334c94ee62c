// A host's iSCSI and FC as the agent meets them: the open-iscsi stand-ins
// (iscsiadm answering from the test's table of targets, iscsid, service),
// sessions and FC ports in /sys, and udev events announced without a disk.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "eventually.h"
#include "simhost.h"

namespace {

using testsupport::ExecResult;
using testsupport::SimHost;

// The path every call here runs. The argument log in EveryArgumentVectorIsLoggedAsItCame expects
// it as the first element of each line.
const std::string kAdm = "/usr/local/sbin/iscsiadm";
const std::string kIqnA = "iqn.2000-01.com.tidewell:store.a";
const std::string kIqnB = "iqn.2000-01.com.tidewell:store.b";
// The GUID of target A's LUN, which shows up in simctl disks only while A is logged in.
constexpr char kGuid[] = "60000000-0000-0000-0000-00000000000a";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A libudev monitor started in the background inside the host; the
// commands run once it listens, and what they printed comes back followed
// by the monitor's output once it has ended (its first n events printed, or
// its own time-out).
ExecResult with_monitor(SimHost& h, int n, const std::string& commands) {
  std::string udev = testsupport::test_program("simtest_udev");
  // The monitor runs detached with its output in /tmp/ev. echo $! prints its pid, and only the
  // first line of that output is kept as the pid.
  std::string pid =
      h.exec({"sh", "-c", udev + " " + std::to_string(n) + " </dev/null >/tmp/ev 2>&1 & echo $!"}).out;
  pid = pid.substr(0, pid.find('\n'));
  // The commands wait until the monitor prints "listening"; events they raise earlier could go
  // unseen.
  EXPECT_TRUE(testsupport::eventually([&] { return has(h.read_file("/tmp/ev"), "listening\n"); },
                                      std::chrono::seconds(15), std::chrono::milliseconds(20)));
  ExecResult r = h.exec({"sh", "-c", commands});
  // kill -0 failing means the monitor has exited, after n events or its own time-out. Only then is
  // /tmp/ev complete.
  EXPECT_TRUE(testsupport::eventually([&] { return h.exec({"sh", "-c", "kill -0 " + pid}).status != 0; },
                                      std::chrono::seconds(15), std::chrono::milliseconds(20)))
      << "the monitor ends";
  // The monitor's lines come after the commands' own output, so tests can look for both in one
  // string.
  r.out += h.read_file("/tmp/ev");
  return r;
}

class IscsiHost : public ::testing::Test {
 protected:
  IscsiHost() : h_({}) {
    // Two targets behind one portal, a third behind a portal whose address
    // begins with the first's.
    h_.write_file("/etc/simhost/iscsi-targets",
                  "# the storage\n"
                  "target " + kIqnA + " 10.1.1.5 lun sdd:8M:" + kGuid + "\n"
                  "target " + kIqnB + " 10.1.1.5:3260\n"
                  "target " + kIqnA + " 10.1.1.50:3260\n");
  }
  ExecResult adm(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kAdm};
    argv.insert(argv.end(), args.begin(), args.end());
    return h_.exec(argv);
  }
  // Every node record file, one per line; empty output means no records exist.
  std::string records() { return h_.exec({"find", "/var/lib/iscsi/nodes", "-type", "f"}).out; }
  SimHost h_;
};

TEST_F(IscsiHost, TheHostHasOpenIscsiAndIscsidRuns) {
  EXPECT_EQ(0, h_.exec({"pgrep", "iscsid"}).status);
  std::string name = h_.read_file("/etc/iscsi/initiatorname.iscsi");
  EXPECT_EQ(0u, name.find("InitiatorName=iqn.")) << name;
  EXPECT_EQ(0, h_.exec({"test", "-d", "/var/lib/iscsi/ifaces", "-a", "-d", "/var/lib/iscsi/nodes",
                        "-a", "-x", kAdm})
                   .status);
  // service stops and starts it; iscsid runs once however often it starts.
  EXPECT_EQ(0, h_.exec({"service", "iscsi", "stop"}).status);
  // After a stop, status must exit with exactly 3, not merely fail.
  EXPECT_EQ(3, h_.exec({"service", "iscsi", "status"}).status);
  EXPECT_EQ(0, h_.exec({"service", "iscsi", "start"}).status);
  EXPECT_EQ(0, h_.exec({"service", "iscsi", "start"}).status);
  ExecResult p = h_.exec({"pgrep", "iscsid"});
  EXPECT_EQ(0, p.status);
  // Counting newlines counts the pids pgrep printed; one line means the second start launched no
  // second iscsid.
  EXPECT_EQ(1u, std::count(p.out.begin(), p.out.end(), '\n')) << p.out;
  // An unknown service name fails rather than being ignored.
  EXPECT_NE(0, h_.exec({"service", "httpd", "start"}).status);
}

TEST_F(IscsiHost, DiscoveryWritesTheRecordsOfThePortalsTargets) {
  ExecResult r = adm({"-m", "discovery", "-t", "st", "-p", "10.1.1.5:3260"});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_TRUE(has(r.out, "10.1.1.5:3260,1 " + kIqnA) && has(r.out, "10.1.1.5:3260,1 " + kIqnB)) << r.out;
  std::string rec = records();
  // There is one record per target, under nodes/IQN/address,port,1/ with the interface name as the
  // file name.
  EXPECT_TRUE(has(rec, "/var/lib/iscsi/nodes/" + kIqnA + "/10.1.1.5,3260,1/default\n")) << rec;
  EXPECT_TRUE(has(rec, "/var/lib/iscsi/nodes/" + kIqnB + "/10.1.1.5,3260,1/default\n")) << rec;
  EXPECT_FALSE(has(rec, "10.1.1.50")) << rec;
  std::string body = h_.read_file("/var/lib/iscsi/nodes/" + kIqnA + "/10.1.1.5,3260,1/default");
  EXPECT_TRUE(has(body, "node.name = " + kIqnA + "\n")) << body;
}

TEST_F(IscsiHost, DiscoveryAndLoginFailAsOpenIscsiDoes) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  };
  // Statuses are compared exactly. A target name containing '..' is refused with the same status
  // as an unknown mode or option.
  const std::vector<Case> cases = {
      {"no target at the portal", {"-m", "discovery", "-t", "st", "-p", "10.1.1.6"}, 4},
      {"another port", {"-m", "discovery", "-t", "st", "-p", "10.1.1.5:3261"}, 4},
      {"an interface without its file", {"-m", "discovery", "-t", "st", "-p", "10.1.1.5", "-I", "qor_iface_eth1"}, 21},
      {"login without records", {"-m", "node", "-T", kIqnA, "-l"}, 21},
      {"logout without session", {"-m", "node", "-T", kIqnA, "-u"}, 21},
      {"an unknown mode", {"-m", "session"}, 7},
      {"an unknown option", {"-m", "node", "-T", kIqnA, "--op", "delete"}, 7},
      {"a target name that climbs", {"-m", "node", "-T", "../../etc", "-l"}, 7},
  };
  for (const Case& c : cases) {
    ExecResult r = adm(c.args);
    EXPECT_EQ(c.status, r.status) << c.what << ": " << r.out;
  }
  // None of these failures may leave a node record behind.
  EXPECT_TRUE(records().empty());

  // Without iscsid neither discovery nor login gets anywhere.
  ASSERT_EQ(0, h_.exec({"service", "iscsi", "stop"}).status);
  // With iscsid stopped, discovery exits 20 and writes nothing. Started again, the same discovery
  // works and writes the records the login below needs, so that login's 20 comes from iscsid being
  // stopped alone.
  EXPECT_EQ(20, adm({"-m", "discovery", "-t", "st", "-p", "10.1.1.5"}).status);
  EXPECT_TRUE(records().empty());
  ASSERT_EQ(0, h_.exec({"service", "iscsi", "start"}).status);
  EXPECT_EQ(0, adm({"-m", "discovery", "-t", "st", "-p", "10.1.1.5"}).status);
  ASSERT_EQ(0, h_.exec({"service", "iscsi", "stop"}).status);
  EXPECT_EQ(20, adm({"-m", "node", "-T", kIqnA, "-l"}).status);
  // A failed login leaves no session directory.
  EXPECT_EQ(0, h_.exec({"ls", "/sys/class/iscsi_session"}).out.size());
}

TEST_F(IscsiHost, LoginBringsTheLunsAndLogoutTakesThemAway) {
  ASSERT_EQ(0, adm({"-m", "discovery", "-t", "st", "-p", "10.1.1.5"}).status);
  // The monitor waits for one event, the sdd disk that the login adds.
  ExecResult r = with_monitor(h_, 1, kAdm + " -m node -T " + kIqnA + " -p 10.1.1.5:3260 -l");
  EXPECT_TRUE(has(r.out, "Login to [iface: default, target: " + kIqnA + ", portal: 10.1.1.5,3260] successful.")) << r.out;
  EXPECT_TRUE(has(r.out, "add /dev/sdd disk\n")) << r.out;
  EXPECT_TRUE(has(h_.simctl({"disks"}).out, kGuid));
  // Sessions are numbered from 1 in the order they are made.
  EXPECT_EQ(kIqnA + "\n", h_.exec({"cat", "/sys/class/iscsi_session/session1/targetname"}).out);
  EXPECT_EQ("default\n", h_.exec({"cat", "/sys/class/iscsi_session/session1/ifacename"}).out);
  // A second login finds the session there.
  EXPECT_EQ(15, adm({"-m", "node", "-T", kIqnA, "-p", "10.1.1.5:3260", "-l"}).status);

  // Logout names only the target, without -p, and still finds the session.
  r = with_monitor(h_, 1, kAdm + " -m node -T " + kIqnA + " -u");
  EXPECT_TRUE(has(r.out, "remove /dev/sdd disk\n")) << r.out;
  EXPECT_FALSE(has(h_.simctl({"disks"}).out, kGuid));
  EXPECT_EQ("", h_.exec({"ls", "/sys/class/iscsi_session"}).out);
  // The node records stay: logout is not deletion.
  EXPECT_TRUE(has(records(), kIqnA));

  // Login through an interface of the agent's: its file must exist.
  h_.write_file("/var/lib/iscsi/ifaces/qor_iface_eth1", "iface.net_ifacename = eth1\n");
  // Discovery through the interface writes records for it, and the login after it needs no -p. The
  // new session is session2, so the number freed by the logout is not reused.
  ASSERT_EQ(0, adm({"-m", "discovery", "-t", "st", "-p", "10.1.1.5", "-I", "qor_iface_eth1"}).status);
  ASSERT_EQ(0, adm({"-m", "node", "-T", kIqnA, "-I", "qor_iface_eth1", "-l"}).status);
  EXPECT_EQ("qor_iface_eth1\n", h_.exec({"cat", "/sys/class/iscsi_session/session2/ifacename"}).out);
}

TEST_F(IscsiHost, EveryArgumentVectorIsLoggedAsItCame) {
  adm({"-m", "discovery", "-t", "st", "-p", "10.1.1.5"});
  // The mode and target values hold shell syntax, quotes and a backslash; they must reach the log
  // unchanged.
  adm({"-m", "node; touch /tmp/owned", "-T", "a b\"\\", "-l"});
  // One array per call, with quotes and backslashes escaped, in call order.
  EXPECT_EQ("[\"" + kAdm + "\",\"-m\",\"discovery\",\"-t\",\"st\",\"-p\",\"10.1.1.5\"]\n"
            "[\"" + kAdm + "\",\"-m\",\"node; touch /tmp/owned\",\"-T\",\"a b\\\"\\\\\",\"-l\"]\n",
            h_.read_file("/var/log/iscsiadm.log"));
  // The '; touch' inside an argument must not have run, so arguments never pass through a shell.
  EXPECT_NE(0, h_.exec({"test", "-e", "/tmp/owned"}).status);
}

TEST_F(IscsiHost, SimctlMakesSessionsAndFcPorts) {
  // A second session for the same target and the default interface is refused; a different
  // interface is allowed.
  EXPECT_EQ(0, h_.simctl({"iscsi", "session", "add", kIqnA}).status);
  EXPECT_NE(0, h_.simctl({"iscsi", "session", "add", kIqnA}).status);
  EXPECT_EQ(0, h_.simctl({"iscsi", "session", "add", kIqnA, "qor_iface_eth1"}).status);
  EXPECT_EQ(0, h_.simctl({"iscsi", "session", "add", kIqnB}).status);
  EXPECT_EQ("session1\nsession2\nsession3\n", h_.exec({"ls", "/sys/class/iscsi_session"}).out);
  EXPECT_EQ("qor_iface_eth1\n", h_.exec({"cat", "/sys/class/iscsi_session/session2/ifacename"}).out);
  // Removing with an interface named takes only session1. Removing without one takes the remaining
  // session of A, after which A has none and a further removal fails.
  EXPECT_EQ(0, h_.simctl({"iscsi", "session", "remove", kIqnA, "default"}).status);
  EXPECT_EQ("session2\nsession3\n", h_.exec({"ls", "/sys/class/iscsi_session"}).out);
  EXPECT_EQ(0, h_.simctl({"iscsi", "session", "remove", kIqnA}).status);
  EXPECT_NE(0, h_.simctl({"iscsi", "session", "remove", kIqnA}).status);
  EXPECT_EQ("session3\n", h_.exec({"ls", "/sys/class/iscsi_session"}).out);
  // Names that climb, hold a slash or a space, or are empty are refused.
  for (const char* bad : {"..", "a/b", "a b", ""})
    EXPECT_NE(0, h_.simctl({"iscsi", "session", "add", bad}).status) << bad;

  EXPECT_EQ(0, h_.simctl({"fc", "add", "host5", "0x21000024ff3a7b1c"}).status);
  EXPECT_EQ("0x21000024ff3a7b1c\n", h_.exec({"cat", "/sys/class/fc_host/host5/port_name"}).out);
  // A WWN without 0x is refused, as is a host name holding a path.
  EXPECT_NE(0, h_.simctl({"fc", "add", "host6", "21000024ff3a7b1c"}).status);
  EXPECT_NE(0, h_.simctl({"fc", "add", "../x", "0x1"}).status);
  // A WWN given must be the port's: another one removes nothing.
  EXPECT_NE(0, h_.simctl({"fc", "remove", "host5", "0x21000024ff3a7b1d"}).status);
  EXPECT_EQ("host5\n", h_.exec({"ls", "/sys/class/fc_host"}).out);
  EXPECT_EQ(0, h_.simctl({"fc", "remove", "host5", "0x21000024ff3a7b1c"}).status);
  EXPECT_EQ("", h_.exec({"ls", "/sys/class/fc_host"}).out);
}

TEST_F(IscsiHost, UeventsAnnounceDevicesThatAreNoDisks) {
  // The monitor waits for three events. --no-node gives a change event with no device node,
  // printed as (null), and --devtype sets the type shown.
  ExecResult r = with_monitor(h_, 3,
                              "simctl uevent add sr0; simctl uevent change sdq --no-node; "
                              "simctl uevent add sdq1 --devtype partition");
  EXPECT_TRUE(has(r.out, "add /dev/sr0 disk\nchange (null) disk\nadd /dev/sdq1 partition\n")) << r.out;
  // A missing name exits 2, while an unknown action or a name holding '..' exits 1.
  EXPECT_EQ(2, h_.simctl({"uevent", "add"}).status);
  EXPECT_EQ(1, h_.simctl({"uevent", "explode", "sr0"}).status);
  EXPECT_EQ(1, h_.simctl({"uevent", "add", "../sr0"}).status);
}

TEST(NoIscsiHost, HasNoOpenIscsi) {
  // --no-iscsi builds the host without open-iscsi.
  SimHost h({"--no-iscsi"});
  EXPECT_NE(0, h.exec({"pgrep", "iscsid"}).status);
  for (const char* path : {"/usr/local/sbin/iscsiadm", "/usr/local/sbin/iscsid", "/var/lib/iscsi",
                           "/etc/iscsi/initiatorname.iscsi"})
    EXPECT_NE(0, h.exec({"test", "-e", path}).status) << path;
  // With nothing installed the service cannot start, and no iscsid appears.
  EXPECT_NE(0, h.exec({"service", "iscsi", "start"}).status);
  EXPECT_NE(0, h.exec({"pgrep", "iscsid"}).status);
  // The kernel's classes are there all the same.
  EXPECT_EQ(0, h.exec({"test", "-d", "/sys/class/iscsi_session"}).status);
}

}  // namespace
