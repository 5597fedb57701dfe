/*
 * Checks the family table itself and the code that reads it. Some tests walk each row of
 * Families() for rules that a new row could break: its shape, its Prometheus name, and overlap
 * with other rows. Others compare chosen patterns and names with expected results, using Describe
 * to turn a match into one string. Overlaps are covered from two sides: a small table with
 * deliberate ties exercises the index, while MayTie works out from two patterns alone whether a
 * shared name is possible. The last test reads back both listings.
 */
#include "core/telemetry/catalog/catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "core/telemetry/catalog/index.h"
#include "core/telemetry/catalog/pattern.h"

namespace qn::telemetry::catalog {
namespace {

// Gives the pattern followed by " slot=value" for each label, or "-" without a family, so one
// string comparison checks the family, the label names, their order and their values.
std::string Describe(const Match& m) {
  if (m.family == nullptr) return "-";
  std::string out(m.family->pattern);
  for (size_t i = 0; i < m.labelCount && i < kMaxSlots; ++i) {
    out += " " + std::string(m.labels[i].name) + "=" + std::string(m.labels[i].value);
  }
  return out;
}

TEST(CatalogTest, RowsAreWellFormed) {
  std::set<std::string_view> patterns;
  for (const Family& f : Families()) {
    SCOPED_TRACE(std::string(f.pattern));
    Result<std::vector<Component>> comps = ParsePattern(f.pattern);
    // Stops the test here on a bad pattern, because the components are read right below.
    ASSERT_TRUE(comps.ok()) << comps.error().message();
    size_t slots = 0;
    std::set<std::string_view> names;
    for (const Component& c : *comps) {
      if (c.kind == Component::kFixed) continue;
      ++slots;
      // Slot names become Prometheus label names, and a series cannot carry the same label twice.
      EXPECT_TRUE(names.insert(c.slot).second) << "slot named twice";
    }
    // Match holds its labels in an array of kMaxSlots, so a pattern with more slots would not fit.
    EXPECT_LE(slots, kMaxSlots);
    EXPECT_TRUE(patterns.insert(f.pattern).second) << "pattern listed twice";
    EXPECT_NE(std::string_view("gdct").find(static_cast<char>(f.type)), std::string_view::npos);
    if (f.type == 't') {
      // The unit drives the conversion to seconds, so a 't' row with another unit would get the
      // wrong scale.
      EXPECT_EQ(f.unit, "ns");
    }
    if (f.promAs != 0) {
      // The two overrides that make sense: a level sent as a counter is shown as a gauge, and a
      // 'c' value that is already a running total is treated as 'd', which also turns accumulate
      // off.
      EXPECT_TRUE((f.type == 'd' && f.promAs == 'g') || (f.type == 'c' && f.promAs == 'd'));
    }
    EXPECT_FALSE(f.help.empty());
    EXPECT_FALSE(f.help.ends_with('.'));
    // ListText prints one line per family, so a line break in the help would split a row.
    EXPECT_EQ(f.help.find('\n'), std::string_view::npos);
    EXPECT_FALSE(f.collector.empty());
  }
}

TEST(CatalogTest, PatternsParse) {
  struct Case {
    std::string_view pattern;
    std::string want;  // components as kind:text:slot, or the error
  };
  // Each component is written as kind (f fixed, s slot, r rest), fixed text and slot name.
  // "p{port}" is a single component with both parts, "s:p:port", while a plain slot has no text,
  // as in "s::device". For a bad pattern the exact error message is expected.
  const std::vector<Case> cases = {
      {"os.disk.{device}.read_sectors", "f:os: f:disk: s::device f:read_sectors:"},
      {"os.net.socket.port.p{port}", "f:os: f:net: f:socket: f:port: s:p:port"},
      {"gcp.apis.{path*}", "f:gcp: f:apis: r::path"},
      {"gcp.apis.{path*}.time_us", "f:gcp: f:apis: r::path f:time_us:"},
      {"", "empty pattern"},
      {"os..x", "empty component"},
      {"os.{a}x", "text after a slot"},
      {"os.{A}", "bad slot name"},
      {"os.{}", "bad slot name"},
      {"a.{x*}.{y}", "a slot after the rest slot"},
      {"a.p{x*}", "a rest slot after fixed text"},
      {"a.{x*}.{y*}", "two rest slots"},
      {"a.b*", "brace or '*' outside a slot"},
  };
  for (const Case& c : cases) {
    Result<std::vector<Component>> got = ParsePattern(c.pattern);
    std::string text;
    if (!got.ok()) {
      text = got.error().message();
    } else {
      for (const Component& comp : *got) {
        if (!text.empty()) text += ' ';
        text += comp.kind == Component::kFixed ? "f:" : comp.kind == Component::kSlot ? "s:" : "r:";
        text += std::string(comp.text) + ":" + std::string(comp.slot);
      }
    }
    EXPECT_EQ(text, c.want) << c.pattern;
  }
}

// Names as the collectors send them, with the family and labels each must resolve to.
TEST(CatalogTest, LookupResolvesSentNames) {
  // The second string is what Describe returns. A slot may be empty, as in "os.ps..count", but the
  // number of components must fit: "os.cpu" is too short and "os.cpu.user_us.x" too long, so
  // neither belongs to a family.
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"os.cpu.user_us", "os.cpu.user_us"},
      {"os.cpu.cores.count", "os.cpu.cores.count"},
      {"os.disk.vda.read_sectors", "os.disk.{device}.read_sectors device=vda"},
      {"os.disk.read_sectors", "os.disk.read_sectors"},
      {"os.disk.dev_vda1.percent_free", "os.disk.{device}.percent_free device=dev_vda1"},
      {"os.disk._.bytes_used", "os.disk.{device}.bytes_used device=_"},
      {"os.net.eth0.rx_bytes", "os.net.{interface}.rx_bytes interface=eth0"},
      {"os.net.eth0.up", "os.net.{interface}.up interface=eth0"},
      // Fixed families win over the interface slot; an interface of such a name still counts.
      {"os.net.sockstat.sockets_used", "os.net.sockstat.sockets_used"},
      {"os.net.sockstat.rx_bytes", "os.net.{interface}.rx_bytes interface=sockstat"},
      {"os.net.softnet.dropped", "os.net.softnet.dropped"},
      {"os.net.softnet.up", "os.net.{interface}.up interface=softnet"},
      {"os.net.sockstat.tcp.inuse", "os.net.sockstat.tcp.inuse"},
      {"os.net.socket.state.listen", "os.net.socket.state.{state} state=listen"},
      {"os.net.socket.port.p5432", "os.net.socket.port.p{port} port=5432"},
      {"os.ps.postgres.user_us", "os.ps.{program}.user_us program=postgres"},
      {"os.ps..count", "os.ps.{program}.count program="},
      {"os.ps.states.count", "os.ps.{program}.count program=states"},
      {"os.ps.states.S.cnt", "os.ps.states.{state}.cnt state=S"},
      {"os.pressure.io.full_us", "os.pressure.{resource}.full_us resource=io"},
      {"os.md.md0.degraded", "os.md.{array}.degraded array=md0"},
      {"agents.all.api.total.bytes_sent", "agents.all.api.total.bytes_sent"},
      {"agents.qn_os_metrics.api.total.bytes_sent",
       "agents.{agent}.api.total.bytes_sent agent=qn_os_metrics"},
      {"agents.qn_os_metrics.api.hosts.bytes_sent",
       "agents.{agent}.api.{endpoint}.bytes_sent agent=qn_os_metrics endpoint=hosts"},
      {"agents.qn_os_metrics.getcpusstatus.dropped_ticks",
       "agents.{agent}.{subscriber}.dropped_ticks agent=qn_os_metrics subscriber=getcpusstatus"},
      {"agents.qn_os_metrics.dropped_ticks", "agents.{agent}.dropped_ticks agent=qn_os_metrics"},
      {"agents.qn_pgsql_metrics.host_ids.42.bytes_resident_mem",
       "agents.{agent}.host_ids.{agent_host_id}.bytes_resident_mem agent=qn_pgsql_metrics "
       "agent_host_id=42"},
      {"aws.aws_ec2.cpu_credit_balance.sum",
       "aws.aws_ec2.cpu_credit_balance.{statistic} statistic=sum"},
      {"gcp.apis.compute.instance.uptime.time_us",
       "gcp.apis.{path*}.time_us path=compute.instance.uptime"},
      {"gcp.apis.compute.instance.network.received_bytes_count",
       "gcp.apis.{path*} path=compute.instance.network.received_bytes_count"},
      {"gcp.apis.x.bytes", "gcp.apis.{path*}.bytes path=x"},
      // The rest slot takes a component at least: a lone tail is a path of its own.
      {"gcp.apis.time_us", "gcp.apis.{path*} path=time_us"},
      // Not sent by anything.
      {"", "-"},
      {"os", "-"},
      {"os.cpu", "-"},
      {"os.cpu.user_us.x", "-"},
      {"os.disk.vda.read_sectors.x", "-"},
      {"gcp.apis", "-"},
      {"nothing.at.all", "-"},
  };
  for (const auto& [name, want] : cases) {
    // A fresh Match for each name: for an unknown name Describe gives "-" only while family is
    // still null.
    Match m;
    const bool ok = Lookup(name, m);
    EXPECT_EQ(ok, want != "-") << name;
    EXPECT_EQ(Describe(m), want) << name;
    // Exactly one, not at least one: a second family that ties would go unnoticed in Lookup, which
    // reports a single match.
    EXPECT_EQ(CountMatches(name), want == "-" ? 0u : 1u) << name;
  }
}

