#include "lumivar/ownedbytes/io_error.h"

#include <cerrno>
#include <cstring>

#include "base/text/quote.h"

namespace quorva::lumivar {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kNotFound:
      return "NotFound";
    case IoErrorKind::kPermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::kAlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::kInvalidInput:
      return "InvalidInput";
    case IoErrorKind::kInvalidData:
      return "InvalidData";
    case IoErrorKind::kUnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::kWriteZero:
      return "WriteZero";
    case IoErrorKind::kInterrupted:
      return "Interrupted";
    case IoErrorKind::kOther:
      return "Other";
  }
  return "Other";
}

IoError IoError::from_errno(int code) {
  IoErrorKind kind = IoErrorKind::kOther;
  switch (code) {
    case ENOENT:
      kind = IoErrorKind::kNotFound;
      break;
    case EACCES:
    case EPERM:
      kind = IoErrorKind::kPermissionDenied;
      break;
    case EEXIST:
      kind = IoErrorKind::kAlreadyExists;
      break;
    case EINTR:
      kind = IoErrorKind::kInterrupted;
      break;
    case EINVAL:
      kind = IoErrorKind::kInvalidInput;
      break;
    default:
      break;
  }
  return IoError(kind, std::strerror(code), code);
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
