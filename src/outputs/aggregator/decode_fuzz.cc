// libFuzzer target of the wire decoder (clang builds): whatever the bytes, decoding never
// crashes, and every frame it accepts encodes back to the same bytes.
// Seeds: tests/fixtures/aggregator/.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "outputs/aggregator/decode.h"
#include "outputs/aggregator/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qn::aggregator;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (LooksBinary(in)) {
    std::string_view rest = in;
    while (!rest.empty()) {
      std::vector<DecodedObservation> obs;
      qn::Result<size_t> r = DecodeFrame(rest, obs);
      if (!r.ok() || *r == 0) break;
      std::vector<qn::telemetry::Observation> again;
      for (const DecodedObservation& o : obs) {
        again.push_back({o.host, o.name, o.value, static_cast<uint8_t>(o.type), qn::ts::Ts(o.ts)});
      }
      std::vector<char> buf(*r);
      EncodedFrame f = encodeObservationsBinbuf(again, buf);
      if (!obs.empty() && (f.count != obs.size() || f.bytes != rest.substr(0, *r))) std::abort();
      rest.remove_prefix(*r);
    }
    return 0;
  }
  while (!in.empty()) {
    size_t nl = in.find('\n');
    (void)DecodeTextLine(in.substr(0, nl));
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  }
  return 0;
}
