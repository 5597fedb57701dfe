#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "base/file.h"

namespace qn::crypto {
namespace {

TEST(Crypto, DigestsMatchPublishedVectors) {
  EXPECT_EQ(Hex(Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Hex(Md5("The quick brown fox jumps over the lazy dog")),
            "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test cases 2 and 6 (a key longer than the block size).
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(HmacSha256(std::string(131, '\xaa'),
                           "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Crypto, Base64Forms) {
  struct Case {
    std::string in, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64(c.in), c.std) << c.in;
    EXPECT_EQ(Base64Url(c.in), c.url) << c.in;
  }
}

TEST(Crypto, RsaSha256SignatureMatchesOpenssl) {
  // expected_sig.hex is `openssl dgst -sha256 -sign` over "header.payload"; PKCS#1 v1.5 is
  // deterministic, so both key encodings must give exactly those bytes.
  auto expected = ReadFile(QN_CRYPTO_TESTDATA "/expected_sig.hex");
  ASSERT_TRUE(expected.ok());
  for (const char* name : {"/test_key_pkcs1.pem", "/test_key_pkcs8.pem"}) {
    auto key = ReadFile(std::string(QN_CRYPTO_TESTDATA) + name);
    ASSERT_TRUE(key.ok()) << name;
    auto sig = RsaSha256Sign(*key, "header.payload");
    ASSERT_TRUE(sig.ok()) << name << ": " << sig.error().message();
    EXPECT_EQ(Hex({reinterpret_cast<const uint8_t*>(sig->data()), sig->size()}), *expected) << name;
  }
}

TEST(Crypto, BadKeysAreErrorsThatDoNotQuoteTheKey) {
  for (std::string key : {std::string(""),
                          std::string("-----BEGIN PRIVATE KEY-----\nsecretbits\n"
                                      "-----END PRIVATE KEY-----\n"),
                          std::string("not a key at all secretbits")}) {
    auto sig = RsaSha256Sign(key, "x");
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(sig.error().message().find("secretbits"), std::string::npos);
  }
}

}  // namespace
}  // namespace qn::crypto