TEST(CatalogTest, TiesCountEveryFamilyThatMatches) {
  // A table with overlaps on purpose, which the real one must not have: equal slots under
  // different names, rest slots with equal tails, and one pattern listed twice.
  static constexpr Family kTable[] = {
      {"a.{x}.b", 'g', "", "x", "t"},   {"a.{y}.b", 'g', "", "y", "t"},
      {"a.k.b", 'g', "", "k", "t"},     {"a.{x}.{z}", 'g', "", "xz", "t"},
      {"p.q{n}", 'g', "", "q", "t"},    {"p.qq{n}", 'g', "", "qq", "t"},
      {"p.{n}", 'g', "", "n", "t"},     {"r.{s*}", 'g', "", "s", "t"},
      {"r.{s*}.e", 'g', "", "se", "t"}, {"r.{t*}.e", 'g', "", "te", "t"},
      {"d.x", 'g', "", "d1", "t"},      {"d.x", 'g', "", "d2", "t"},
  };
  const Index ix(kTable);
  const std::vector<std::pair<std::string_view, size_t>> cases = {
      {"a.m.b", 2},  // two plain slots followed by the same text: a real overlap
      {"a.k.b", 1},  // the fixed family covers it: no slot takes it
      {"a.m.c", 1},  // only a.{x}.{z}
      {"a.k.c", 1},  // a.k.* does not match, so the slot takes "k"
      {"p.qqq", 1},  // the longest fixed text before a slot wins
      {"p.q1", 1},  {"p.z", 1}, {"r.a.b", 1}, {"r.a.e", 2}, {"r.e", 1}, {"d.x", 2}, {"a.b", 0},
  };
  // "a.m.b" counts 2 although three patterns fit it, because a.{x}.{z} loses to a.{x}.b at the
  // last component. "r.a.e" counts 2 for the two patterns ending in ".e", which beat the bare rest
  // slot. In "r.e" nothing would be left for a rest slot before the tail, so only r.{s*} takes it.
  for (const auto& [name, want] : cases) EXPECT_EQ(ix.CountMatches(name), want) << name;
  Match m;
  ASSERT_TRUE(ix.Lookup("p.qqq", m));
  // All three slot patterns under "p" fit: p.qq{n} leaves "q", p.q{n} leaves "qq" and p.{n} leaves
  // "qqq". The longest fixed text decides.
  EXPECT_EQ(Describe(m), "p.qq{n} n=q");
  ASSERT_TRUE(ix.Lookup("a.k.c", m));
  // The fixed "k" is tried first, but only "b" follows it in the table, so the search has to come
  // back and let the slot take "k".
  EXPECT_EQ(Describe(m), "a.{x}.{z} x=k z=c");
  ASSERT_TRUE(ix.Lookup("r.a.b.e", m));
  // Both ".e" patterns tie here, and the one listed first is returned. The rest slot takes "a.b",
  // dots included.
  EXPECT_EQ(Describe(m), "r.{s*}.e s=a.b");
}

