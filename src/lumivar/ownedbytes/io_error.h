#pragma once
// The input/output error of the text engine's file code: a kind and a message. It stands as the
// root of an `errors::Error`; engine-level operations turn it into `LumivarError::IoError`.
//
// Display is the message alone; the debug form is `Custom { kind: InvalidData, error: "..." }`
// for errors the engine makes, and `Os { code: 2, kind: NotFound, message: "..." }` for errors
// of the operating system.
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/error/io_error_kind.h"

namespace quorva::lumivar {

using errors::IoErrorKind;
using errors::io_error_kind_name;

class IoError final : public errors::ErrorObjectBase<IoError> {
 public:
  IoError(IoErrorKind kind, std::string message, int os_code = 0)
      : kind_(kind), message_(std::move(message)), os_code_(os_code) {}

  // An operating-system error from errno: its kind follows the code, its message is strerror's.
  static IoError from_errno(int code);

  IoErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The errno value, or 0 for an error the engine made itself.
  int os_code() const { return os_code_; }

  std::string display() const override;
  std::string debug_string() const;

 private:
  IoErrorKind kind_;
  std::string message_;
  int os_code_;
};

[[noreturn]] void throw_io(IoErrorKind kind, std::string message);
[[noreturn]] void throw_errno(int code);
// "failed to fill whole buffer", the error of a fixed-width read past the end.
[[noreturn]] void throw_unexpected_eof();

// The `IoError` at the root of `e`, or null.
const IoError* find_io_error(const errors::Error& e);

}  // namespace quorva::lumivar
