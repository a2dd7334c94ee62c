// The layer inside a simulated host, against a stand-in kernel: a private
// /run and /dev (in a mount namespace of the test's own) with a control
// socket, an NBD server over a memory disk and a netlink endpoint at nl/0
// that echoes what it gets. Each test runs in a fresh child process, so the
// layer decides afresh that it is simulated.
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "ctl_proto.h"
#include "host/host.h"
#include "namespaces.h"
#include "nbd_server.h"

namespace {

// The memory disk's whole size, 1048576 bytes; the partition takes its second half, so kSize / 2 =
// 524288 is both the partition's size and where its bytes begin in the disk.
constexpr uint64_t kSize = 1 << 20;
constexpr char kRun[] = "/var/run/simkernel";

// Laid out like the kernel's netlink address (family, pad, port id, groups) so the tests can pass
// it where a sockaddr is wanted; it is 12 bytes, and a bind given only 4 of them is refused
// further down.
struct NlAddr {
  sa_family_t nl_family;
  unsigned short nl_pad;
  uint32_t nl_pid;
  uint32_t nl_groups;
};

// Serves both exports from one buffer under one mutex; the flush count is atomic because flush
// takes no lock.
class MemDisk : public nbd::Backend {
 public:
  MemDisk() : data_(kSize, '\0') {}
  bool lookup(const std::string& n, uint64_t* size) override {
    if (n == "sdb") *size = kSize;
    else if (n == "sdb1") *size = kSize / 2;
    else return false;
    return true;
  }
  std::vector<std::string> exports() override { return {"sdb", "sdb1"}; }
  // Offsets on sdb1 are shifted into the disk's second half, so sdb1 offset 3 lands at
  // data_[524291], the byte a write to sdb at kSize / 2 + 3 sets. Callers keep off + len within
  // the export.
  int io(const std::string& n, bool write, uint64_t off, void* buf, uint32_t len) override {
    std::lock_guard<std::mutex> l(mu_);
    if (n == "sdb1") off += kSize / 2;
    if (write) memcpy(&data_[off], buf, len);
    else memcpy(buf, &data_[off], len);
    return 0;
  }
  int flush(const std::string&) override {
    flushes++;
    return 0;
  }
  std::atomic<int> flushes{0};

