// The kernel's TCP socket tables (/proc/net/tcp, /proc/net/tcp6) as rows of fields, and the
// selection of rows by field values. Used by the socket collector when netlink is unavailable.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sys/paths.h"

namespace qn::sys::ps {

// The whitespace-separated fields of one table line (slot, local address, remote address,
// state as two hexadecimal digits, ...). Only lines with more than 9 fields make rows.
using SocketRow = std::vector<std::string>;

// The rows of one table text; `path` names it in warnings. The first line is the header; a last
// line without a newline is not used. A line of fewer than 10 fields is skipped, with a warning
// unless it has fewer than 3 fields that are all "0" (an empty line included).
std::vector<SocketRow> parseSocketsData(std::string_view text, std::string_view path);
// Reads and parses one table file; an unreadable file gives no rows (logged at debug level).
std::vector<SocketRow> getSocketsData(const std::string& path);
// The rows of <proc>/net/tcp followed by those of <proc>/net/tcp6.
std::vector<SocketRow> GetAllSocketData(const sys::Roots& roots);

// The rows whose field at each filtered index equals the filter's text.
std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows,
                                     const std::map<size_t, std::string>& filter);

}  // namespace qn::sys::ps