// Whether some name could belong to both patterns (a tie under the matching rule): the first
// component in which the patterns differ decides, unless both are slots of the same rank there.
int Rank(const Component& c) {
  // Higher ranks win. Fixed text lies above all slots, and a slot gains one for each character of
  // fixed text before it: "qq{n}" has 1002, "q{n}" 1001 and "{n}" 1000. A rest slot comes last
  // with 0.
  switch (c.kind) {
    case Component::kFixed:
      return 1 << 20;
    case Component::kSlot:
      return 1000 + static_cast<int>(c.text.size());
    case Component::kRest:
      return 0;
  }
  return 0;
}
bool Same(const Component& a, const Component& b) {
  // Slot names count too. {x} and {y} accept the same texts but are different components, so
  // MayTie stops at them and goes on to compare their ranks.
  return a.kind == b.kind && a.text == b.text && a.slot == b.slot;
}
// Both components can match one text.
bool Compatible(const Component& a, const Component& b) {
  if (a.kind == Component::kFixed && b.kind == Component::kFixed) return a.text == b.text;
  // A fixed text fits a slot when it begins with the slot's own text; what remains, even nothing,
  // is the slot's value.
  if (a.kind == Component::kFixed) return a.text.starts_with(b.text);
  if (b.kind == Component::kFixed) return b.text.starts_with(a.text);
  // Two slots share a text when one prefix begins with the other: "p{a}" and "pq{b}" both accept
  // "pq", while "p{a}" and "q{b}" have no text in common.
  return a.text.starts_with(b.text) || b.text.starts_with(a.text);
}
bool MayTie(const std::vector<Component>& a, const std::vector<Component>& b) {
  // Skips the components both patterns share, since the first difference decides. The skip stops
  // at a rest slot even when it is the same in both, because what follows one is matched from the
  // end of the name and has to be compared as a tail.
  size_t i = 0;
  while (i < a.size() && i < b.size() && Same(a[i], b[i]) && a[i].kind != Component::kRest) ++i;
  if (i == a.size() && i == b.size()) return true;  // the same pattern
  // One pattern is the start of the other and no rest slot was passed, so they match names of
  // different lengths, as "a.{x}" and "a.{x}.b" do.
  if (i == a.size() || i == b.size()) return false;
  const bool restA = a[i].kind == Component::kRest, restB = b[i].kind == Component::kRest;
  if (restA || restB) {
    if (!(restA && restB)) return false;  // a rest slot loses to anything else
    const size_t tailA = a.size() - i - 1, tailB = b.size() - i - 1;
    // With unequal tails the longer one wins, so "r.{s*}" and "r.{s*}.e" do not tie.
    if (tailA != tailB) return false;
    for (size_t j = 1; j <= tailA; ++j) {
      // Comparing the text is enough: the parser refuses a slot after a rest slot, so the tail
      // holds fixed components only.
      if (a[i + j].text != b[i + j].text) return false;
    }
    return true;
  }
  // Different ranks settle the matter at this component: "p.q{n}" with 1001 beats "p.{n}" with
  // 1000.
  if (Rank(a[i]) != Rank(b[i])) return false;
  if (a.size() != b.size()) return false;
  // Starts at i, not after it: two different fixed texts have the same rank and are told apart
  // only by Compatible.
  for (size_t j = i; j < a.size(); ++j) {
    // A rest slot further on is taken as a possible tie without a look at what follows it, so the
    // answer leans towards reporting an overlap.
    if (a[j].kind == Component::kRest || b[j].kind == Component::kRest) return true;
    if (!Compatible(a[j], b[j])) return false;
  }
  return true;
}

