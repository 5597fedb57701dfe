// libFuzzer target of the readers of AWS answers: the XML reader, the service-error decoder and
// the metadata service's JSON documents give values or an error, never a crash, and an error
// never quotes the answer. Seeds: tests/fuzz/aws_answer/.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/aws/client.h"
#include "cloud/aws/imds.h"
#include "cloud/aws/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto doc = qn::aws::xml::Parse(body);
  if (!doc.ok() && size > 40 && doc.error().message().find(body) != std::string::npos) std::abort();
  (void)qn::aws::ParseServiceError(body, 400);
  (void)qn::aws::ParseIdentityDocument(body);
  (void)qn::aws::ParseRoleCredentials(body);
  (void)qn::aws::ParseIAMInfo(body);
  return 0;
}
