// Local connections through the real event loop and the "un_domain" worker:
// requests in pieces, two requests at once, a client that leaves while its
// request runs, and replies that keep the order of a waiting client.
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"
#include "fake_host.h"
#include "hm_conn.h"
#include "hm_event.h"
#include "hm_lane.h"
#include "hm_listen.h"
#include "hm_unix.h"
#include "hm_registry.h"
#include "hm_sys.h"
#include "hm_workqueue.h"
#include "log_capture.h"

namespace {

class ConnEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(create_work_queues(), 0);
    ASSERT_EQ(init_event(8), 0);
    ASSERT_EQ(hm_conn_init(), 0);
  }
};
::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new ConnEnv);

class ConnTest : public fake::Host {
 protected:
  void SetUp() override {
    fake::Host::SetUp();
    sock = path("hm_unix");
    ASSERT_EQ(setup_unix_server(sock.c_str()), 0);
    stop = false;
    loop = std::thread([this] {
      while (!stop) {
        event_loop(20);
        open_clients = hm_conn_open_clients();
        passes++;
      }
    });
  }
  void TearDown() override {
    // Every client has closed; the loop sees each end before it stops, so
    // none is left over for the bound of the next test.
    EXPECT_TRUE(testsupport::eventually([&] { return open_clients.load() == 0; }));
    EXPECT_TRUE(testsupport::eventually([] { return !plug_running.load(); }));
    g_unix_request_timeout_ms = HM_UN_TIMEOUT_SEC * 1000;
    g_unix_max_clients = 256;
    g_unix_queue_max = 64;
    stop = true;
    loop.join();
    fake::Host::TearDown();
  }
  int connect_client() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, sock.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
  }
  static std::string header(uint8_t cmd, uint16_t len, uint8_t arg = 0) {
    hm_header_t h{};
    h.cmd = cmd;
    h.arg = arg;
    h.body_len = len;
    return std::string(reinterpret_cast<char*>(&h), sizeof(h));
  }
  static void send_all(int fd, const std::string& s) {
    ASSERT_EQ(::write(fd, s.data(), s.size()), (ssize_t)s.size());
  }
  // One reply, or the header's cmd 0xff when the connection ended first.
  static std::pair<hm_header_t, std::string> reply(int fd) {
    hm_header_t h{};
    h.cmd = 0xff;
    size_t got = 0;
    while (got < sizeof(h)) {
      ssize_t n = ::read(fd, reinterpret_cast<char*>(&h) + got, sizeof(h) - got);
      if (n <= 0) {
        h.cmd = 0xff;
        return {h, ""};
      }
      got += n;
    }
    std::string body(h.body_len, '\0');
    got = 0;
    while (got < body.size()) {
      ssize_t n = ::read(fd, &body[got], body.size() - got);
      if (n <= 0) break;
      got += n;
    }
    return {h, body};
  }
  // Takes the next reply of fd, which must be the command's with the code.
  static void expect_reply(int fd, uint8_t cmd, uint16_t code = 0) {
    auto r = reply(fd);
    EXPECT_EQ(r.first.cmd, cmd);
    EXPECT_EQ(r.first.retcode, code) << "the reply of command " << (int)cmd;
  }
  // One protection that marks can be made on.
  struct hmdev* protect_one() {
    add_disk("sdc", {"6c3f1b2a-1111-2222-3333-444455556666", 1 << 30, 2, true, 0});
    add_disk("sdb", {fake::sig_guid(1), 1 << 30, 2, false, 1});
    struct hmdev* d = add_protection("/dev/sdb", 1, "/dev/sdc", "6c3f1b2a-1111-2222-3333-444455556666");
    k.status = fake::status_with(1ull << HM_INITIALIZE_FINISHED, true, true);
    return d;
  }
  // Waits until the fake module holds n requests of its hold command.
  bool module_holds(int n) {
    return testsupport::eventually([&] { return k.held.load() == n; }, std::chrono::seconds(10),
                                   std::chrono::milliseconds(2));
  }
  static int queued_on(struct hm_work_queue* wq) {
    pthread_mutex_lock(&wq->lock);
    int n = wq->nr_works;
    pthread_mutex_unlock(&wq->lock);
    return n;
  }
  // Holds the "un_domain" worker until release is set, as a request that
  // waits there would: what waits for the module or the mark library is run
  // in a lane, not there.
  static void plug_worker(std::atomic<bool>& release) {
    static hm_work plug;
    plug_release = &release;
    plug.step = [](hm_work*) {
      plug_running = true;
      testsupport::eventually([] { return plug_release.load()->load(); }, std::chrono::seconds(60),
                              std::chrono::milliseconds(2));
      plug_running = false;
    };
    queue_work(un_domain, &plug);
    ASSERT_TRUE(testsupport::eventually([] { return plug_running.load(); }));
  }
  static inline std::atomic<std::atomic<bool>*> plug_release{nullptr};
  static inline std::atomic<bool> plug_running{false};
  // A client whose request (a mark) is under way until release is set.
  int busy_client(std::atomic<bool>& release) {
    fake::mark_until = [&release] { return release.load(); };
    int fd = connect_client();
    std::string name = "zel_{6c3f1b2a-1111-2222-3333-444455556666}";
    send_all(fd, header(UN_CMD_API_CREATE_CDP, (uint16_t)name.size()) + name);
    EXPECT_TRUE(testsupport::eventually([] { return fake::marks_begun.load() == 1; }));
    return fd;
  }
  std::string sock;
  std::atomic<bool> stop{false};
  std::atomic<int> open_clients{0};
  std::atomic<long> passes{0};
  std::thread loop;
};

