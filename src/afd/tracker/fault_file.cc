/*
 * Converts fault events to and from JSON text and moves such text through files that other
 * processes may share. Decoding checks the type of each field it reads and stops at the first
 * mismatch. Writing goes through a temporary name and a rename, so a reader opening the path finds
 * the old content or the new, not a part. Reading is limited to regular files of bounded size.
 */
#include "afd/tracker/fault_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "api/json.h"
#include "base/file.h"
#include "base/json_input.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace qn::afd::tracker {
namespace {

Error typeError(std::string_view key) {
  return Error("json: cannot unmarshal into field Event." + std::string(key) +
               " of the fault file");
}

// Like the getters below, leaves the output as it was when the key is missing or null, so the
// event keeps its default there. Only a value of the wrong type is an error.
Error getString(const nlohmann::json& j, std::string_view key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_string()) return typeError(key);
  out = it->get<std::string>();
  return Error();
}

template <typename T>
Error getUnsigned(const nlohmann::json& j, std::string_view key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  // Negative numbers and fractions fail the first test. The range test comes before the cast,
  // which would otherwise wrap: for a 32-bit field, 4294967296 would become 0.
  if (!it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<T>::max()) {
    return typeError(key);
  }
  out = static_cast<T>(it->get<uint64_t>());
  return Error();
}

Error getFloat(const nlohmann::json& j, std::string_view key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  // Integers pass as well, so a duration of 3 reads as 3.0.
  if (!it->is_number()) return typeError(key);
  out = it->get<double>();
  return Error();
}

Error getBool(const nlohmann::json& j, std::string_view key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_boolean()) return typeError(key);
  out = it->get<bool>();
  return Error();
}

// The digest travels as a string of decimal digits.
Error getDigest(const nlohmann::json& j, uint64_t& out) {
  auto it = j.find("digest");
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_string()) return typeError("digest");
  // Text that is not a decimal number fitting 64 bits gets the same error as a wrong type.
  Result<uint64_t> v = ParseUint(it->get<std::string>(), 10, 64);
  if (!v.ok()) return typeError("digest");
  out = *v;
  return Error();
}

}  // namespace

Result<std::string> EncodeFaultFile(const api::Event& e) {
  Result<std::string> text = api::EncodeJSON(e.ToJSON());
  if (!text.ok()) return text;
  *text += '\n';
  return text;
}

Result<api::Event> DecodeFaultFile(std::string_view text) {
  // Bounded nesting; errors give the position, never the text.
  Result<nlohmann::json> parsed = ParseJsonInput(text);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return Error("json: cannot unmarshal a non-object into an Event");
  api::Event e;
  RETURN_IF_ERROR(getUnsigned(j, "start", e.Start));
  RETURN_IF_ERROR(getString(j, "uuid", e.UUID));
  RETURN_IF_ERROR(getUnsigned(j, "host", e.Host));
  RETURN_IF_ERROR(getString(j, "type", e.Type));
  RETURN_IF_ERROR(getString(j, "category", e.Category));
  RETURN_IF_ERROR(getString(j, "group", e.Group));
  RETURN_IF_ERROR(getString(j, "metric", e.Metric));
  RETURN_IF_ERROR(getFloat(j, "duration", e.Duration));
  RETURN_IF_ERROR(getString(j, "level", e.Level));
  RETURN_IF_ERROR(getFloat(j, "score", e.Score));
  RETURN_IF_ERROR(getDigest(j, e.Digest));
  RETURN_IF_ERROR(getString(j, "message", e.Message));
  RETURN_IF_ERROR(getString(j, "meta", e.Meta));
  RETURN_IF_ERROR(getString(j, "action", e.Action));
  RETURN_IF_ERROR(getUnsigned(j, "alert", e.Alert));
  RETURN_IF_ERROR(getBool(j, "internal", e.Internal));
  RETURN_IF_ERROR(getBool(j, "resolved", e.Resolved));
  return e;
}

Error WriteFileAtomically(const std::string& path, std::string_view text) {
  // The temporary file sits beside the target, which keeps both in one directory for the rename.
  const std::string tmp = path + ".tmp";
  // A leftover (or planted) temporary name is removed, not opened: O_EXCL with O_NOFOLLOW
  // creates a fresh file or fails.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Error(ErrnoText("remove", tmp, errno));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!fd) return Error(ErrnoText("open", tmp, errno));
  // The error number is passed in as an argument, so it is read before unlink can overwrite errno.
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return Error(ErrnoText(op, tmp, err));
  };
  // The mode is the file's whatever the umask: the other agents read it.
  if (::fchmod(fd.get(), 0640) != 0) return fail("chmod", errno);
  // A write may take only part of the text, so the loop drops what was written and goes on with
  // the rest. An interrupted write is retried, and one that returns 0 ends as EIO instead of
  // looping forever.
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    text.remove_prefix(static_cast<size_t>(n));
  }
  // Releasing the descriptor first keeps UniqueFd from closing it a second time. A failed close
  // counts as a failed write, and the target is not replaced.
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return Error();
}

Result<std::string> ReadForeignFile(const std::string& path) {
  using Stop = BoundedFileRead::Stop;
  BoundedFileRead r = ReadRegularFileBounded(path, kMaxFaultFileSize, O_NOFOLLOW);
  switch (r.stop) {
    case Stop::kNone:
      // The text is a member of a local, so without the move it would be copied.
      return std::move(r.text);
    case Stop::kOpen:
      // ELOOP is how open reports a symbolic link under O_NOFOLLOW, hence the same message as for
      // other files that are not regular.
      if (r.err == ELOOP) return Error("open " + path + ": not a regular file");
      return Error(ErrnoText("open", path, r.err));
    case Stop::kStat:
      return Error(ErrnoText("stat", path, r.err));
    case Stop::kNotRegular:
      return Error("open " + path + ": not a regular file");
    // Leaves the switch for the size message below.
    case Stop::kTooLarge:
      break;
    case Stop::kRead:
      return Error(ErrnoText("read", path, r.err));
  }
  return Error("read " + path + ": larger than " + std::to_string(kMaxFaultFileSize) + " bytes");
}

}  // namespace qn::afd::tracker