 private:
  std::mutex mu_;
  std::string data_;
};

// Returns -1 only when bind fails, as it does when the path already exists; stream sockets also
// listen with a backlog of 16, while datagram ones need only the bind.
int listen_unix(const std::string& path, int type) {
  int fd = socket(AF_UNIX, type, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return -1;
  if (type == SOCK_STREAM) listen(fd, 16);
  return fd;
}

// Answers one control request. A zero return sends reply as the payload; a negative errno goes
// back as the reply header's code with an empty payload.
int ctl_answer(uint16_t op, const std::string& payload, std::string* reply) {
  ctlproto::Reader r(payload);
  ctlproto::Writer w;
  if (op == ctlproto::kResolve) {
    std::string path;
    r.str(&path);
    ctlproto::ResolveReply rr;
    // Device numbers 8:16 and 8:17 and 512-byte sectors are what the block test reads back through
    // fstat, stat and BLKSSZGET.
    if (path == "/dev/sdb") rr = {"sdb", 8, 16, kSize, 512, 0};
    else if (path == "/dev/sdb1") rr = {"sdb1", 8, 17, kSize / 2, 512, 1};
    else return -ENOENT;
    ctlproto::encode(w, rr);
  } else if (op == ctlproto::kSgIo) {
    ctlproto::SgIoRequest rq;
    if (!ctlproto::decode(r, &rq)) return -EINVAL;
    ctlproto::SgIoReply rp;
    // The reply is as long as the buffer the caller asked for, with 24 bytes of text from offset
    // 8, and resid reports all but 36 bytes as unused: a 98-byte request gives 98 - 36 = 62.
    if (rq.cdb[0] == 0x12) {
      rp.data_in.assign(rq.dxfer_len, '\0');
      memcpy(&rp.data_in[8], "UVO     ZELSolution     ", 24);
      rp.resid = static_cast<int32_t>(rq.dxfer_len) - 36;
    } else {  // anything else: NOT READY, standby
      rp.status = 2;
      // 14 bytes of sense, more than the 8 the second SG_IO test leaves room for, so the layer's
      // cutting of sense to mx_sb_len is exercised.
      rp.sense = std::string("\x70\0\x02\0\0\0\0\x0a\0\0\0\0\x04\x0b", 14);
      rp.sb_len_wr = 14;
    }
    ctlproto::encode(w, rp);
  } else {
    return -EBADMSG;
  }
  *reply = w.take();
  return 0;
}

// Everything a stand-in kernel serves; lives until the child exits.
void fake_kernel(MemDisk* disk) {
  // Created under the fresh tmpfs on /run, while the sockets below are bound through kRun, so both
  // names must reach the same directory.
  mkdir("/run/simkernel", 0755);
  mkdir("/run/simkernel/nl", 0755);
  int ctl = listen_unix(std::string(kRun) + "/ctl.sock", SOCK_STREAM);
  // Serves one request per connection and then closes it; a header that fails to read or check is
  // dropped without a reply, so the client sees end of file.
  std::thread([ctl] {
    for (;;) {
      int c = accept(ctl, nullptr, nullptr);
      ctlproto::RequestHeader h;
      if (ctlproto::read_full(c, &h, sizeof h) == 0 && ctlproto::check_request(h) == 0) {
        std::string p(h.len, '\0'), reply;
        ctlproto::read_full(c, p.data(), p.size());
        int rc = ctl_answer(h.op, p, &reply);
        ctlproto::ReplyHeader rh{ctlproto::kReplyMagic, rc, static_cast<uint32_t>(reply.size())};
        ctlproto::write_full(c, &rh, sizeof rh);
        ctlproto::write_full(c, reply.data(), reply.size());
      }
      close(c);
    }
  }).detach();
  // Never deleted, like the threads; it keeps serving the two exports for the rest of the child.
  auto* nbd = new nbd::Server(disk);
  nbd->listen(std::string(kRun) + "/nbd.sock");
  int k = listen_unix(std::string(kRun) + "/nl/0", SOCK_DGRAM);
  // Echoes each datagram back to its sender. A sender with no bound path has an address of just
  // the family, so there is nowhere to answer and the datagram is dropped.
  std::thread([k] {
    char buf[4096];
    for (;;) {
      sockaddr_un from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(k, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0 && fl > sizeof(sa_family_t))
        sendto(k, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }).detach();
}

// Returns "ok", the name of the first setup step that failed, or the text the CHECKs gathered in
// body.
std::string in_fake_host(const std::function<std::string()>& body) {
  return testsupport::run_isolated(0, [&] {
    if (mount("tmpfs", "/run", "tmpfs", 0, "size=16m") < 0) return std::string("mount /run");
    mkdir("/run/olddev", 0755);
    // The old /dev is bound aside before a tmpfs covers it; otherwise the real /dev/null would be
    // hidden and could not be bound back over the placeholder below.
    if (mount("/dev", "/run/olddev", nullptr, MS_BIND, nullptr) < 0) return std::string("bind /dev");
    if (mount("tmpfs", "/dev", "tmpfs", 0, "size=1m") < 0) return std::string("mount /dev");
    // Plain files stand in for the device nodes. The tests still see sdb and sdb1 as block
    // devices, with the numbers the control socket's resolve answer gives.
    for (const char* n : {"/dev/null", "/dev/sdb", "/dev/sdb1"}) close(open(n, O_CREAT | O_WRONLY, 0644));
    mount("/run/olddev/null", "/dev/null", nullptr, MS_BIND, nullptr);
    // Static, so the disk outlives this lambda: the detached server threads keep using it until
    // the child exits.
    static MemDisk disk;
    fake_kernel(&disk);
    std::string r = body();
    return r.empty() ? std::string("ok") : r;
  });
}

// Records a failed condition with its line, text and errno and carries on, so one run reports
// every failure; it needs a std::string r in scope.
#define CHECK(c)                                                                         \
  do {                                                                                   \
    if (!(c)) r += "line " + std::to_string(__LINE__) + ": " #c " (errno " +            \
                   std::string(strerror(errno)) + ")\n";                                 \
  } while (0)

TEST(HostSimulated, BlockDeviceThroughNbd) {
  std::string out = in_fake_host([] {
    std::string r;
    CHECK(hl_simulated() == 1);
    int fd = hl_open("/dev/sdb", O_RDWR | O_DIRECT);
    CHECK(fd >= 0);
    struct stat st;
    // A block device reports size 0 through fstat. The real size comes from BLKGETSIZE64 below,
    // and BLKGETSIZE counts 512-byte sectors, 2048 of them.
    CHECK(hl_fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == makedev(8, 16) &&
          st.st_size == 0);
    CHECK(hl_stat("/dev/sdb1", &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == makedev(8, 17));
    CHECK(hl_stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode));
    uint64_t size = 0;
    unsigned long sectors = 0;
    int ss = 0;
    CHECK(hl_ioctl(fd, BLKGETSIZE64, &size) == 0 && size == kSize);
    CHECK(hl_ioctl(fd, BLKGETSIZE, &sectors) == 0 && sectors == kSize / 512);
    CHECK(hl_ioctl(fd, BLKSSZGET, &ss) == 0 && ss == 512);

    void* buf = nullptr;
    posix_memalign(&buf, 4096, 8192);
    memset(buf, 'a', 8192);
    // Fills bytes 512 to 4607 of the disk with 'a', which the aligned read and the plain read
    // below find again.
    CHECK(hl_pwrite(fd, buf, 4096, 512) == 4096);
    // O_DIRECT is kept: offset, length and buffer must sit on sector bounds.
    errno = 0;
    CHECK(hl_pread(fd, buf, 4096, 100) == -1 && errno == EINVAL);
    errno = 0;
    CHECK(hl_pread(fd, buf, 100, 0) == -1 && errno == EINVAL);
    errno = 0;
    CHECK(hl_pread(fd, static_cast<char*>(buf) + 1, 512, 0) == -1 && errno == EINVAL);
    memset(buf, 0, 8192);
    CHECK(hl_pread(fd, buf, 4096, 512) == 4096 && static_cast<char*>(buf)[4095] == 'a');
    // Only 4096 bytes remain from kSize - 4096, so an 8192-byte read comes back short; at kSize
    // itself a read gives 0 and a write gives ENOSPC.
    CHECK(hl_pread(fd, buf, 8192, kSize - 4096) == 4096);  // short at the end
    CHECK(hl_pread(fd, buf, 512, kSize) == 0);
    errno = 0;
    CHECK(hl_pwrite(fd, buf, 512, kSize) == -1 && errno == ENOSPC);
    CHECK(hl_lseek(fd, 0, SEEK_END) == static_cast<off_t>(kSize));
    errno = 0;
    CHECK(hl_lseek(fd, 1, SEEK_END) == -1 && errno == EINVAL);
    CHECK(hl_lseek(fd, 512, SEEK_SET) == 512);
    CHECK(hl_read(fd, buf, 512) == 512 && static_cast<char*>(buf)[0] == 'a');
    // The seek to 512 and a 512-byte read leave the position at 1024.
    CHECK(hl_lseek(fd, 0, SEEK_CUR) == 1024);
    CHECK(hl_fsync(fd) == 0);

    // The partition is its own export; what it holds is the disk's second half.
    int pfd = hl_open("/dev/sdb1", O_RDONLY);
    CHECK(pfd >= 0);
    errno = 0;
    // sdb1 was opened read-only, so a write fails with EBADF.
    CHECK(hl_write(pfd, "x", 1) == -1 && errno == EBADF);
    char c = 0;
    CHECK(hl_pwrite(fd, "Z", 1, kSize / 2) == -1);  // unaligned on an O_DIRECT descriptor
    int bfd = hl_open("/dev/sdb", O_RDWR);
    CHECK(hl_pwrite(bfd, "Z", 1, kSize / 2 + 3) == 1);  // buffered: any length
    CHECK(hl_pread(pfd, &c, 1, 3) == 1 && c == 'Z');
    // hl_open hands out a real descriptor, so plain dup and close work on it.
    int d = dup(fd);  // a real descriptor under it
    CHECK(d >= 0 && close(d) == 0);
    CHECK(hl_close(pfd) == 0 && hl_close(bfd) == 0 && hl_close(fd) == 0);
    // Closed: EBADF, unless another thread of this process took the number
    // again meanwhile, which the call cannot tell from a descriptor of ours.
    errno = 0;
    CHECK(hl_pread(fd, buf, 512, 0) == -1 && (errno == EBADF || fcntl(fd, F_GETFD) != -1));
    free(buf);

    // Not a disk of the kernel's: the plain file.
    int nfd = hl_open("/dev/null", O_RDONLY);
    CHECK(nfd >= 0 && hl_read(nfd, &c, 1) == 0);
    hl_close(nfd);
    return r;
  });
  EXPECT_EQ(out, "ok");
}

TEST(HostSimulated, SgIoGoesToTheKernel) {
  std::string out = in_fake_host([] {
    std::string r;
    int fd = hl_open("/dev/sdb", O_RDONLY);
    unsigned char cdb[6] = {0x12, 0, 0, 0, 98, 0};
    unsigned char data[98] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = 6;
    io.cmdp = cdb;
    io.dxferp = data;
    io.dxfer_len = sizeof data;
    io.timeout = 6000;
    CHECK(hl_ioctl(fd, SG_IO, &io) == 0);
    CHECK(io.status == 0 && io.info == SG_INFO_OK && io.resid == 62);
    CHECK(memcmp(data + 16, "ZELSolution", 11) == 0);

    unsigned char tur[6] = {};
    unsigned char sense[32] = {};
    sg_io_hdr_t t{};
    t.interface_id = 'S';
    t.dxfer_direction = SG_DXFER_NONE;
    t.cmd_len = 6;
    t.cmdp = tur;
    t.sbp = sense;
    t.mx_sb_len = 8;  // less room than the device has sense: cut to fit
    CHECK(hl_ioctl(fd, SG_IO, &t) == 0);
    // Sense is cut to 8 bytes, so byte 8 of the buffer keeps its zero.
    CHECK(t.status == 2 && (t.info & SG_INFO_CHECK) && t.sb_len_wr == 8 && sense[2] == 2 &&
          sense[8] == 0);

    sg_io_hdr_t bad = t;
    bad.interface_id = 'Q';
    errno = 0;
    // An interface id other than 'S' is refused with ENOSYS, and a command length of 40 is refused
    // with EINVAL.
    CHECK(hl_ioctl(fd, SG_IO, &bad) == -1 && errno == ENOSYS);
    bad = t;
    bad.cmd_len = 40;
    errno = 0;
    CHECK(hl_ioctl(fd, SG_IO, &bad) == -1 && errno == EINVAL);
    hl_close(fd);
    return r;
  });
  EXPECT_EQ(out, "ok");
}

TEST(HostSimulated, NetlinkSocketBindsSendsAndReceives) {
  std::string out = in_fake_host([] {
    std::string r;
    // Works only while the echoing endpoint at nl/0 exists; the last check removes it and shows
    // the socket can then not be made.
    int s = hl_socket(AF_NETLINK, SOCK_RAW, 21);
    CHECK(s >= 0);
    NlAddr a{};
    socklen_t al = sizeof a;
    // Before any bind the port id is 0.
    CHECK(hl_getsockname(s, reinterpret_cast<sockaddr*>(&a), &al) == 0 && a.nl_pid == 0 &&
          a.nl_family == AF_NETLINK && al == sizeof a);
    // 0x12345 | 0x70000 is 0x72345, port 467781, so the bind makes the socket file nl/467781.
    NlAddr me{AF_NETLINK, 0, 0x12345u | (7u << 16), 0};
    CHECK(hl_bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0);
    struct stat st;
    const std::string mine = "/var/run/simkernel/nl/" + std::to_string(me.nl_pid);
    CHECK(stat(mine.c_str(), &st) == 0 && S_ISSOCK(st.st_mode));
    al = sizeof a;
    CHECK(hl_getsockname(s, reinterpret_cast<sockaddr*>(&a), &al) == 0 && a.nl_pid == me.nl_pid);

    // The same port twice: the second bind fails as on the kernel.
    int s2 = hl_socket(AF_NETLINK, SOCK_RAW, 21);
    errno = 0;
    CHECK(hl_bind(s2, reinterpret_cast<sockaddr*>(&me), sizeof me) == -1 && errno == EADDRINUSE);

    timeval tv{30, 0};
    CHECK(hl_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0);
    CHECK(hl_setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0);
    std::string msg(2064, 'm');
    NlAddr kernel{AF_NETLINK, 0, 0, 0};
    // The 2064 bytes go to port 0, the echo endpoint, which sends them back to this socket's file,
    // so the reply arrives from port 0.
    CHECK(hl_sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel) == 2064);
    std::string back(4096, '\0');
    NlAddr from{};
    socklen_t fl = sizeof from;
    CHECK(hl_recvfrom(s, back.data(), back.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl) ==
          2064);
    CHECK(from.nl_family == AF_NETLINK && from.nl_pid == 0 && fl == sizeof from);

    // sendmsg/recvmsg with one vector, as the daemon sends.
    iovec v{msg.data(), msg.size()};
    msghdr m{};
    m.msg_name = &kernel;
    m.msg_namelen = sizeof kernel;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    CHECK(hl_sendmsg(s, &m, 0) == 2064);
    iovec rv{back.data(), back.size()};
    msghdr rm{};
    NlAddr rfrom{};
    rm.msg_name = &rfrom;
    rm.msg_namelen = sizeof rfrom;
    rm.msg_iov = &rv;
    rm.msg_iovlen = 1;
    CHECK(hl_recvmsg(s, &rm, 0) == 2064 && rm.msg_namelen == sizeof rfrom && rfrom.nl_pid == 0);

    // Receive time-outs are real.
    timeval shortv{0, 100000};
    // 100 ms, with nothing echoed left to read.
    CHECK(hl_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &shortv, sizeof shortv) == 0);
    errno = 0;
    CHECK(hl_recvfrom(s, back.data(), back.size(), 0, nullptr, nullptr) == -1 &&
          (errno == EAGAIN || errno == EWOULDBLOCK));

    // An unbound socket is bound on its first send: to the process id first.
    CHECK(hl_sendto(s2, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel) == 2064);
    al = sizeof a;
    CHECK(hl_getsockname(s2, reinterpret_cast<sockaddr*>(&a), &al) == 0 &&
          a.nl_pid == static_cast<uint32_t>(getpid()));
    CHECK(hl_recvfrom(s2, back.data(), back.size(), 0, nullptr, nullptr) == 2064);
    // The process id taken: the next choice is the kernel's, counting down from -4096.
    int s3 = hl_socket(AF_NETLINK, SOCK_RAW, 21);
    NlAddr any{AF_NETLINK, 0, 0, 0};
    CHECK(hl_bind(s3, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0);
    al = sizeof a;
    // -4096 as an unsigned port is 4294963200.
    CHECK(hl_getsockname(s3, reinterpret_cast<sockaddr*>(&a), &al) == 0 &&
          a.nl_pid == static_cast<uint32_t>(-4096));

    // Closing frees the port; a file left by a socket that died is no obstacle.
    CHECK(hl_close(s) == 0);
    CHECK(stat(mine.c_str(), &st) == -1);
    {
      int dead = socket(AF_UNIX, SOCK_DGRAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      strcpy(sa.sun_path, "/var/run/simkernel/nl/555");
      // Binding and then closing leaves nl/555 on disk with no one reading it.
      bind(dead, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      close(dead);
    }
    int s4 = hl_socket(AF_NETLINK, SOCK_RAW, 21);
    NlAddr p555{AF_NETLINK, 0, 555, 0};
    CHECK(hl_bind(s4, reinterpret_cast<sockaddr*>(&p555), sizeof p555) == 0);
    // A port nobody holds refuses, as netlink_unicast to it would.
    NlAddr nobody{AF_NETLINK, 0, 999, 0};
    errno = 0;
    CHECK(hl_sendto(s4, "x", 1, 0, reinterpret_cast<sockaddr*>(&nobody), sizeof nobody) == -1 &&
          errno == ECONNREFUSED);
    errno = 0;
    // 4 bytes are shorter than a netlink address.
    CHECK(hl_bind(s4, reinterpret_cast<sockaddr*>(&nobody), 4) == -1 && errno == EINVAL);
    hl_close(s2);
    hl_close(s3);
    hl_close(s4);

    // Without a kernel socket on protocol 21 the socket cannot be made.
    unlink("/var/run/simkernel/nl/0");
    errno = 0;
    CHECK(hl_socket(AF_NETLINK, SOCK_RAW, 21) == -1 && errno == EPROTONOSUPPORT);
    return r;
  });
  EXPECT_EQ(out, "ok");
}

}  // namespace
