// Label names and values as the Prometheus outputs (exposition and remote write) write them, so
// that both give a series the same labels.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qn::outputs {

// A slot's name as a label name: "{path*}" is "path"; bytes a label name cannot hold become '_';
// a leading "__" (reserved for the scraper's own labels) gets an "x" before it; the fixed
// "host_id" label takes that name, so a slot of that name becomes "exported_host_id" (the
// scrapers' convention for a clash).
std::string LabelName(std::string_view slot);

// The length of the valid UTF-8 sequence at the start of `s` (not empty), or 0 when it is not one.
size_t Utf8Length(std::string_view s);

}  // namespace qn::outputs
