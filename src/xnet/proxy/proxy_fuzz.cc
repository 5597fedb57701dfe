// libFuzzer target for the readers of proxy settings (URLs, bypass lists, host:port forms).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "xnet/proxy/proxy.h"

namespace {

class Refuse : public qn::proxy::Dialer {
 public:
  qn::Result<qn::UniqueFd> Dial(std::string_view, std::string_view) override {
    return qn::Error("refused");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto refuse = std::make_shared<Refuse>();
  if (auto u = qn::proxy::ParseURL(text); u.ok()) {
    (void)u->Hostname();
    (void)u->Port();
    (void)qn::proxy::FromURL(&*u, refuse);
  }
  (void)qn::proxy::RedactURL(text);
  if (auto hp = qn::proxy::SplitHostPort(text); hp.ok()) {
    (void)qn::proxy::JoinHostPort(hp->host, hp->port);
  }
  qn::proxy::PerHost per_host(refuse, refuse);
  per_host.AddFromString(text);
  (void)per_host.DialerFor(text);
  (void)per_host.Dial("tcp", text);
  (void)qn::proxy::ParseCIDR(text);
  return 0;
}