TEST_F(ConnTest, OneRequestOneReplyAndTheConnectionStays) {
  int fd = connect_client();
  send_all(fd, header(GET_STATUS_ALL, 0));
  auto r = reply(fd);
  EXPECT_EQ(r.first.cmd, GET_STATUS_ALL);
  EXPECT_EQ(r.second, std::string(1, '\0'));
  send_all(fd, header(UN_CMD_ZELMIRD_DEBUG_SET, 0, 7));
  r = reply(fd);
  EXPECT_EQ(r.first.cmd, UN_CMD_ZELMIRD_DEBUG_SET);
  EXPECT_EQ(r.first.arg, 7);
  close(fd);
}

TEST_F(ConnTest, RequestInPiecesIsRead) {
  int fd = connect_client();
  std::string body = "/dev/sdb";
  std::string msg = header(UN_CMD_DISK_FAIL, (uint16_t)body.size()) + body;
  // The pauses are the case itself: each piece arrives on its own.
  send_all(fd, msg.substr(0, 3));
  usleep(50000);
  send_all(fd, msg.substr(3, 5));
  usleep(50000);
  send_all(fd, msg.substr(8));
  auto r = reply(fd);
  hm_header_t zero{};
  EXPECT_EQ(memcmp(&r.first, &zero, sizeof(zero)), 0);
  close(fd);
}

TEST_F(ConnTest, TwoRequestsAtOnceBreakTheConnection) {
  int fd = connect_client();
  send_all(fd, header(GET_STATUS_ALL, 0) + header(GET_STATUS_ALL, 0));
  EXPECT_EQ(reply(fd).first.cmd, 0xff) << "no reply, the connection is dropped";
  close(fd);
}

TEST_F(ConnTest, UnknownCommandIsAnsweredWithAnError) {
  int fd = connect_client();
  send_all(fd, header(42, 0));
  auto r = reply(fd);
  EXPECT_EQ(r.first.cmd, 42);
  EXPECT_NE(r.first.retcode, 0);
  close(fd);
}

TEST_F(ConnTest, ClientLeavingWhileItsRequestRuns) {
  protect_one();
  std::atomic<bool> left{false};
  fake::mark_until = [&] { return left.load(); };  // the mark lasts until the client has left
  std::string name = "zel_{6c3f1b2a-1111-2222-3333-444455556666}";
  int fd = connect_client();
  send_all(fd, header(UN_CMD_API_CREATE_CDP, (uint16_t)name.size()) + name);
  ASSERT_TRUE(testsupport::eventually([] { return fake::marks_begun.load() == 1; }, std::chrono::seconds(5),
                                      std::chrono::milliseconds(5)));
  close(fd);
  left = true;
  ASSERT_TRUE(fake::wait_marks(1));
  ASSERT_TRUE(fake::drain(un_domain)) << "the request of the client that left has ended";
  // The daemon goes on serving others.
  fd = connect_client();
  send_all(fd, header(GET_STATUS_ALL, 0));
  EXPECT_EQ(reply(fd).first.cmd, GET_STATUS_ALL);
  close(fd);
}