TEST(CatalogTest, NoTwoFamiliesMatchOneName) {
  std::span<const Family> all = Families();
  std::vector<std::vector<Component>> parsed;
  for (const Family& f : all) parsed.push_back(*ParsePattern(f.pattern));
  for (size_t i = 0; i < all.size(); ++i) {
    // Starting at i + 1 takes each pair once and never compares a row with itself.
    for (size_t j = i + 1; j < all.size(); ++j) {
      EXPECT_FALSE(MayTie(parsed[i], parsed[j]))
          << all[i].pattern << " and " << all[j].pattern << " can match the same name";
    }
  }
  // The check itself finds the overlaps the index counts twice.
  auto tie = [](std::string_view a, std::string_view b) {
    return MayTie(*ParsePattern(a), *ParsePattern(b));
  };
  EXPECT_TRUE(tie("a.{x}.b", "a.{y}.b"));
  // They differ first at {x} and {z}, which have equal rank, and then {y} accepts "b": the name
  // "a.m.b" fits both patterns.
  EXPECT_TRUE(tie("a.{x}.{y}", "a.{z}.b"));
  EXPECT_TRUE(tie("r.{s*}.e", "r.{t*}.e"));
  EXPECT_TRUE(tie("d.x", "d.x"));
  EXPECT_FALSE(tie("a.k.b", "a.{x}.b"));
  // {x} is the same in both, so the last component decides, and "b" and "c" share no text.
  EXPECT_FALSE(tie("a.{x}.b", "a.{x}.c"));
  EXPECT_FALSE(tie("p.q{n}", "p.{n}"));
  EXPECT_FALSE(tie("r.{s*}", "r.{s*}.e"));
}

