/*
 * Turns the text of the kernel's TCP tables into rows of strings and filters them.
 * GetAllSocketData reads each table through getSocketsData, which hands the text to
 * parseSocketsData; SelectSockets then works on rows alone. No state is kept between calls, and a
 * table that can't be read just contributes no rows.
 */
#include "sys/ps/socktable.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/file.h"
#include "base/text.h"
#include "log/log.h"
#include "sys/paths.h"
#include "sys/ps/pidfiles.h"

namespace qn::sys::ps {
namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr size_t kTableReadSize = 262144;

}  // namespace

// Fields are copied out of the text, so the rows may outlive the buffer it views.
std::vector<SocketRow> parseSocketsData(std::string_view text, std::string_view path) {
  std::vector<SocketRow> rows;
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return rows;
  std::string_view header = text.substr(0, nl);
  text.remove_prefix(nl + 1);
  int lineNo = 0;
  while (!text.empty()) {
    nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    // Keeps the newline so that the warning quotes the line just as it was read.
    std::string_view asRead = text.substr(0, nl + 1);
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    ++lineNo;
    SocketRow fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isSpace(line[i])) ++i;
      // Trailing spaces end the line here instead of adding an empty field.
      if (i == line.size()) break;
      size_t start = i;
      while (i < line.size() && !isSpace(line[i])) ++i;
      fields.emplace_back(line.substr(start, i - start));
    }
    if (fields.size() > 9) {
      rows.push_back(std::move(fields));
      continue;
    }
    // "0 0" is skipped silently, while "0 1" or "0 0 0" is warned about; with no fields the loop
    // leaves this true.
    bool zeros = fields.size() < 3;
    for (const std::string& f : fields) zeros = zeros && f == "0";
    if (!zeros) {
      log::Warnf("Error parsing {} line {} [{}]->[{}] with header [{}]: <nil>", path, lineNo,
                 Quote(asRead), fmt::join(fields, " "), Quote(header));
    }
  }
  return rows;
}

std::vector<SocketRow> getSocketsData(const std::string& path) {
  ReadBuffer buf(kTableReadSize);
  ReadResult r = ReadPath(path, buf);
  if (!r.ok()) {
    log::Debugln("Warning: unable to open", path, ":", r.error.message());
    return {};
  }
  return parseSocketsData(r.text, path);
}

std::vector<SocketRow> GetAllSocketData(const sys::Roots& roots) {
  std::vector<SocketRow> rows = getSocketsData(roots.Proc("net/tcp"));
  std::vector<SocketRow> v6 = getSocketsData(roots.Proc("net/tcp6"));
  rows.insert(rows.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return rows;
}

// An empty filter selects each row, and an index past a row's end rejects that row. Text is
// compared exactly, so {3: "0A"} does not match "0a".
std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows,
                                     const std::map<size_t, std::string>& filter) {
  std::vector<SocketRow> out;
  for (const SocketRow& row : rows) {
    bool match = true;
    for (const auto& [idx, text] : filter) {
      if (idx >= row.size() || row[idx] != text) {
        match = false;
        break;
      }
    }
    if (match) out.push_back(row);
  }
  return out;
}

}  // namespace qn::sys::ps
