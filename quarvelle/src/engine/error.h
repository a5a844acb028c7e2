// UpdateError: the one error type of the engine. Its text() is the message
// the player sees; the host passes it on unchanged and the page recognises
// NotFound and Http by their wording. debug() is a structural form used only
// in start-up failures.
//
// Thread: a value type.
#ifndef QUARVELLE_ENGINE_ERROR_H_
#define QUARVELLE_ENGINE_ERROR_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quarvelle/src/engine/result.h"

namespace quarvelle {

// Declaration order matters: it is the kinds' numbering.
enum class ErrorKind {
  kIo = 0,
  kNotFound = 1,
  kHttp = 2,
  kUntrusted = 3,
  kMalformed = 4,
  kRefused = 5,
  kNoSpace = 6,
  kRemoved = 7,
  kCancelled = 8,
};

// The name of a kind as written in the debug text ("Io", "NotFound", ...).
const char* error_kind_name(ErrorKind kind);

class UpdateError {
 public:
  UpdateError() = default;  // Cancelled; only for containers.

  // An operating-system error number. Text: "<strerror> (os error N)".
  static UpdateError io(int os_error);
  // An I/O error that carries its own wording (rename and remove add the
  // paths) but keeps the system error's number.
  static UpdateError io_with_text(int os_error, std::string text);
  static UpdateError not_found(std::string key);
  static UpdateError http(std::string key, std::string reason);
  static UpdateError untrusted(std::string message);
  static UpdateError malformed(std::string message);
  static UpdateError refused(std::string message);
  static UpdateError no_space(uint64_t need, uint64_t free);
  // `paths` must not be empty.
  static UpdateError removed(std::vector<std::string> paths);
  static UpdateError cancelled();

  ErrorKind kind() const { return kind_; }
  // The player-facing message.
  std::string text() const;
  // The structural form, e.g. Malformed("public key: not 32 bytes").
  std::string debug() const;

  // Data of the kinds that carry it.
  int os_error() const { return os_error_; }                        // Io
  const std::string& key() const { return key_; }                   // NotFound, Http
  const std::string& message() const { return message_; }           // Http reason, others' message
  uint64_t need() const { return need_; }                           // NoSpace
  uint64_t free() const { return free_; }                           // NoSpace
  const std::vector<std::string>& paths() const { return paths_; }  // Removed

  friend bool operator==(const UpdateError&, const UpdateError&) = default;

 private:
  ErrorKind kind_ = ErrorKind::kCancelled;
  int os_error_ = 0;
  std::string key_;
  std::string message_;  // Io text, Http reason, or the message of a message kind
  uint64_t need_ = 0;
  uint64_t free_ = 0;
  std::vector<std::string> paths_;
};

// The text of an OS error number as the player sees it in an Io error:
// "<strerror> (os error N)".
std::string os_error_text(int os_error);

// Joins the Removed list: up to three names, then "... and N more".
std::string removed_list_text(const std::vector<std::string>& paths);

template <typename T>
using Result = Expected<T, UpdateError>;
using Status = Result<void>;

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_ERROR_H_