TEST_F(ConnTest, ManyClientsAtOnce) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; i++)
    ts.emplace_back([&] {
      int fd = connect_client();
      send_all(fd, header(UN_CMD_DISK_UP, 0));
      if (reply(fd).first.cmd == 0) ok++;
      close(fd);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 16);
}

// Whether the daemon closed the connection within the time, with no reply.
bool closed_unanswered(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

// Bytes a client sent that the daemon has not read yet.
int unread_by_daemon(int fd) {
  int n = -1;
  ioctl(fd, SIOCOUTQ, &n);
  return n;
}

// Bytes of replies that wait for the client to read them.
int unread_by_client(int fd) {
  int n = -1;
  ioctl(fd, SIOCINQ, &n);
  return n;
}

// A request of the command that names the fake primary by its descriptor.
std::string desc_request(uint8_t cmd, uint32_t signature = 1) {
  hm_un_desc_t d{};
  d.kind = 1;
  d.id.signature = signature;
  std::string body(reinterpret_cast<char*>(&d), sizeof(d));
  hm_header_t h{};
  h.cmd = cmd;
  h.body_len = (uint16_t)body.size();
  return std::string(reinterpret_cast<char*>(&h), sizeof(h)) + body;
}

// Sends a header for CANCEL_DISK_PROTECT of the fake primary.
std::string cancel_request() { return desc_request(CANCEL_DISK_PROTECT); }

// Only root commands the daemon.  The socket file admits no one else; a
// peer of another uid that reaches it anyway (a file made before, a
// descriptor passed on) is closed unanswered and changes nothing.
TEST_F(ConnTest, OnlyRootIsServed) {
  protect_one();
  struct stat st;
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(chmod(sock.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  libtest::take_syslog();

  std::string req = cancel_request();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, sock.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) _exit(4);
    // Closed before or after the request arrived (a reset: it was never
    // read), and never answered.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) _exit(0);
    char b;
    _exit(::read(fd, &b, 1) <= 0 ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3 no uid, 4 no connect, 6 answered";
  ASSERT_TRUE(fake::drain(un_domain));
  EXPECT_EQ(k.count(HM_NL_CMD_STOP_PROTECT), 0);
  EXPECT_FALSE(list_empty(&hmdev_registry.hmdev_list)) << "still protected";
  bool said = false;
  for (const auto& l : libtest::take_syslog())
    said |= l.priority % 8 == LOG_ERR && l.text.find("uid 65534 refused") != std::string::npos;
  EXPECT_TRUE(said);

  int fd = connect_client();  // root
  send_all(fd, cancel_request());
  auto r = reply(fd);
  EXPECT_EQ(r.first.cmd, CANCEL_DISK_PROTECT);
  EXPECT_EQ(r.first.retcode, 0);
  EXPECT_EQ(k.count(HM_NL_CMD_STOP_PROTECT), 1);
  close(fd);
}

// Each request must be whole within the time-out from its connection's
// accept, or from the reply before it; a request under way has no deadline.
TEST_F(ConnTest, SlowAndSilentClientsAreClosedByTheirDeadline) {
  protect_one();
  g_unix_request_timeout_ms = 300;
  std::atomic<bool> release{false};
  int busy = busy_client(release);
  int silent = connect_client();
  int part_header = connect_client();
  send_all(part_header, header(GET_STATUS_ALL, 0).substr(0, 3));
  int part_body = connect_client();
  send_all(part_body, header(UN_CMD_DISK_FAIL, 8) + "/dev/");

  for (int fd : {silent, part_header, part_body}) EXPECT_TRUE(closed_unanswered(fd, 5000));
  EXPECT_EQ(fake::marks_begun.load(), 1);
  release = true;
  auto r = reply(busy);
  EXPECT_EQ(r.first.cmd, UN_CMD_API_CREATE_CDP) << "the request under way outlives the deadline";
  EXPECT_EQ(r.first.retcode, 0);
  // Answered, it waits for its next request under a deadline again.
  EXPECT_TRUE(closed_unanswered(busy, 5000));
  for (int fd : {busy, silent, part_header, part_body}) close(fd);
}

// At the bound, the oldest idle connection makes room for a new one; a
// connection with a request under way is never taken.
TEST_F(ConnTest, OpenConnectionsAreBoundedOldestIdleFirst) {
  protect_one();
  g_unix_max_clients = 3;
  std::atomic<bool> release{false};
  int busy = busy_client(release);
  // Idle in a known order: each is accepted before the next connects.
  int idle[2];
  for (int i = 0; i < 2; i++) {
    idle[i] = connect_client();
    ASSERT_TRUE(testsupport::eventually([&] { return open_clients.load() == 2 + i; }));
  }
  int fresh = connect_client();
  EXPECT_TRUE(closed_unanswered(idle[0], 5000)) << "the oldest idle one";
  send_all(fresh, header(GET_STATUS_ALL, 0));
  release = true;
  EXPECT_EQ(reply(busy).first.cmd, UN_CMD_API_CREATE_CDP);
  EXPECT_EQ(reply(fresh).first.cmd, GET_STATUS_ALL);
  send_all(idle[1], header(UN_CMD_DISK_UP, 0));
  EXPECT_EQ(reply(idle[1]).first.cmd, 0) << "the younger one is still served";
  for (int fd : {busy, idle[0], idle[1], fresh}) close(fd);
}

// Local requests wait for their queue's one worker; beyond the bound they
// are answered at once with "Try again later" instead of piling up.  Each
// local queue has its bound: requests that act on protections behind a held
// worker, requests that only read behind a status the module is slow to give.
TEST_F(ConnTest, RequestsBeyondTheQueueBoundAreToldToTryAgain) {
  struct Case {
    const char* what;
    bool reads;          // the queue of the requests that only read
    uint8_t cmd;         // the waiting and the refused request
  } cases[] = {
      {"un_domain", false, UN_CMD_DISK_UP},
      {"un_status", true, GET_STATUS_ALL},
  };
  protect_one();
  g_unix_queue_max = 1;
  std::atomic<bool> release{false};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    release = false;
    k.release = false;
    int busy;
    if (c.reads) {
      k.hold_cmd = HM_NL_CMD_GET_STATUS;
      busy = connect_client();
      send_all(busy, desc_request(GET_STATUS));
      ASSERT_TRUE(module_holds(1));
    } else {
      busy = busy_client(release);
      ASSERT_NO_FATAL_FAILURE(plug_worker(release));
    }
    struct hm_work_queue* wq = c.reads ? un_status : un_domain;
    int waiting = connect_client();
    send_all(waiting, header(c.cmd, 0));
    ASSERT_TRUE(testsupport::eventually([&] { return queued_on(wq) == 1; }));
    int over = connect_client();
    send_all(over, header(c.cmd, 0));
    expect_reply(over, c.cmd, UN_RET_TRY_AGAIN);
    release = true;
    k.release = true;
    expect_reply(busy, c.reads ? GET_STATUS : UN_CMD_API_CREATE_CDP);
    // A request of 10 to 13 is answered with zeros.
    expect_reply(waiting, c.reads ? c.cmd : 0);
    for (int fd : {busy, waiting, over}) close(fd);
    fake::mark_until = nullptr;
    k.hold_cmd = -1;
    ASSERT_TRUE(module_holds(0));
  }
}

// A sync waits for the module's Initialize, which on a large disk takes as
// long as the daemon's 30 s wait.  Meanwhile every request that only reads
// is answered, from other connections; a request that changes the same
// protection waits its turn behind the sync, which then gives its own
// answer.
TEST_F(ConnTest, RequestsThatOnlyReadAreAnsweredWhileASyncWaitsForTheModule) {
  struct hmdev* dev = protect_one();
  k.status = fake::status_with(0, true, true);
  k.hold_cmd = HM_NL_CMD_INITIALIZE;
  int sync = connect_client();
  send_all(sync, desc_request(DISK_SYNC));
  ASSERT_TRUE(module_holds(1));

  struct Case {
    const char* what;
    std::string request;
    const char* body_has;  // a text the reply's body holds, or none
  } cases[] = {
      {"GET_STATUS", desc_request(GET_STATUS), "Sync Status:\tUnSync"},
      {"GET_STATUS_ALL", header(GET_STATUS_ALL, 0), "Hmdev:"},
      {"GET_HMDEV_INFO", header(GET_HMDEV_INFO, 0, (uint8_t)dev->index), "/dev/sdb"},
      {"DISK_LIST", header(DISK_LIST, 0), "Disk:\t/dev/sdb"},
      {"UN_CMD_API_GET_STATUS of one", desc_request(UN_CMD_API_GET_STATUS), "UnSync"},
      {"UN_CMD_API_GET_STATUS of all", header(UN_CMD_API_GET_STATUS, 0), "UnSync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connect_client();
    send_all(fd, c.request);
    auto r = reply(fd);
    EXPECT_EQ(r.first.cmd, (uint8_t)c.request[0]) << "answered while the sync waits";
    EXPECT_EQ(r.first.retcode, 0);
    EXPECT_NE(r.second.find(c.body_has), std::string::npos) << r.second;
    close(fd);
  }

  int cancel = connect_client();
  send_all(cancel, cancel_request());
  ASSERT_TRUE(testsupport::eventually([] { return hm_lane_waiting() == 1; })) << "the cancel waits behind the sync";
  EXPECT_EQ(k.count(HM_NL_CMD_STOP_PROTECT), 0) << "the cancel ran beside the sync";

  k.release = true;
  expect_reply(sync, DISK_SYNC);
  expect_reply(cancel, CANCEL_DISK_PROTECT);
  EXPECT_EQ(k.count(HM_NL_CMD_INITIALIZE), 1);
  std::vector<int> cmds = k.commands();
  auto init = std::find(cmds.begin(), cmds.end(), HM_NL_CMD_INITIALIZE);
  EXPECT_NE(std::find(init, cmds.end(), HM_NL_CMD_STOP_PROTECT), cmds.end()) << "the cancel after the sync";
  for (int fd : {sync, cancel}) close(fd);
}

// A cancel waits for the module's answer to its Stop, which a disk that does
// not answer can make as late as the daemon's 30 s wait and more.  It holds
// no request about another protection: each of those is answered while the
// Stop is still held.  A request about the same protection waits behind the
// cancel and finds the protection gone once it ends; a protect of the same
// disks, which cannot wait in line, is refused for now rather than made
// beside a cancel that may yet be refused.
TEST_F(ConnTest, ACancelWaitingForTheModuleHoldsNoOtherProtection) {
  protect_one();
  const std::string other_guid = "7e5f3d4c-1111-2222-3333-444455556666";
  add_disk("sde", {other_guid, 1 << 30, 2, true, 0});
  add_disk("sdd", {fake::sig_guid(2), 1 << 30, 2, false, 2});
  add_protection("/dev/sdd", 2, "/dev/sde", other_guid);
  k.hold_cmd = HM_NL_CMD_STOP_PROTECT;
  k.hold_max = 1;
  int cancel = connect_client();
  send_all(cancel, cancel_request());
  ASSERT_TRUE(module_holds(1));

  struct Case {
    const char* what;
    uint8_t cmd;
  } others[] = {
      {"sync", DISK_SYNC}, {"resync", DISK_RESYNC}, {"stop sync", DISK_STOP_SYNC}, {"cancel", CANCEL_DISK_PROTECT},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.what);
    int fd = connect_client();
    send_all(fd, desc_request(c.cmd, 2));
    auto r = reply(fd);
    EXPECT_EQ(r.first.cmd, c.cmd) << "answered while the other protection's Stop is held";
    EXPECT_NE(r.first.retcode, UN_RET_TRY_AGAIN);
    EXPECT_EQ(k.held.load(), 1) << "the first cancel's Stop is still held";
    close(fd);
  }

  int sync = connect_client();
  send_all(sync, desc_request(DISK_SYNC));
  ASSERT_TRUE(testsupport::eventually([] { return hm_lane_waiting() == 1; })) << "the sync waits behind the cancel";
  int protect = connect_client();
  std::string body = fake::protect_body(1, "/dev/sdb", "/dev/sdc", "6c3f1b2a-1111-2222-3333-444455556666");
  send_all(protect, header(SET_DISK_PROTECT, (uint16_t)body.size()) + body);
  expect_reply(protect, SET_DISK_PROTECT, UN_RET_TRY_AGAIN);
  EXPECT_EQ(k.count(HM_NL_CMD_ADD_PROTECT), 0) << "a protect made beside the cancel";

  k.release = true;
  expect_reply(cancel, CANCEL_DISK_PROTECT);
  expect_reply(sync, DISK_SYNC, UN_RET_NOT_IN_PROTECTION);
  EXPECT_EQ(k.count(HM_NL_CMD_STOP_PROTECT), 2);
  for (int fd : {cancel, sync, protect}) close(fd);
}

// The body of UN_CMD_UPDATE_DISK naming the fake primary of the signature.
std::string update_request(uint32_t sig, const std::string& path) {
  hm_un_update_req_t rq{};
  rq.disk.kind = HM_UN_DESC_SIGNATURE;
  rq.disk.id.signature = sig;
  rq.disk.path_off = HM_UN_UPDATE_TEXT_OFF - HM_UN_UPDATE_BASE;
  rq.disk.path_len = (uint16_t)path.size();
  std::string body = std::string(reinterpret_cast<char*>(&rq), sizeof(rq)) + path;
  hm_header_t h{};
  h.cmd = UN_CMD_UPDATE_DISK;
  h.body_len = (uint16_t)body.size();
  return std::string(reinterpret_cast<char*>(&h), sizeof(h)) + body;
}

// A protect, an update or a mark of sdd waits: for the module's answer to
// its Add, or for the mark library.  It holds no request about sdb: each is
// answered while it still waits.  A sync of sdd waits behind it, and runs
// once it ends; a protect of sdd's disks is refused for now.
TEST_F(ConnTest, AProtectUpdateOrMarkWaitingHoldsNoOtherProtection) {
  protect_one();
  const std::string other_guid = "7e5f3d4c-1111-2222-3333-444455556666";
  add_disk("sde", {other_guid, 1 << 30, 2, true, 0});
  add_disk("sdd", {fake::sig_guid(2), 1 << 30, 2, false, 2});
  const std::string protect_sdd = fake::protect_body(2, "/dev/sdd", "/dev/sde", other_guid);
  const std::string mark_sdd = "zel_{" + other_guid + "}";
  std::atomic<bool> release{false};
  struct Slow {
    const char* what;
    uint8_t cmd;
    std::string request;
    bool mark;  // held by the mark library, not the module
  } slows[] = {
      {"protect", SET_DISK_PROTECT, header(SET_DISK_PROTECT, (uint16_t)protect_sdd.size()) + protect_sdd, false},
      {"update", UN_CMD_UPDATE_DISK, update_request(2, "/dev/sdd"), false},
      {"mark", UN_CMD_API_CREATE_CDP, header(UN_CMD_API_CREATE_CDP, (uint16_t)mark_sdd.size()) + mark_sdd, true},
  };
  for (const Slow& s : slows) {
    SCOPED_TRACE(s.what);
    release = false;
    k.release = false;
    int begun = fake::marks_begun.load();
    if (s.mark) {
      fake::mark_until = [&release] { return release.load(); };
    } else {
      k.hold_cmd = HM_NL_CMD_ADD_PROTECT;
      k.hold_max = 1;
    }
    int slow = connect_client();
    send_all(slow, s.request);
    if (s.mark)
      ASSERT_TRUE(testsupport::eventually([&] { return fake::marks_begun.load() == begun + 1; }));
    else
      ASSERT_TRUE(module_holds(1));

    struct Other {
      const char* what;
      std::string request;
      uint8_t cmd;
      uint16_t code;
    } others[] = {
        {"sync", desc_request(DISK_SYNC), DISK_SYNC, 0},
        {"resync", desc_request(DISK_RESYNC), DISK_RESYNC, 0},
        {"stop sync", desc_request(DISK_STOP_SYNC), DISK_STOP_SYNC, UN_RET_NOT_SYNCING},
        {"update", update_request(1, "/dev/sdb"), UN_CMD_UPDATE_DISK, 0},
    };
    for (const Other& o : others) {
      SCOPED_TRACE(o.what);
      int fd = connect_client();
      send_all(fd, o.request);
      auto r = reply(fd);
      EXPECT_EQ(r.first.cmd, o.cmd) << "answered while sdd's " << s.what << " waits";
      EXPECT_EQ(r.first.retcode, o.code);
      if (s.mark)
        EXPECT_EQ(fake::marks_made().size(), (size_t)begun) << "sdd's mark is still held";
      else
        EXPECT_EQ(k.held.load(), 1) << "sdd's Add is still held";
      close(fd);
    }

    int sync = connect_client();
    send_all(sync, desc_request(DISK_SYNC, 2));
    ASSERT_TRUE(testsupport::eventually([] { return hm_lane_waiting() == 1; })) << "sdd's sync waits behind";
    int again = connect_client();
    send_all(again, header(SET_DISK_PROTECT, (uint16_t)protect_sdd.size()) + protect_sdd);
    expect_reply(again, SET_DISK_PROTECT, UN_RET_TRY_AGAIN);

    release = true;
    k.release = true;
    expect_reply(slow, s.cmd);
    expect_reply(sync, DISK_SYNC);
    for (int fd : {slow, sync, again}) close(fd);
    fake::mark_until = nullptr;
    k.hold_cmd = -1;
    ASSERT_TRUE(module_holds(0));
  }
  // The protect was carried out, in the registry and the files.
  volume_id_t vid{};
  vid.mbp_volumeid.signature = 2;
  struct hmdev* sdd = hmdev_find_by_vid(&vid);
  ASSERT_NE(sdd, nullptr);
  hmdev_put(sdd);
  EXPECT_NE(read("conf/hmdev.conf").find("/dev/sdd"), std::string::npos) << read("conf/hmdev.conf");
}

// A connection's requests are carried out in the order they were read,
// whichever worker runs them: while its status waits for the module, its
// next request (a cancel) is not read, so it cannot overtake the status.
TEST_F(ConnTest, AConnectionsRequestsKeepTheirOrderAcrossTheWorkers) {
  protect_one();
  k.hold_cmd = HM_NL_CMD_GET_STATUS;
  int fd = connect_client();
  send_all(fd, desc_request(GET_STATUS));
  ASSERT_TRUE(module_holds(1));
  send_all(fd, cancel_request());
  long p = passes.load();
  ASSERT_TRUE(testsupport::eventually([&] { return passes.load() >= p + 2; }));
  EXPECT_GT(unread_by_daemon(fd), 0) << "the cancel was read while the status ran";
  EXPECT_EQ(k.count(HM_NL_CMD_STOP_PROTECT), 0);

  k.release = true;
  expect_reply(fd, GET_STATUS);
  expect_reply(fd, CANCEL_DISK_PROTECT);
  EXPECT_EQ(k.count(HM_NL_CMD_STOP_PROTECT), 1);
  close(fd);
}

// With the descriptor table full, a waiting connection is taken off the
// listener and closed, rather than left there for the loop to spin on; the
// daemon serves again once descriptors are back.
TEST_F(ConnTest, FullDescriptorTableClosesTheNewConnection) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);  // made while there is room
  fake::FullFdTable full;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, sock.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  bool closed = closed_unanswered(fd, 5000);
  full.release();
  EXPECT_TRUE(closed);
  close(fd);

  fd = connect_client();
  send_all(fd, header(GET_STATUS_ALL, 0));
  EXPECT_EQ(reply(fd).first.cmd, GET_STATUS_ALL);
  close(fd);
}

