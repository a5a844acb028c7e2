/*
 * Builds the engine's error values and words them. A factory sets the kind and just the fields
 * that kind carries, leaving the others at their defaults, so two errors made from the same data
 * compare equal. text() and debug() later switch on the kind to pick those fields again, one for
 * the player and one with the structure visible. A new kind therefore needs a factory, a name and
 * a case in both.
 */
#include "quarvelle/src/engine/error.h"

#include <cstring>

#include "quarvelle/src/format/escape.h"

namespace quarvelle {
namespace {

std::string u64_text(uint64_t v) { return std::to_string(v); }

}  // namespace

// Answers string literals, so the pointer stays valid for good. The switch has no default, which
// lets a compiler warn about a kind without a case; the final return serves only values outside
// the enumeration.
const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kIo:
      return "Io";
    case ErrorKind::kNotFound:
      return "NotFound";
    case ErrorKind::kHttp:
      return "Http";
    case ErrorKind::kUntrusted:
      return "Untrusted";
    case ErrorKind::kMalformed:
      return "Malformed";
    case ErrorKind::kRefused:
      return "Refused";
    case ErrorKind::kNoSpace:
      return "NoSpace";
    case ErrorKind::kRemoved:
      return "Removed";
    case ErrorKind::kCancelled:
      return "Cancelled";
  }
  return "?";
}

// The number follows the system's wording: 2 gives "No such file or directory (os error 2)" on
// Linux.
std::string os_error_text(int os_error) {
  // strerror_r in its GNU form may return a static string instead of filling
  // the buffer, so take whichever pointer it answers.
  char buf[256];
  const char* text = strerror_r(os_error, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(os_error) + ")";
}

std::string removed_list_text(const std::vector<std::string>& paths) {
  // Joins the first n paths; n must not exceed the list's size. For n = 0 the result is empty.
  auto join = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ", ";
      out += paths[i];
    }
    return out;
  };
  // The test comes before the subtraction, so the unsigned difference cannot wrap. Four paths give
  // three names and "and 1 more", three are listed in full.
  if (paths.size() > 3) return join(3) + " and " + u64_text(paths.size() - 3) + " more";
  return join(paths.size());
}

// The stored message is already the complete text with its number, which is why text() adds
// nothing to an Io error.
UpdateError UpdateError::io(int os_error) {
  return io_with_text(os_error, os_error_text(os_error));
}

UpdateError UpdateError::io_with_text(int os_error, std::string text) {
  UpdateError e;
  e.kind_ = ErrorKind::kIo;
  e.os_error_ = os_error;
  e.message_ = std::move(text);
  return e;
}

UpdateError UpdateError::not_found(std::string key) {
  UpdateError e;
  e.kind_ = ErrorKind::kNotFound;
  e.key_ = std::move(key);
  return e;
}

// Keeps the key and the bare reason apart; text() puts the sentence around them.
UpdateError UpdateError::http(std::string key, std::string reason) {
  UpdateError e;
  e.kind_ = ErrorKind::kHttp;
  e.key_ = std::move(key);
  e.message_ = std::move(reason);
  return e;
}

// Holds only the detail. The lead-in is added by text(), so callers must not include it.
UpdateError UpdateError::untrusted(std::string message) {
  UpdateError e;
  e.kind_ = ErrorKind::kUntrusted;
  e.message_ = std::move(message);
  return e;
}

UpdateError UpdateError::malformed(std::string message) {
  UpdateError e;
  e.kind_ = ErrorKind::kMalformed;
  e.message_ = std::move(message);
  return e;
}

UpdateError UpdateError::refused(std::string message) {
  UpdateError e;
  e.kind_ = ErrorKind::kRefused;
  e.message_ = std::move(message);
  return e;
}

UpdateError UpdateError::no_space(uint64_t need, uint64_t free) {
  UpdateError e;
  e.kind_ = ErrorKind::kNoSpace;
  e.need_ = need;
  e.free_ = free;
  return e;
}

UpdateError UpdateError::removed(std::vector<std::string> paths) {
  UpdateError e;
  e.kind_ = ErrorKind::kRemoved;
  e.paths_ = std::move(paths);
  return e;
}

// A default-constructed error already has the Cancelled kind.
UpdateError UpdateError::cancelled() { return UpdateError(); }

std::string UpdateError::text() const {
  switch (kind_) {
    case ErrorKind::kIo:
      return message_;
    case ErrorKind::kNotFound:
      return key_ + " is not in the store";
    case ErrorKind::kHttp:
      return "download failed for " + key_ + ": " + message_;
    case ErrorKind::kUntrusted:
      return "the update is not trustworthy: " + message_;
    case ErrorKind::kMalformed:
      return "the build data is malformed: " + message_;
    case ErrorKind::kRefused:
      return message_;
    case ErrorKind::kNoSpace:
      return "not enough free space: " + u64_text(need_) + " bytes needed, " + u64_text(free_) +
             " available";
    case ErrorKind::kRemoved:
      return "another program, often antivirus, removed " + removed_list_text(paths_) +
             " after the launcher wrote it: allow brackenhue there, then update again or Repair";
    case ErrorKind::kCancelled:
      return "stopped";
  }
  // Reached only for a value outside the enumeration.
  return {};
}

// Strings pass through json_quote, so a quote inside a message shows up escaped and cannot be
// taken for its end.
std::string UpdateError::debug() const {
  std::string name = error_kind_name(kind_);
  switch (kind_) {
    case ErrorKind::kIo:
      return name + "(Os { code: " + std::to_string(os_error_) +
             ", message: " + json_quote(message_) + " })";
    case ErrorKind::kNotFound:
      return name + " { key: " + json_quote(key_) + " }";
    case ErrorKind::kHttp:
      return name + " { key: " + json_quote(key_) + ", reason: " + json_quote(message_) + " }";
    case ErrorKind::kUntrusted:
    case ErrorKind::kMalformed:
    case ErrorKind::kRefused:
      return name + "(" + json_quote(message_) + ")";
    case ErrorKind::kNoSpace:
      return name + " { need: " + u64_text(need_) + ", free: " + u64_text(free_) + " }";
    // The braces give the local string its own scope; without them the jump to the next case would
    // cross its initialisation and not compile. Unlike text(), this form lists every path.
    case ErrorKind::kRemoved: {
      std::string out = name + "([";
      for (size_t i = 0; i < paths_.size(); ++i) {
        if (i) out += ", ";
        out += json_quote(paths_[i]);
      }
      return out + "])";
    }
    case ErrorKind::kCancelled:
      return name;
  }
  return name;
}

}  // namespace quarvelle