TEST(CatalogTest, PrometheusNames) {
  struct Case {
    std::string_view pattern;
    std::string name;
    PromType type;
    double scale;
    bool accumulate;
  };
  // Several rows need a stem of their own. "os.mem.bytes_total" is a gauge and may not end in
  // "_total", so it becomes "bytes_capacity". The two dropped_ticks rows have the same stem once
  // their slots are dropped; one is a counter and the other a gauge, so "_total" alone keeps their
  // names apart.
  const std::vector<Case> cases = {
      {"os.disk.{device}.read_sectors", "qn_os_disk_read_sectors_total", PromType::kCounter, 1,
       false},
      {"os.disk.read_sectors", "qn_os_disk_all_read_sectors_total", PromType::kCounter, 1, false},
      {"os.disk.{device}.read_us", "qn_os_disk_read_seconds_total", PromType::kCounter, 1e-6,
       false},
      {"os.disk.read_us", "qn_os_disk_all_read_seconds_total", PromType::kCounter, 1e-6, false},
      {"os.net.rx_bytes", "qn_os_net_all_rx_bytes_total", PromType::kCounter, 1, false},
      {"os.cpu.user_us", "qn_os_cpu_user_seconds_total", PromType::kCounter, 1e-6, false},
      {"os.cpu.util_pml", "qn_os_cpu_util_pml", PromType::kGauge, 1, false},
      {"os.cpu.cores.count", "qn_os_cpu_cores", PromType::kGauge, 1, false},
      {"os.mem.bytes_free", "qn_os_mem_bytes_free", PromType::kGauge, 1, false},
      {"os.mem.bytes_total", "qn_os_mem_bytes_capacity", PromType::kGauge, 1, false},
      {"os.net.socket.port.p{port}", "qn_os_net_socket_port", PromType::kGauge, 1, false},
      {"os.ps.{program}.user_us", "qn_os_ps_user_seconds", PromType::kGauge, 1e-6, false},
      {"os.ps.{program}.count", "qn_os_ps_processes", PromType::kGauge, 1, false},
      {"os.disk.{device}.reclaim_tput", "qn_os_disk_reclaim_tput", PromType::kGauge, 1, false},
      {"os.disk.{device}.quenlo_faults", "qn_os_disk_quenlo_faults_total", PromType::kCounter, 1,
       true},
      {"agents.{agent}.metrics_sent.count", "qn_agents_metrics_sent_total", PromType::kCounter, 1,
       true},
      {"agents.{agent}.dropped_ticks", "qn_agents_dropped_ticks_total", PromType::kCounter, 1,
       false},
      {"agents.{agent}.{subscriber}.dropped_ticks", "qn_agents_dropped_ticks", PromType::kGauge, 1,
       false},
      {"os.time.offset_us", "qn_os_time_offset_seconds", PromType::kGauge, 1e-6, false},
      {"os.pressure.{resource}.some_us", "qn_os_pressure_some_seconds_total", PromType::kCounter,
       1e-6, false},
      {"gcp.apis.{path*}.time_us", "qn_gcp_apis_time_seconds", PromType::kGauge, 1e-6, false},
      {"gcp.apis.{path*}", "qn_gcp_apis", PromType::kGauge, 1, false},
  };
  // Holds pointers to the rows themselves, because Prometheus refuses a copy.
  std::map<std::string_view, const Family*> byPattern;
  for (const Family& f : Families()) byPattern[f.pattern] = &f;
  for (const Case& c : cases) {
    // Must end the test when the pattern is missing: operator[] below would insert a null pointer,
    // which would then be dereferenced.
    ASSERT_TRUE(byPattern.contains(c.pattern)) << c.pattern;
    const PromFamily& p = Prometheus(*byPattern[c.pattern]);
    EXPECT_EQ(p.name, c.name) << c.pattern;
    EXPECT_EQ(p.type, c.type) << c.pattern;
    EXPECT_DOUBLE_EQ(p.scale, c.scale) << c.pattern;
    EXPECT_EQ(p.accumulate, c.accumulate) << c.pattern;
  }
  // A duration in nanoseconds, and the stem of a row that names its own.
  EXPECT_EQ(PrometheusName({"x.wait_ns", 't', "ns", "h", "c"}).name, "qn_x_wait_seconds");
  EXPECT_DOUBLE_EQ(PrometheusName({"x.wait_ns", 't', "ns", "h", "c"}).scale, 1e-9);
  // The slot is dropped, '-' turns into '_', and type 'd' adds "_total".
  EXPECT_EQ(PrometheusName({"x.y-z.{a}", 'd', "", "h", "c"}).name, "qn_x_y_z_total");
  // The row's own stem replaces "x_n_count", but the counter suffix is still added to it.
  EXPECT_EQ(PrometheusName({"x.n.count", 'c', "", "h", "c", "x_things"}).name, "qn_x_things_total");
  // Has the pattern of a real row but lies outside the table, so its address gives no position
  // there.
  const Family stranger{"os.cpu.user_us", 'd', "us", "h", "c"};
  EXPECT_THROW(Prometheus(stranger), FatalError);
}