// Whether the daemon has ended the connection, whatever replies still wait
// in it unread.
bool hung_up(int fd, int ms) {
  pollfd p = {fd, POLLRDHUP, 0};
  return poll(&p, 1, ms) == 1 && (p.revents & (POLLRDHUP | POLLHUP));
}

// A client that sends requests without taking replies: the connection holds
// its bound of requests, and its further requests stay in the socket until
// replies have gone out; then every one of them is answered.
TEST_F(ConnTest, AConnectionHoldsFewRequestsAtOnce) {
  protect_one();
  std::atomic<bool> release{false};
  int busy = busy_client(release);
  ASSERT_NO_FATAL_FAILURE(plug_worker(release));
  for (int i = 1; i < HM_CLIENT_REQUESTS_MAX; i++) {
    send_all(busy, header(GET_STATUS_ALL, 0));
    ASSERT_TRUE(testsupport::eventually([&] { return unread_by_daemon(busy) == 0; })) << "request " << i;
  }
  send_all(busy, header(GET_STATUS_ALL, 0));
  // The loop has been round twice since another client came: what it could
  // read, it has read.
  int other = connect_client();
  ASSERT_TRUE(testsupport::eventually([&] { return open_clients.load() == 2; }));
  long p = passes.load();
  ASSERT_TRUE(testsupport::eventually([&] { return passes.load() >= p + 2; }));
  EXPECT_GT(unread_by_daemon(busy), 0) << "the request over the bound was read";
  pthread_mutex_lock(&un_domain->lock);
  int queued = un_domain->nr_works;
  pthread_mutex_unlock(&un_domain->lock);
  EXPECT_EQ(queued, HM_CLIENT_REQUESTS_MAX - 1);

  // Replies that wait together go out newest first: only their number and
  // kinds are certain.
  release = true;
  int marks = 0, statuses = 0;
  for (int i = 0; i < HM_CLIENT_REQUESTS_MAX + 1; i++) {
    auto r = reply(busy);
    EXPECT_EQ(r.first.retcode, 0) << "reply " << i;
    marks += r.first.cmd == UN_CMD_API_CREATE_CDP;
    statuses += r.first.cmd == GET_STATUS_ALL;
  }
  EXPECT_EQ(marks, 1);
  EXPECT_EQ(statuses, HM_CLIENT_REQUESTS_MAX);
  for (int fd : {busy, other}) close(fd);
}

