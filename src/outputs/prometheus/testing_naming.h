// A small catalogue of its own for the exposition's tests: the same shapes as the agent's
// (slots as whole name components), so that rendering is tested apart from the agent's table.
#pragma once

#include <string_view>
#include <vector>

#include "outputs/prometheus/exposition.h"

namespace qn::outputs::prometheus::testing {

// Keeps a family beside its Prometheus form. TestProm finds the entry by the address of `family`,
// so callers must pass references into this table and not copies.
struct TestFamily {
  catalog::Family family;
  catalog::PromFamily prom;
};

// Built on the first call and constant from then on, so the family pointers that TestLookup puts
// in a Match stay valid.
inline const std::vector<TestFamily>& TestFamilies() {
  static const std::vector<TestFamily> f = {
      {{"os.disk.{device}.read_sectors", 'd', "sectors", "Sectors read from the \\device", "disk"},
       {"qn_os_disk_read_sectors_total", catalog::PromType::kCounter, 1}},
      {{"os.mem.bytes_used", 'g', "bytes", "Memory in use\nby everything", "mem"},
       {"qn_os_mem_bytes_used", catalog::PromType::kGauge, 1}},
      {{"os.ps.{program}.user_us", 'd', "us", "User time of a program", "ps"},
       {"qn_os_ps_user_seconds_total", catalog::PromType::kCounter, 1e-6}},
      {{"agents.{agent}.host_ids.{host_id}.count", 'c', "count", "Hosts seen", "agents"},
       {"qn_agents_host_ids_count", catalog::PromType::kGauge, 1}},
      {{"cloud.minute.{name}", 'g', "count", "A value sent once a minute", "cloud"},
       {"qn_cloud_minute", catalog::PromType::kGauge, 1}},
      {{"os.events.{kind}.count", 'c', "count", "Events of one interval", "events"},
       {"qn_os_events_total", catalog::PromType::kCounter, 1, true}},
  };
  return f;
}

// Matches dotted names component by component; "{x}" takes one whole component.
inline bool TestLookup(std::string_view name, catalog::Match& out) {
  // Table order decides: the first pattern that fits wins, and `out` is written only then.
  for (const TestFamily& tf : TestFamilies()) {
    std::string_view p = tf.family.pattern, n = name;
    catalog::Match m;
    m.family = &tf.family;
    bool ok = true;
    // One component of pattern and name is cut off per round. With "os.disk.sda.read_sectors",
    // "os" and "disk" compare equal, "{device}" takes "sda", and "read_sectors" ends both.
    while (ok && !p.empty() && !n.empty()) {
      const size_t pe = p.find('.'), ne = n.find('.');
      std::string_view pc = p.substr(0, pe), nc = n.substr(0, ne);
      if (pc.starts_with('{')) {
        m.labels[m.labelCount++] = {pc.substr(1, pc.size() - 2), nc};
      } else if (pc != nc) {
        ok = false;
      }
      p = pe == std::string_view::npos ? std::string_view() : p.substr(pe + 1);
      n = ne == std::string_view::npos ? std::string_view() : n.substr(ne + 1);
      // One side running out before the other means a different number of components, as with
      // "os.disk.sda" against the first pattern.
      if (p.empty() != n.empty()) ok = false;
    }
    if (ok) {
      out = m;
      return true;
    }
  }
  return false;
}

inline const catalog::PromFamily& TestProm(const catalog::Family& f) {
  for (const TestFamily& tf : TestFamilies()) {
    if (&tf.family == &f) return tf.prom;
  }
  // Static because the function returns a reference; a family from outside the table gets this
  // default.
  static const catalog::PromFamily none;
  return none;
}

inline Naming TestNaming() { return Naming{&TestLookup, &TestProm}; }

}  // namespace qn::outputs::prometheus::testing
