// The fault file format: one API event as a JSON object and a line end, written so that a
// reader never sees half a file and a planted link is never followed; read back with bounds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "api/endpoints.h"
#include "base/error.h"

namespace qn::afd::tracker {

// Fault files are small; a larger file is not read.
inline constexpr size_t kMaxFaultFileSize = 64 * 1024;

// The file's text: the event's JSON ("<", ">" and "&" escaped) and "\n".
Result<std::string> EncodeFaultFile(const api::Event& e);

// Decodes a fault file's text. Unknown keys are ignored; a key of the wrong type is an error.
// Error texts name the position or key, never the input.
Result<api::Event> DecodeFaultFile(std::string_view text);

// Writes `text` to `path` through `path` + ".tmp" and a rename, mode 0640. A link planted at
// either name is replaced, never followed.
Error WriteFileAtomically(const std::string& path, std::string_view text);

// Reads `path` if it is a regular file (not a link) of at most kMaxFaultFileSize bytes.
Result<std::string> ReadForeignFile(const std::string& path);

}  // namespace qn::afd::tracker
