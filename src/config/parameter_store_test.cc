/*
 * Drives ReadParameterStore against an in-memory store that answers by path and token and records
 * the requests, so the tests check the walk over the pages as well as the merged values. One test
 * covers key derivation, skipped entries, precedence and the ways a path ends; the other covers a
 * service error and a missing answer.
 */
#include "config/parameter_store.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qn::config {
namespace {

// An in-memory parameter store: pages per (path, token); records every request.
class MemoryStore : public ParameterStoreClient {
 public:
  std::map<std::pair<std::string, std::string>, Result<std::optional<ParameterPage>>> pages;
  std::vector<std::pair<std::string, std::string>> requests;

  Result<std::optional<ParameterPage>> GetParametersByPath(const std::string& path,
                                                           const std::string& token) override {
    requests.emplace_back(path, token);
    auto it = pages.find({path, token});
    // An unlisted path and token gives an empty page with no next token, so the walk of that path
    // ends there without an error.
    if (it == pages.end()) return std::optional<ParameterPage>(ParameterPage{});
    return it->second;
  }
};

std::optional<Parameter> P(std::string name, std::string value) {
  return Parameter{std::move(name), std::move(value)};
}

ParameterPage Page(std::vector<std::optional<Parameter>> params,
                   std::optional<std::string> next = std::nullopt) {
  return ParameterPage{std::move(params), std::move(next)};
}

TEST(ParameterStoreTest, PathsKeysPagesAndFirstWins) {
  MemoryStore store;
  // Two of these five entries survive, log-level and host-id; the others lack a key, the parameter
  // itself or a value.
  store.pages.emplace(
      std::pair{"/a/", ""},
      Page({P("/a/", "skipped: not longer than the path"), P("/a/log-level", "6"), std::nullopt,
            Parameter{std::string("/a/no-value"), std::nullopt}, P("/a/host-id", "1")},
           "t1"));
  store.pages.emplace(std::pair{"/a/", "t1"},
                      Page({P("/a/log-level", "7"), P("/a/log-dir", "/x")}, "t2"));
  // The same token again ends the path.
  store.pages.emplace(std::pair{"/a/", "t2"}, Page({P("/a/proxy-uri", "p")}, "t2"));
  // host-id "2" loses to the "1" read under /a/, and the empty token ends the path as an absent
  // one would.
  store.pages.emplace(std::pair{"/b/", ""}, Page({P("/b/host-id", "2"), P("/b/api-uri", "u")}, ""));

  ParameterStoreValues got = ReadParameterStore(store, "/a,/b/");
  ASSERT_TRUE(got.error.ok()) << got.error.message();
  EXPECT_EQ(got.values, (std::map<std::string, std::string>{{"log-level", "6"},
                                                            {"host-id", "1"},
                                                            {"log-dir", "/x"},
                                                            {"proxy-uri", "p"},
                                                            {"api-uri", "u"}}));
  using R = std::pair<std::string, std::string>;
  EXPECT_EQ(store.requests,
            (std::vector<R>{{"/a/", ""}, {"/a/", "t1"}, {"/a/", "t2"}, {"/b/", ""}}));
}

TEST(ParameterStoreTest, ErrorsKeepWhatCameBefore) {
  MemoryStore store;
  store.pages.emplace(std::pair{"/a/", ""}, Page({P("/a/log-level", "6")}));
  store.pages.emplace(std::pair{"/b/", ""}, Error("AccessDeniedException: no"));
  // The failure at /b ends the whole read, so /c is not requested and the request count stays at
  // two.
  ParameterStoreValues got = ReadParameterStore(store, "/a,/b,/c");
  EXPECT_EQ(got.error.message(), "AccessDeniedException: no");
  EXPECT_EQ(got.values, (std::map<std::string, std::string>{{"log-level", "6"}}));
  EXPECT_EQ(store.requests.size(), 2u);

  MemoryStore silent;
  // The Result is ok but holds no page, which differs both from an Error and from a page without
  // parameters.
  silent.pages.emplace(std::pair{"/a/", ""}, std::optional<ParameterPage>());
  EXPECT_EQ(ReadParameterStore(silent, "/a").error.message(), "unexpected EOF");
}

}  // namespace
}  // namespace qn::config