// What Prometheus's own linter (promtool check metrics) asks of names, over the whole table,
// and names of their own for every family.
TEST(CatalogTest, PrometheusNamesFollowTheNamingRules) {
  // Short unit names, which the naming rules want written out, as in "_seconds" for "_us".
  static const std::vector<std::string> kAbbreviations = {"s",  "ms", "us", "ns", "sec", "b", "kb",
                                                          "mb", "gb", "tb", "pb", "m",   "h", "d"};
  // Labels with a meaning elsewhere: Prometheus attaches job and instance to what it scrapes, and
  // le and quantile belong to histogram buckets and summaries.
  static const std::set<std::string_view> kReservedLabels = {"host_id", "job", "instance", "le",
                                                             "quantile"};
  std::map<std::string_view, std::string_view> seen;
  for (const Family& f : Families()) {
    const PromFamily& p = Prometheus(f);
    const std::string n(p.name);
    SCOPED_TRACE(std::string(f.pattern) + " -> " + n);
    // emplace keeps the first entry on a clash, so `it` then names the earlier pattern with the
    // same Prometheus name.
    auto [it, fresh] = seen.emplace(p.name, f.pattern);
    EXPECT_TRUE(fresh) << "same name as " << it->second;
    ASSERT_FALSE(n.empty());
    EXPECT_TRUE(n.starts_with("qn_"));
    for (char c : n) {
      // Stricter than sanitize, which lets capital letters through: a pattern or stem containing
      // one fails here.
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << n;
    }
    // Two underscores in a row would come from a component that begins or ends with one, or from
    // two neighbouring bytes that were replaced.
    EXPECT_EQ(n.find("__"), std::string::npos);
    if (p.type == PromType::kCounter) {
      EXPECT_TRUE(n.ends_with("_total"));
    } else {
      EXPECT_FALSE(n.ends_with("_total"));
    }
    // Prometheus uses these endings for the series of histograms and summaries.
    for (std::string_view s : {"_count", "_sum", "_bucket"}) EXPECT_FALSE(n.ends_with(s));
    for (std::string_view t : {"counter", "gauge", "histogram", "summary"}) {
      EXPECT_EQ(n.find("_" + std::string(t) + "_"), std::string::npos);
      EXPECT_FALSE(n.ends_with("_" + std::string(t)));
    }
    for (const std::string& a : kAbbreviations) {
      // The underscores on both sides limit this to whole words: "_s_" is not found in
      // "qn_os_disk". The check below covers a word at the end, and none can stand first because
      // names begin with "qn_".
      EXPECT_EQ(n.find("_" + a + "_"), std::string::npos) << a;
      EXPECT_FALSE(n.ends_with("_" + a)) << a;
    }
    EXPECT_GT(p.scale, 0);
    const Result<std::vector<Component>> comps = ParsePattern(f.pattern);
    for (const Component& c : *comps) {
      if (c.kind == Component::kFixed) continue;
      EXPECT_FALSE(kReservedLabels.contains(c.slot)) << c.slot;
      // Label names that begin with two underscores are reserved for Prometheus's internal use.
      EXPECT_FALSE(c.slot.starts_with("__")) << c.slot;
    }
  }
}

