// libFuzzer target of the decoding of API answers: whatever body the API sends, decoding gives
// values or an error, never a crash, and a blank body is never an error of its own when no
// length was announced. Seeds: tests/fuzz/api_answer/.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "api/client.h"
#include "api/endpoints.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  // The configuration answers: a JSON object of texts.
  std::map<std::string, std::string> config;
  const qn::api::Decoder text_map = [&config](const nlohmann::json& v) {
    return qn::api::DecodeTextMap(v, config);
  };
  const qn::Error unknown_length = qn::api::DecodeAnswer(body, -1, text_map);
  (void)qn::api::DecodeAnswer(body, static_cast<long long>(size), text_map);
  const bool blank = body.find_first_not_of(" \t\r\n") == std::string::npos;
  if (blank && !unknown_length.ok()) std::abort();
  // An answer whose content is not looked at: any JSON value is accepted.
  const qn::api::Decoder ignore = [](const nlohmann::json&) { return qn::Error(); };
  (void)qn::api::DecodeAnswer(body, -1, ignore);
  return 0;
}
