#include "lumivar/ownedbytes/io_error.h"

#include <cerrno>
#include <cstring>

#include "base/text/quote.h"

namespace quorva::lumivar {

IoError IoError::from_errno(int code) {
  return IoError(errors::io_error_kind_of_errno(code), std::strerror(code), code);
}

std::string IoError::display() const {
  if (os_code_ != 0) return message_ + " (os error " + std::to_string(os_code_) + ")";
  return message_;
}

std::string IoError::debug_string() const {
  if (os_code_ != 0) {
    return "Os { code: " + std::to_string(os_code_) + ", kind: " +
           std::string(io_error_kind_name(kind_)) + ", message: " + text::debug_quote(message_) +
           " }";
  }
  return "Custom { kind: " + std::string(io_error_kind_name(kind_)) +
         ", error: " + text::debug_quote(message_) + " }";
}

void throw_io(IoErrorKind kind, std::string message) {
  throw errors::Error(IoError(kind, std::move(message)));
}

void throw_errno(int code) { throw errors::Error(IoError::from_errno(code)); }

void throw_unexpected_eof() { throw_io(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"); }

const IoError* find_io_error(const errors::Error& e) {
  return dynamic_cast<const IoError*>(&e.root());
}

}  // namespace quorva::lumivar