// Sends requests and takes no reply until the daemon stops reading (or
// closes): the number sent, at most cap.
int send_until_unread(int fd, int cap) {
  int sent = 0;
  for (; sent < cap; sent++) {
    hm_header_t h{};
    h.cmd = GET_STATUS_ALL;
    int replies = unread_by_client(fd);
    if (send(fd, &h, sizeof(h), MSG_NOSIGNAL) != (ssize_t)sizeof(h)) break;
    // The sender's own patience: a request not taken within a second means
    // the daemon no longer reads it.
    if (!testsupport::eventually([&] { return unread_by_daemon(fd) == 0; }, std::chrono::seconds(1),
                                 std::chrono::milliseconds(1)))
      break;
    // Taken is not yet looked past: the next request waits for this one's
    // reply, or a while once replies no longer come, so that the two are
    // never read as one.
    testsupport::eventually([&] { return unread_by_client(fd) != replies; }, std::chrono::milliseconds(50),
                            std::chrono::milliseconds(1));
  }
  return sent;
}

// A client that never takes its replies: once the socket holds no more of
// them, the daemon stops reading it and closes it when the time-out for the
// waiting reply has passed, though requests of it are under way.
TEST_F(ConnTest, AReplyNotTakenClosesTheConnectionByItsDeadline) {
  g_unix_request_timeout_ms = 1000;
  int fd = connect_client();
  const int cap = 1000;
  int sent = send_until_unread(fd, cap);
  EXPECT_LT(sent, cap) << "the daemon read every request of a client that takes no reply";
  EXPECT_TRUE(hung_up(fd, 5000)) << "still open after " << sent << " requests";
  close(fd);

  fd = connect_client();
  send_all(fd, header(GET_STATUS_ALL, 0));
  EXPECT_EQ(reply(fd).first.cmd, GET_STATUS_ALL);
  close(fd);
}

