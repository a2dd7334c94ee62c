/*
 * Exercises the helpers from mirapi/util.h: the readn/writen byte-count loops over a socket pair
 * and a plain file, the zeroing allocators, a bounded integer parser, the sysfs value and
 * disk-size readers, a connect with a time-out, and the file and SCSI presence checks. The
 * SocketPair and SysfsFile fixtures give each test fresh descriptors or a fresh temp file and
 * release them in TearDown. A test that closes an end itself stores -1 in that slot so that
 * TearDown skips it. Log text is checked through the libtest syslog capture.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "log_capture.h"
#include "mirapi/util.h"

namespace {

// Fixture holding a connected AF_UNIX stream pair; the tests read from fd_[0] and write to fd_[1].
class SocketPair : public ::testing::Test {
 protected:
  // An ASSERT failure in SetUp skips the test body, so no test runs on descriptors still set to
  // -1.
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd_), 0); }
  void TearDown() override {
    // Only slots still >= 0 are closed, so an end a test already closed and marked -1 is not
    // closed twice.
    for (int& f : fd_)
      if (f >= 0) close(f);
  }
  int fd_[2] = {-1, -1};
};

TEST_F(SocketPair, ReadnStopsShortAtEagainAndAtEndOfStream) {
  char buf[6];
  ASSERT_EQ(write(fd_[1], "abc", 3), 3);
  // Non-blocking mode: after the 3 waiting bytes are taken, the next read gets EAGAIN, so readn
  // returns 3 of the 6 asked instead of waiting.
  fcntl(fd_[0], F_SETFL, O_NONBLOCK);
  EXPECT_EQ(readn(fd_[0], buf, 6), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");

  ASSERT_EQ(write(fd_[1], "de", 2), 2);
  // Closing the writer with "de" still queued makes the next readn stop at end of stream after 2
  // bytes, and the one after that return 0.
  close(fd_[1]);
  fd_[1] = -1;
  // Back to blocking, so the short counts below come from end of stream and not from EAGAIN.
  fcntl(fd_[0], F_SETFL, 0);
  EXPECT_EQ(readn(fd_[0], buf, 6), 2);
  EXPECT_EQ(readn(fd_[0], buf, 6), 0);
}

TEST_F(SocketPair, WritenToAPeerThatHungUpFailsWithoutSigpipe) {
  close(fd_[0]);
  fd_[0] = -1;
  // The default SIGPIPE action would end this test program.
  struct sigaction old{}, dfl{};
  dfl.sa_handler = SIG_DFL;
  // With the default action in force, a raised SIGPIPE would kill the process, so reaching the
  // check shows writen kept it from being raised; the old action is put back afterwards.
  sigaction(SIGPIPE, &dfl, &old);
  EXPECT_EQ(writen(fd_[1], "hello", 5), -1);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(SocketPair, WritenWritesTheWholeCount) {
  // The buffer is large enough that writes may block or come back partial, so writen must loop
  // while the reader thread drains the other end at the same time.
  std::string big(200000, 'q');
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fd_[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(writen(fd_[1], big.data(), static_cast<int>(big.size())), 200000);
  // Closing the writing end is what lets the reader see end of stream, so it must come before the
  // join.
  close(fd_[1]);
  fd_[1] = -1;
  reader.join();
  EXPECT_EQ(got, big);
}

TEST(LibUtil, WritenOnAPlainFile) {
  // The array must be writable, because mkstemp replaces the XXXXXX in place and opens the file.
  char path[] = "/tmp/libtest-writen-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(writen(fd, "12345", 5), 5);
  close(fd);
  unlink(path);
}

// Never nothing, even for no bytes (callers free what they get without a
// check), and zeroed over every byte asked for; an allocation of no bytes
// has none to read.
TEST(LibUtil, Allocation) {
  // Every pair is count × size, with zero in either position or both; the checking loop bounds are
  // that product, so zero-byte cases only check that the pointer is not null.
  struct {
    size_t count, size;
  } cases[] = {{0, 16}, {16, 0}, {0, 0}, {1, 1}, {3, 16}, {1, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " of " << c.size);
    unsigned char* p = static_cast<unsigned char*>(xcalloc(c.count, c.size));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < c.count * c.size; i++) ASSERT_EQ(p[i], 0) << "byte " << i;
    free(p);
  }
  // xzalloc follows the same rules for a single size, including 0.
  for (size_t size : {size_t{0}, size_t{64}}) {
    unsigned char* p = static_cast<unsigned char*>(xzalloc(size));
    ASSERT_NE(p, nullptr) << size;
    for (size_t i = 0; i < size; i++) ASSERT_EQ(p[i], 0) << "byte " << i;
    free(p);
  }
  // max_int returns the larger argument, or that value when both are equal.
  EXPECT_EQ(max_int(-3, 2), 2);
  EXPECT_EQ(max_int(5, 5), 5);
}

// Reads as atoi does, except that no value wraps into the range.
TEST(LibUtil, LeadingIntRefusesWhatWraps) {
  // Each case gives the text, an inclusive range min..max, the expected return (0, -ERANGE or -1),
  // and the value to be stored when the return is 0.
  struct {
    const char* text;
    long min, max;
    int rc;
    long value;
  } cases[] = {
      {"7", 0, 7, 0, 7},
      {"0", 0, 7, 0, 0},
      {"3abc", 0, 7, 0, 3},
      {" \n+007", 0, 7, 0, 7},
      {"-1", -5, 5, 0, -1},
      {"8", 0, 7, -ERANGE, 0},
      {"-1", 0, 7, -ERANGE, 0},
      {"4294967296", 0, 7, -ERANGE, 0},
      {"4294967297", INT_MIN, INT_MAX, -ERANGE, 0},
      {"2147483648", INT_MIN, INT_MAX, -ERANGE, 0},
      {"18446744073709551617", 0, 7, -ERANGE, 0},
      {"99999999999999999999", 0, 7, -ERANGE, 0},
      {"-99999999999999999999", -7, 7, -ERANGE, 0},
      {"", 0, 7, -1, 0},
      {"abc", 0, 7, -1, 0},
      {"-", 0, 7, -1, 0},
      {"+ 3", 0, 7, -1, 0},
      {nullptr, 0, 7, -1, 0},
  };
  // The wrap cases use 4294967296 (2^32) and 4294967297 (2^32 + 1), which cut to 32 bits would
  // give 0 and 1, both inside the ranges; they must still be refused. Empty, non-numeric,
  // sign-only, space-after-sign and null text all give -1.
  for (auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // 12345 is a sentinel: any case that is not taken must leave it untouched.
    long v = 12345;
    EXPECT_EQ(hm_leading_int(c.text, c.min, c.max, &v), c.rc);
    EXPECT_EQ(v, c.rc == 0 ? c.value : 12345) << "set only when taken";
  }
}

// Fixture giving each test a fresh temp file that write() fills and TearDown removes.
class SysfsFile : public ::testing::Test {
 protected:
  // Mode "w" truncates, so each case's content replaces the previous one completely.
  void write(const std::string& content) {
    FILE* f = fopen(path_, "w");
    fputs(content.c_str(), f);
    fclose(f);
  }
  void SetUp() override {
    // Only the name is needed; the file is created here and reopened by path later.
    int fd = mkstemp(path_);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  void TearDown() override { unlink(path_); }
  // 64 bytes leave room for the template, which mkstemp rewrites in place.
  char path_[64] = "/tmp/libtest-sysfs-XXXXXX";
};

// hm_get_sysfs_value returns a heap copy of the first line without its newline, at most size - 1
// bytes; with size 5, "123456789\n" gives "1234".
TEST_F(SysfsFile, FirstLineWithoutNewline) {
  struct Case {
    const char* content;
    size_t size;
    const char* want;
  } cases[] = {
      {"2097152\n", 32, "2097152"},
      {"512\nmore\n", 32, "512"},
      {"123456789\n", 5, "1234"},   // one line of at most size - 1 bytes
      {"no newline", 32, "no newline"},
  };
  for (const auto& c : cases) {
    write(c.content);
    char* v = hm_get_sysfs_value(path_, c.size);
    ASSERT_NE(v, nullptr) << c.content;
    EXPECT_STREQ(v, c.want);
    // The caller owns the returned string and must free it.
    free(v);
  }
  // A null path, a size of 0 or a missing file all give nullptr.
  EXPECT_EQ(hm_get_sysfs_value(nullptr, 32), nullptr);
  EXPECT_EQ(hm_get_sysfs_value(path_, 0), nullptr);
  EXPECT_EQ(hm_get_sysfs_value("/nonexistent/zelmir/size", 32), nullptr);
}

TEST(LibUtil, SysfsSizeRefusesBadPaths) {
  uint64_t size = 77;
  const char* bad[] = {"/dev/", "", "/dev/zelmir-no-such-disk", "zelmir-no-such-disk"};
  // Each bad path gives -1, and size stays 77 throughout, so a failure never writes through the
  // out pointer.
  for (const char* p : bad) EXPECT_EQ(hm_get_disk_size_via_sysfs(p, &size), -1) << p;
  EXPECT_EQ(hm_get_disk_size_via_sysfs(nullptr, &size), -1);
  EXPECT_EQ(hm_get_disk_size_via_sysfs("/dev/sdb", nullptr), -1);
  EXPECT_EQ(size, 77u);
  // The bare name without '/' is logged as taken for a device name, and then fails like the
  // others.
  EXPECT_TRUE(libtest::syslog_contains(
      "Cannot find char '/' in [zelmir-no-such-disk],take it as a device name without path."));
}

TEST(LibUtil, ConnectWithTimeOut) {
  // The pid in the path keeps concurrent runs from binding the same socket file.
  std::string path = "/tmp/libtest-conn-" + std::to_string(getpid());
  int l = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  // A stale socket file at the path would make bind fail, so it is removed first.
  unlink(path.c_str());
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(l, 1), 0);

  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(conn_nonb(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr), 2), 0);
  // conn_nonb turns O_NONBLOCK back off before it returns.
  EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);   // the flags are given back
  close(s);
  close(l);
  // Once the file is unlinked, nothing is listening at the path, so the second connect fails with
  // ENOENT.
  unlink(path.c_str());

  s = socket(AF_UNIX, SOCK_STREAM, 0);
  // errno is cleared so the check reads only what conn_nonb left.
  errno = 0;
  EXPECT_EQ(conn_nonb(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr), 2), -1);
  EXPECT_EQ(errno, ENOENT);
  // F_GETFL failing on s shows that conn_nonb closed it on failure, which is why the test does not
  // close it again.
  EXPECT_EQ(fcntl(s, F_GETFL), -1);   // closed on failure
}

TEST(LibUtil, FilePresent) {
  // filepresent returns 1 for an existing path and 0 for a missing or null one;
  // is_resides_on_scsi_disk returns 0 for both of those inputs.
  EXPECT_EQ(filepresent("/"), 1);
  EXPECT_EQ(filepresent("/nonexistent/zelmir"), 0);
  EXPECT_EQ(filepresent(nullptr), 0);
  EXPECT_EQ(is_resides_on_scsi_disk(nullptr), 0);
  EXPECT_EQ(is_resides_on_scsi_disk("/nonexistent/zelmir"), 0);
}

}  // namespace
