// Parsing the kernel message log's records (/dev/kmsg) for out-of-memory reports. Pure
// functions over one record's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qn::agent::oom {

// The message of a kmsg record ("<prefix fields>;<message>\n<continuation lines>"): the text
// after the first ";" up to the first line end. Empty when the record has no ";".
std::string_view recordMessage(std::string_view record);

// Whether the message starts an out-of-memory report ("... invoked oom-killer: ...").
bool isOomInvocation(std::string_view message);

struct KilledProcess {
  std::string pid;
  std::string name;  // with the kernel's \xNN escapes decoded
};

// The killed process of a message holding "Killed process <pid> (<name>) ..." (current kernels
// prefix it with "Out of memory: " or "Memory cgroup out of memory: "). The name runs to the
// last ") ", or to a final ")". None when the message is not such a record.
std::optional<KilledProcess> parseKilledProcess(std::string_view message);

// Decodes the kernel's \xNN escapes; other text is kept.
std::string decodeEscapes(std::string_view s);

// `s` without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

}  // namespace qn::agent::oom
