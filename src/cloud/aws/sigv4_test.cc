/*
 * Tests the signer in two ways. The first test walks a directory of vector files, parses each
 * request with parseReq, signs it with SignRequest and compares the three intermediate and final
 * texts with the files beside it. The second signs a small hand-made request and checks which
 * headers were added, in which order and with what content.
 */
#include "cloud/aws/sigv4.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qn::aws {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads a vector's .req: request line, headers (continuation lines joined with a blank), body.
SignableRequest parseReq(const std::string& text) {
  SignableRequest r;
  size_t eol = text.find('\n');
  std::string line = text.substr(0, eol);
  size_t sp = line.find(' ');
  r.method = line.substr(0, sp);
  // The search runs from the right, so a target that itself contains blanks is kept whole up to
  // the protocol version.
  std::string target = line.substr(sp + 1, line.rfind(" HTTP/") - sp - 1);
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  size_t pos = eol == std::string::npos ? text.size() : eol + 1;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(pos, end - pos);
    pos = end + 1;
    if (l.empty()) {
      // The first empty line ends the headers, and the rest is the body byte for byte, newlines
      // included.
      r.body = pos < text.size() ? text.substr(pos) : "";
      break;
    }
    if ((l[0] == ' ' || l[0] == '\t') && !r.headers.empty()) {
      // The continuation keeps its own leading blanks; the signer collapses them when it builds
      // the canonical value.
      r.headers.back().value += " " + l;
      continue;
    }
    size_t colon = l.find(':');
    r.headers.push_back({l.substr(0, colon), l.substr(colon + 1)});
  }
  return r;
}

// Every vector of the public suite: canonical request, string to sign and Authorization.
TEST(SigV4Test, EveryVectorOfTheSuite) {
  const fs::path root = fs::path(QN_SIGV4_VECTORS);
  const Credentials creds{.AccessKeyID = "AKIDEXAMPLE",
                          .SecretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
  int checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".req") continue;
    const fs::path base = entry.path().parent_path() / entry.path().stem();
    SCOPED_TRACE(base.string());
    SignableRequest req = parseReq(slurp(entry.path()));
    // slurp returns an empty string for a file it cannot open, so a missing expectation file shows
    // up as a mismatch below.
    const std::string creq = slurp(base.string() + ".creq");
    // A vector whose request lacks the token that its canonical request signs gives the token
    // through the credentials (it is in the signed request).
    Credentials c = creds;
    bool has_token = false;
    for (const auto& h : req.headers) has_token |= h.name == "X-Amz-Security-Token";
    if (!has_token && creq.find("x-amz-security-token:") != std::string::npos) {
      SignableRequest signed_req = parseReq(slurp(base.string() + ".sreq"));
      for (const auto& h : signed_req.headers) {
        if (h.name == "X-Amz-Security-Token") c.SessionToken = h.value;
      }
      ASSERT_FALSE(c.SessionToken.empty());
    }
    // The time passed is the epoch, so a vector's own X-Amz-Date header has to supply the date
    // that the expected texts contain.
    Signature sig = SignRequest(req, c, "us-east-1", "service", {});
    EXPECT_EQ(sig.canonicalRequest, creq);
    EXPECT_EQ(sig.stringToSign, slurp(base.string() + ".sts"));
    EXPECT_EQ(sig.authorization, slurp(base.string() + ".authz"));
    ++checked;
  }
  // The fixed count makes the test fail when the directory is empty or only partly present, where
  // the loop alone would pass.
  EXPECT_EQ(checked, 31);
}

// SignRequest adds the date and the session token, both signed.
TEST(SigV4Test, SignRequestSignsTheSessionToken) {
  SignableRequest req{.method = "POST", .path = "/", .headers = {{"Host", "127.0.0.1:5000"}}};
  Credentials creds{.AccessKeyID = "AKID", .SecretAccessKey = "secret", .SessionToken = "tok"};
  auto t = std::chrono::system_clock::from_time_t(1440938160);  // 2015-08-30T12:36:00Z
  SignRequest(req, creds, "eu-west-1", "ssm", t);
  // Host, then the date, the token and Authorization, in the order in which SignRequest appends
  // them.
  ASSERT_EQ(req.headers.size(), 4u);
  EXPECT_EQ(req.headers[1].value, "20150830T123600Z");
  EXPECT_EQ(req.headers[2].name, "X-Amz-Security-Token");
  EXPECT_TRUE(req.headers[3].value.starts_with(
      "AWS4-HMAC-SHA256 Credential=AKID/20150830/eu-west-1/ssm/aws4_request, "
      "SignedHeaders=host;x-amz-date;x-amz-security-token, Signature="))
      << req.headers[3].value;
  // The secret key feeds the HMAC only and must not show up in the header that is sent.
  EXPECT_EQ(req.headers[3].value.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace qn::aws