TEST(CatalogTest, ListsTheWholeTable) {
  const std::string text = ListText("qn-os-metrics");
  EXPECT_TRUE(text.starts_with("qn-os-metrics sends these metric families"));
  EXPECT_TRUE(text.ends_with("\n"));
  size_t lines = 0;
  // Adds 1 for each line end, since the comparison converts to 0 or 1.
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, Families().size() + 3);  // the heading, a blank line, the column names
  // The two leading spaces and the one after the pattern pin the whole first column, so a longer
  // pattern that contains this text does not count.
  EXPECT_NE(text.find("  os.disk.{device}.read_sectors "), std::string::npos);
  EXPECT_NE(text.find(" qn_os_disk_read_sectors_total{device} counter "), std::string::npos);

  const std::string json = ListJSON("qn-os-metrics", "1.2.3");
  ASSERT_TRUE(json.ends_with("}\n"));
  nlohmann::json doc = nlohmann::json::parse(json);
  EXPECT_EQ(doc["name"], "qn-os-metrics");
  EXPECT_EQ(doc["version"], "1.2.3");
  // Must hold before the first element is read below.
  ASSERT_EQ(doc["metrics"].size(), Families().size());
  const nlohmann::json& first = doc["metrics"][0];
  EXPECT_EQ(first["pattern"], std::string(Families()[0].pattern));
  EXPECT_EQ(first["type"], std::string(1, static_cast<char>(Families()[0].type)));
  for (const nlohmann::json& m : doc["metrics"]) {
    if (m["pattern"] != "agents.{agent}.host_ids.{agent_host_id}.bytes_read") continue;
    // A family with two slots: the labels have to come in the order of the pattern.
    EXPECT_EQ(m["prometheus"]["labels"], nlohmann::json::array({"agent", "agent_host_id"}));
    EXPECT_EQ(m["prometheus"]["type"], "gauge");
  }
}

}  // namespace
}  // namespace qn::telemetry::catalog
