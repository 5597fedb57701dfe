/*
 * Checks the syslog output against real Unix sockets in a temporary directory. Listen binds a
 * socket in the daemon's place, the writer under test dials it by path, and Receive reads back
 * what arrived. The first test checks the text form alone; the others cover the choice of socket,
 * a failed dial and a daemon that restarts. The later ones go through the process-wide logger, so
 * TearDown sets its writer and level again after each fixture test.
 */
#include "log/syslog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qn::log {
namespace {

namespace fs = std::filesystem;
using Tp = std::chrono::system_clock::time_point;

// A bound Unix socket of the given type standing in for the syslog daemon.
UniqueFd Listen(int type, const std::string& path) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  UniqueFd fd(::socket(AF_UNIX, type, 0));
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  if (type == SOCK_STREAM) {
    // The backlog lets a connect finish before anyone calls accept, so a test can dial first and
    // accept afterwards on the same thread.
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

// One datagram (or whatever a stream has ready), or "" after a second.
std::string Receive(int fd) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  if (::poll(&p, 1, 1000) != 1) return "";
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn-syslog-XXXXXX";
    // mkdtemp fills in the X characters in place, which is why tmpl is a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    dgram_ = (dir_ / "dgram").string();
    stream_ = (dir_ / "stream").string();
    // Stays unbound in every test, so dialling it fails.
    missing_ = (dir_ / "missing").string();
  }
  void TearDown() override {
    UseWriter(nullptr, true);
    SetLevel(kInfo);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string dgram_, stream_, missing_;
};

TEST(SyslogMessageTest, BsdLocalForm) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2021-12-14 13:12:04 UTC and 2021-03-02 08:05:09 UTC.
  EXPECT_EQ(SyslogMessage("qn-os-metrics", 42, Tp(std::chrono::seconds(1639487524)), "[WARN] x"),
            "<6>Dec 14 13:12:04 qn-os-metrics[42]: [WARN] x\n");
  EXPECT_EQ(SyslogMessage("t", 1, Tp(std::chrono::seconds(1614672309)), "line\n"),
            "<6>Mar  2 08:05:09 t[1]: line\n");
}

TEST_F(SyslogTest, DatagramBeforeStreamAndPathOrder) {
  UniqueFd dg = Listen(SOCK_DGRAM, dgram_);
  UniqueFd st = Listen(SOCK_STREAM, stream_);
  // A datagram socket anywhere in the list wins over an earlier stream socket.
  auto w = SyslogWriter::Dial("tag", {missing_, stream_, dgram_});
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_TRUE((*w)->Send("hello").ok());
  EXPECT_THAT(
      Receive(dg.get()),
      ::testing::MatchesRegex(
          R"(<6>[A-Z][a-z]{2} [ 0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] tag\[[0-9]+\]: hello)"
          "\n"));
}

TEST_F(SyslogTest, FallsBackToStreamSocket) {
  UniqueFd st = Listen(SOCK_STREAM, stream_);
  auto w = SyslogWriter::Dial("tag", {missing_, stream_});
  ASSERT_TRUE(w.ok()) << w.error().message();
  UniqueFd conn(::accept(st.get(), nullptr, nullptr));
  ASSERT_TRUE((*w)->Send("one\n").ok());
  ASSERT_TRUE((*w)->Send("two").ok());
  std::string got;
  // A stream may join or split messages. Each is 30 characters plus the pid digits, so one alone
  // stays under 60 and the loop reads on; silence for a second ends it.
  while (got.size() < 2 * 30) {
    std::string part = Receive(conn.get());
    if (part.empty()) break;
    got += part;
  }
  EXPECT_THAT(got, ::testing::MatchesRegex(R"(<6>.* tag\[[0-9]+\]: one)"
                                           "\n"
                                           R"(<6>.* tag\[[0-9]+\]: two)"
                                           "\n"));
}

TEST_F(SyslogTest, NoSocketIsAnErrorAndKeepsTheOutput) {
  std::string got;
  struct Capture : LineWriter {
    std::string* out;
    explicit Capture(std::string* o) : out(o) {}
    void WriteLine(std::string_view line) override { out->append(line); }
  };
  UseWriter(std::make_unique<Capture>(&got), false);
  Error err = UseSyslog("tag", {missing_, (dir_ / "also-missing").string()});
  EXPECT_EQ(err.message(), "Unix syslog delivery error");
  Warn("still here");
  EXPECT_THAT(got, ::testing::HasSubstr("still here"));
}

TEST_F(SyslogTest, UseSyslogDropsDateKeepsSourceAndReconnectsOnce) {
  UniqueFd dg = Listen(SOCK_DGRAM, dgram_);
  ASSERT_TRUE(UseSyslog("agent", {dgram_}).ok());
  SetLevel(kSource);
  // Must stay directly above the Warnf call, whose line number the expected text contains.
  int line = __LINE__ + 1;
  Warnf("first {}", 1);
  // fmt turns the doubled braces into single ones, giving .{15}, the width of "Dec 14 13:12:04".
  EXPECT_THAT(
      Receive(dg.get()),
      ::testing::MatchesRegex(fmt::format(
          R"(<6>.{{15}} agent\[[0-9]+\]: syslog_test\.cc:{}: \[WARN\] pid\[[0-9]+\] first 1)"
          "\n",
          line)));

  // The daemon restarts: the old socket is gone, a new one is bound at the same path.
  dg.reset();
  // Closing a bound socket leaves its file behind, and bind fails on an existing path.
  fs::remove(dgram_);
  UniqueFd dg2 = Listen(SOCK_DGRAM, dgram_);
  SetLevel(kInfo);
  Print("second");
  // Send fails on the old socket, whose peer is gone, then reconnects by path and repeats the
  // message there.
  EXPECT_THAT(Receive(dg2.get()), ::testing::HasSubstr("agent["));
}

}  // namespace
}  // namespace qn::log
