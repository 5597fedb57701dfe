/*
 * Checks the aggregator clients against real sockets: datagrams received on a loopback UDP socket,
 * a Unix stream listener that goes away and comes back, and the in-memory buffer. The UDP cases
 * also pin down which addresses NewClient accepts. The Unix cases listen on a path in a fresh
 * TempDir and accept connections by hand, so a test decides when the peer exists. The last one
 * runs Write and Reset from two threads at once.
 */
#include "outputs/aggregator/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/fatal_error.h"
#include "base/unique_fd.h"

namespace qn::aggregator {
namespace {

// mkdtemp replaces the XXXXXX in place, so the name must sit in a writable string. The caller
// removes the directory.
std::string TempDir() {
  std::string t = "/tmp/qn-aggr-client-XXXXXX";
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t;
}

// Closing a Unix listener leaves its file behind, and bind fails on an existing path, so the
// unlink lets a test listen on the same path twice.
UniqueFd ListenUnix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copying one byte less than the field holds keeps the final zero of the zeroed struct.
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  ::unlink(path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

// A stream read may return fewer bytes than asked, so this loops until n have arrived. End of
// stream or an error ends it early with a shorter string.
std::string ReadN(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

TEST(UdpClientTest, SendsDatagramsIncludingEmptyProbe) {
  UniqueFd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  // The bind used port 0, so the kernel picked the port; it is read back here to build the
  // address.
  ASSERT_EQ(::getsockname(rx.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  auto c = NewClient("auto", addr);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE((*c)->IsPacketOriented());
  EXPECT_EQ((*c)->Addr(), addr);
  WriteResult w = (*c)->Write("");
  EXPECT_TRUE(w.err.ok());
  w = (*c)->Write("os.x 1 g");
  EXPECT_TRUE(w.err.ok());
  EXPECT_EQ(w.n, 8u);
  char buf[64];
  // On a datagram socket 0 means that an empty datagram arrived, not end of stream.
  EXPECT_EQ(::recv(rx.get(), buf, sizeof(buf), 0), 0);
  ASSERT_EQ(::recv(rx.get(), buf, sizeof(buf), 0), 8);
  EXPECT_EQ(std::string(buf, 8), "os.x 1 g");
  (*c)->Reset();
  EXPECT_TRUE((*c)->Close().ok());
  EXPECT_FALSE((*c)->Write("x").err.ok());
}

TEST(UdpClientTest, BadAddressesFail) {
  for (std::string_view a : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:notaport", "[::1:8034"}) {
    EXPECT_FALSE(NewClient("udp", a).ok()) << a;
  }
  EXPECT_FALSE(NewClient("udp6", "127.0.0.1:8034").ok());
  // Ports outside 1-65535 or not plain decimal never wrap or get read leniently.
  for (std::string_view a :
       {"127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:0", "127.0.0.1:-1", "127.0.0.1:+80",
        "127.0.0.1: 80", "127.0.0.1:0x50", "127.0.0.1:18446744073709551617", "[::1]:70000"}) {
    // Some of these would look valid after wrapping: 99999 is 34463 modulo 65536, and
    // 18446744073709551617 is 2^64 + 1, which wraps to 1 in 64 bits.
    auto c = NewClient("auto", a);
    ASSERT_FALSE(c.ok()) << a << " -> " << (*c)->Addr();
    EXPECT_EQ(c.error().message(), "address " + std::string(a) + ": invalid port");
  }
  for (std::string_view a : {"127.0.0.1:1", "127.0.0.1:65535", "127.0.0.1:08034"}) {
    EXPECT_TRUE(NewClient("auto", a).ok()) << a;
  }
  auto v6 = NewClient("auto", "[::1]:8034");
  ASSERT_TRUE(v6.ok()) << v6.error().message();
  EXPECT_EQ((*v6)->Addr(), "[::1]:8034");
}

TEST(NewClientTest, ChoosesByNetworkAndAddress) {
  // The path need not exist: creating the client does not connect yet.
  auto u = NewClient("auto", "/no/such/socket");
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE((*u)->IsPacketOriented());
  EXPECT_EQ((*u)->Addr(), "/no/such/socket");
  auto d = NewClient("unix", "STA_test_dummy");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)->Addr(), "dummy");
  EXPECT_TRUE((*d)->IsPacketOriented());
  try {
    (void)NewClient("tcp", "127.0.0.1:1");
    FAIL() << "no fatal error";
  } catch (const qn::FatalError& e) {
    EXPECT_EQ(e.message(), "unsupported network type: tcp");
  }
}

TEST(DummyClientTest, AppendsWritesWithLineFeeds) {
  auto c = DummyClient();
  (void)c->Write("a 1 g");
  (void)c->Write("b 2 g\n");
  (void)c->Write("");
  // The second write already ends in a line feed and gets no other; the empty one does not, so it
  // adds a bare line feed.
  EXPECT_EQ(DummyBuffer(), "a 1 g\nb 2 g\n\n");
  auto again = DummyClient();
  EXPECT_EQ(DummyBuffer(), "");
}

// Write fails while nobody listens, works once the socket accepts, fails once after the listener
// restarts (the old connection is dead) and reconnects on the next write.
TEST(UnixClientTest, ReconnectsAfterListenerRestart) {
  const std::string dir = TempDir();
  const std::string path = dir + "/ipc.sock";
  auto c = UnixClient(path);
  WriteResult w = c->Write("x");
  EXPECT_EQ(w.err.message(), "UnixClient.Write: cannot connect");

  {
    UniqueFd l = ListenUnix(path);
    // Connect and write both succeed before accept runs, because the kernel queues the connection
    // in the listen backlog and holds its bytes.
    w = c->Write("hello");
    ASSERT_TRUE(w.err.ok()) << w.err.message();
    EXPECT_EQ(w.n, 5u);
    UniqueFd a(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_EQ(ReadN(a.get(), 5), "hello");
  }  // listener and accepted connection closed: the aggregator went away

  EXPECT_EQ(c->Write("lost").err.ok(), false);
  // The failed write above dropped the dead connection, so this one tries to connect; the socket
  // file is still there but nobody listens on it.
  EXPECT_EQ(c->Write("x").err.message(), "UnixClient.Write: cannot connect");
  UniqueFd l = ListenUnix(path);
  w = c->Write("again");
  ASSERT_TRUE(w.err.ok()) << w.err.message();
  UniqueFd a(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_EQ(ReadN(a.get(), 5), "again");

  // An empty write connects and sends nothing (the shipping task's probe).
  c->Reset();
  w = c->Write("");
  EXPECT_TRUE(w.err.ok());
  UniqueFd b(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(b.valid());

  EXPECT_TRUE(c->Close().ok());
  EXPECT_EQ(c->Addr(), "<nil>");
  EXPECT_EQ(c->Write("x").err.message(), "UnixClient.Write: closed");
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

TEST(UnixClientTest, WriteResetAndCloseFromSeveralThreads) {
  const std::string dir = TempDir();
  const std::string path = dir + "/ipc.sock";
  UniqueFd l = ListenUnix(path);
  ASSERT_EQ(::fcntl(l.get(), F_SETFL, O_NONBLOCK), 0);  // the acceptor polls
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    // Accepted sockets stay open until the acceptor ends, so the peer does not close a connection
    // under the writer.
    std::vector<UniqueFd> conns;
    while (!stop) {
      UniqueFd a(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (a) conns.push_back(std::move(a));
      for (auto& cfd : conns) {
        char buf[256];
        // Draining keeps the socket buffers from filling up, which could block the writer.
        while (::recv(cfd.get(), buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto c = UnixClient(path);
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) (void)c->Write("0123456789");
  });
  std::thread resetter([&] {
    for (int i = 0; i < 200; ++i) {
      c->Reset();
      (void)c->Addr();
    }
  });
  writer.join();
  resetter.join();
  // Both threads are joined first, so Close runs alone and the Write after it must report closed.
  EXPECT_TRUE(c->Close().ok());
  EXPECT_EQ(c->Write("x").err.message(), "UnixClient.Write: closed");
  stop = true;
  acceptor.join();
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace qn::aggregator