// At the bound, with no idle connection, the oldest one whose reply waits
// untaken makes room; one whose request is running is kept.
TEST_F(ConnTest, AtTheBoundAClientThatTakesNoReplyMakesRoom) {
  protect_one();
  g_unix_max_clients = 2;
  int stalled = connect_client();
  ASSERT_LT(send_until_unread(stalled, 1000), 1000);
  std::atomic<bool> release{false};
  int busy = busy_client(release);
  int fresh = connect_client();
  EXPECT_TRUE(hung_up(stalled, 5000)) << "the one that takes no reply";
  send_all(fresh, header(GET_STATUS_ALL, 0));
  release = true;
  EXPECT_EQ(reply(busy).first.cmd, UN_CMD_API_CREATE_CDP);
  EXPECT_EQ(reply(fresh).first.cmd, GET_STATUS_ALL);
  for (int fd : {busy, stalled, fresh}) close(fd);
}

// The descriptor kept in reserve can be lost: its number, freed to take a
// waiting connection, is taken by another thread first (here: no number may
// be had at all).  Once a number is free again it is taken back, so the next
// full table still takes the waiting connection off the listener.
TEST_F(ConnTest, LostReserveIsTakenAgain) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);  // made while there is room
  fake::FullFdTable full;
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  rlim_t room = lim.rlim_cur;
  lim.rlim_cur = 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  unsigned seen = hm_fd_shortage_count();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, sock.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // A second pass over the waiting connection began: the first, which gave
  // the reserve up and could not take it back, has ended.
  bool lost = testsupport::eventually([&] { return hm_fd_shortage_count() >= seen + 2; });
  // One number free again, the reserve's: the table is as full as before.
  lim.rlim_cur = room;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  bool closed = closed_unanswered(fd, 5000);
  full.release();
  ASSERT_TRUE(lost);
  EXPECT_TRUE(closed) << "the connection was taken with the reserve's number instead";
  close(fd);
}

}  // namespace
