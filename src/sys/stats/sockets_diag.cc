// The netlink socket-diagnostics dump behind GetSockCounters.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "sys/kfile.h"
#include "sys/stats/sockets.h"

namespace qn::sys::stats {
namespace {

constexpr uint32_t kSeq = 31416789;
constexpr uint16_t kTcpDiagGetSock = 18;  // TCPDIAG_GETSOCK of the first-generation interface
constexpr size_t kRequestSize = 76;
constexpr size_t kRecordBody = 72;  // struct inet_diag_msg
// One receive takes a whole batch of the dump: the kernel fills up to 32 KiB per batch when the
// reader offers that much, against one page per round trip with a page-sized buffer.
constexpr size_t kRecvBuf = 32768;

struct Request {
  nlmsghdr hdr;
  inet_diag_req req;
};
static_assert(sizeof(Request) == kRequestSize);
static_assert(sizeof(inet_diag_msg) == kRecordBody);

constexpr uint8_t kListen = 10;  // TCP_LISTEN

uint16_t load16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// One dump of the TCP sockets in the states of `stateMask`; `record` is called with the body of
// every socket record (at least kRecordBody bytes). Returns the result code of GetSockCounters.
template <typename Record>
int dump(uint32_t stateMask, Record record) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) {
    NoteDescriptorShortage(errno);  // readers that keep files open let them go
    return 2;
  }

  const int bufSize = static_cast<int>(kRecvBuf);
  timeval tv{0, 100 * 1000};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof(bufSize)) != 0) {
    return 3;
  }

  Request r{};
  r.hdr.nlmsg_len = kRequestSize;
  r.hdr.nlmsg_type = kTcpDiagGetSock;
  r.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT;
  r.hdr.nlmsg_seq = kSeq;
  r.hdr.nlmsg_pid = 0;
  r.req.idiag_family = AF_INET;
  // No extensions: the record's own state and ports are all that is counted, and the TCP
  // information block would cost the kernel a locked walk of every socket's figures.
  r.req.idiag_ext = 0;
  r.req.idiag_states = stateMask;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent =
        ::sendto(fd.get(), &r, sizeof(r), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return 4;

  alignas(NLMSG_ALIGNTO) unsigned char buf[kRecvBuf];
  for (;;) {
    ssize_t n;
    do {
      n = ::recv(fd.get(), buf, static_cast<size_t>(bufSize), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 5;
    const size_t len = static_cast<size_t>(n);
    if (len < NLMSG_HDRLEN) continue;
    uint32_t firstLen;
    std::memcpy(&firstLen, buf, sizeof(firstLen));
    if (firstLen < NLMSG_HDRLEN || firstLen > len) continue;

    size_t off = 0;
    while (off + NLMSG_HDRLEN <= len) {
      nlmsghdr h;
      std::memcpy(&h, buf + off, sizeof(h));
      if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > len - off) break;
      const unsigned char* body = buf + off + NLMSG_HDRLEN;
      const size_t bodyLen = h.nlmsg_len - NLMSG_HDRLEN;
      off += NLMSG_ALIGN(h.nlmsg_len);
      if (h.nlmsg_seq != kSeq) continue;
      if (h.nlmsg_type == NLMSG_ERROR) {
        if (h.nlmsg_len < NLMSG_HDRLEN + sizeof(nlmsgerr)) return 6;
        int32_t err;
        std::memcpy(&err, body, sizeof(err));
        return 7 + 1000 * (err < 0 ? -err : err);
      }
      if (h.nlmsg_type == NLMSG_DONE) return 0;
      if (bodyLen < kRecordBody) continue;
      record(body);
    }
  }
}

// Adds a listening socket's record to `mark`: inet_diag_msg holds family, state, timer and
// retrans, then the socket id (ports, addresses, interface, the socket's cookie).
void markListener(const unsigned char* body, ListenerMark& mark) {
  uint64_t cookie;
  std::memcpy(&cookie, body + 44, sizeof(cookie));
  uint64_t x = cookie ^ (uint64_t{load16(body + 4)} << 48);
  // splitmix64's finaliser: the sum of mixed values is unlikely to stay the same when one
  // listener goes and another comes.
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  mark.count++;
  mark.sum += x ^ (x >> 31);
}

}  // namespace

int GetSockCounters(uint32_t* states, size_t nstates, uint32_t* ports, size_t nports) {
  if (nstates != kTcpStates || nports != kPorts) return 1;
  // Entry by entry, writing only what is not zero yet: a fresh table stays unallocated where no
  // port is counted.
  for (size_t i = 0; i < nports; ++i) {
    if (ports[i] != 0) ports[i] = 0;
  }
  PortBlocks blocks = 0;
  return dumpSockCounters(states, ports, blocks);
}

int dumpSockCounters(uint32_t* states, uint32_t* ports, PortBlocks& blocks,
                     ListenerMark* listeners) {
  std::memset(states, 0, kTcpStates * sizeof(uint32_t));
  blocks = 0;
  if (listeners != nullptr) *listeners = ListenerMark{};
  return dump(0xfff, [&](const unsigned char* body) {
    // inet_diag_msg: family, state, timer, retrans, then the socket id with the source and
    // destination ports in network byte order.
    const uint8_t state = body[1];
    const uint16_t src = ntohs(load16(body + 4)), dst = ntohs(load16(body + 6));
    ports[src]++;
    ports[dst]++;
    blocks |= PortBlocks{1} << (src / kPortsPerBlock) | PortBlocks{1} << (dst / kPortsPerBlock);
    // The record's own state byte, which every record carries, TIME_WAIT and SYN_RECV request
    // sockets included.
    if (state >= 1 && state <= kTcpStates) states[state - 1]++;
    if (state == kListen && listeners != nullptr) markListener(body, *listeners);
  });
}

int dumpListeners(ListenerMark& mark) {
  mark = ListenerMark{};
  return dump(1u << kListen, [&](const unsigned char* body) {
    if (body[1] == kListen) markListener(body, mark);
  });
}

}  // namespace qn::sys::stats
