/*
 * Builds the AWS Signature Version 4 of a request. Sign reduces the request to one canonical text,
 * hashes it into the string to sign, and signs that with a key derived from the secret, day,
 * region and service. The helpers in the anonymous namespace make different spellings of the same
 * path, query or header give the same text. SignRequest is the mutating entry: it first adds the
 * headers that have to be signed, then calls Sign, then appends the result, and that order
 * matters.
 */
#include "cloud/aws/sigv4.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "crypto/crypto.h"

namespace qn::aws {
namespace {

// Explicit ranges keep the answer independent of the locale; bytes from 0x80 up fail every test
// and so get encoded.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" without two hex digits after it stays as it is, so "%zz" later encodes to "%25zz". "+" is
// not turned into a blank.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Removes "." and ".." segments and empty segments; keeps a trailing "/".
std::string normalizePath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segs;
  size_t i = 0;
  // The bound is inclusive so that a path ending in "/" gets one last empty segment, which is
  // dropped; i then passes the size and the loop ends.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // ".." at the root has nothing to remove and is ignored: "/../a" gives "/a".
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view s : segs) {
    out += '/';
    out += s;
  }
  std::string_view last = path.substr(path.rfind('/') + 1);
  // A final "." or ".." names a directory, so it leaves a slash too: "/a/b/.." gives "/a/", and
  // "/a/.." gives "/".
  bool trailing = path.back() == '/' || last == "." || last == "..";
  if (out.empty() || trailing) out += '/';
  return out;
}

// Decoding before encoding makes escaped and plain input agree. For example, "b=2&a=%7e&a" becomes
// "a=&a=~&b=2": a name without "=" gets an empty value, and equal names are ordered by value.
std::string canonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t i = 0;
  while (i < query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view pair = query.substr(i, j - i);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string_view k = pair.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      params.emplace_back(UriEncode(percentDecode(k), false), UriEncode(percentDecode(v), false));
    }
    i = j + 1;
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Trims and collapses runs of blanks (and tabs) into one blank.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // The pending blank is written only once another character follows, which drops blanks at both
    // ends.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string hexSha256(std::string_view data) { return crypto::Hex(crypto::Sha256(data)); }

}  // namespace

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: a negative char would make c >> 4 a negative index into kHex.
  for (unsigned char c : s) {
    if (isUnreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Signature Sign(const SignableRequest& req, const Credentials& creds, std::string_view region,
               std::string_view service, std::chrono::system_clock::time_point now) {
  Signature sig;
  // Canonical headers: lower-case names in order, values of repeated names joined by ",".
  std::map<std::string, std::string> headers;
  for (const SignHeader& h : req.headers) {
    std::string name = lower(h.name);
    std::string value = canonicalValue(h.value);
    // Names differing only in case share one entry, with values joined in request order.
    auto [it, fresh] = headers.try_emplace(name, value);
    if (!fresh) {
      it->second += ',';
      it->second += value;
    }
  }
  auto date = headers.find("x-amz-date");
  // A date header in the request wins over `now`, so the signed time equals the one sent.
  sig.amzDate = date != headers.end() ? date->second : AmzDate(now);

  std::string canonical_headers, signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ':' + value + '\n';
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  // canonical_headers already ends in a newline, so the format yields the blank line that must
  // stand between the header block and the list of signed names.
  sig.canonicalRequest = fmt::format(
      "{}\n{}\n{}\n{}\n{}\n{}", req.method, UriEncode(normalizePath(req.path), true),
      canonicalQuery(req.query), canonical_headers, signed_headers, hexSha256(req.body));

  const std::string day = sig.amzDate.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", day, region, service);
  sig.stringToSign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", sig.amzDate, scope,
                                 hexSha256(sig.canonicalRequest));

  // Each HMAC is the key of the next, which binds the signing key to this day, region and service.
  auto k_date = crypto::HmacSha256("AWS4" + creds.SecretAccessKey, day);
  auto k_region = crypto::HmacSha256(crypto::AsText(k_date), region);
  auto k_service = crypto::HmacSha256(crypto::AsText(k_region), service);
  auto k_signing = crypto::HmacSha256(crypto::AsText(k_service), "aws4_request");
  std::string signature =
      crypto::Hex(crypto::HmacSha256(crypto::AsText(k_signing), sig.stringToSign));
  sig.authorization =
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                  creds.AccessKeyID, scope, signed_headers, signature);
  return sig;
}

Signature SignRequest(SignableRequest& req, const Credentials& creds, std::string_view region,
                      std::string_view service, std::chrono::system_clock::time_point now) {
  auto has = [&](std::string_view name) {
    for (const SignHeader& h : req.headers) {
      if (lower(h.name) == name) return true;
    }
    return false;
  };
  if (!has("x-amz-date")) req.headers.push_back({"X-Amz-Date", AmzDate(now)});
  if (!creds.SessionToken.empty() && !has("x-amz-security-token")) {
    req.headers.push_back({"X-Amz-Security-Token", creds.SessionToken});
  }
  // Headers added after this call would not be covered by the signature; Authorization cannot be,
  // as it carries the signature.
  Signature sig = Sign(req, creds, region, service, now);
  req.headers.push_back({"Authorization", sig.authorization});
  return sig;
}

}  // namespace qn::aws
