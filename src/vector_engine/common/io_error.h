#pragma once
// The I/O error of the engine's file and memory-map routines. Its text is the operating system's
// description followed by " (os error N)", or a routine's own message; its kind tells callers the
// cases they handle apart (out of memory becomes the engine's `OutOfMemory`).
#include <cerrno>
#include <exception>
#include <string>

#include "base/error/io_error_kind.h"

namespace quorva::brenix_common {

using errors::IoErrorKind;

class IoError : public std::exception {
 public:
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // From an errno value: "<strerror> (os error N)", the kind from the code.
  static IoError from_errno(int err);
  // From errno as the failed call left it, with the path added: "<text>: <path>" is not used, the
  // path goes into the callers' messages.
  static IoError last_os_error() { return from_errno(errno); }

  IoErrorKind kind() const { return kind_; }
  int os_code() const { return os_code_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  IoErrorKind kind_;
  std::string message_;
  int os_code_ = 0;
};

}  // namespace quorva::brenix_common
