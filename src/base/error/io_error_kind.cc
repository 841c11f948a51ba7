#include "base/error/io_error_kind.h"

#include <cerrno>

namespace quorva::errors {

IoErrorKind io_error_kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return IoErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::kPermissionDenied;
    case EEXIST:
      return IoErrorKind::kAlreadyExists;
    case ENOMEM:
      return IoErrorKind::kOutOfMemory;
    case EINTR:
      return IoErrorKind::kInterrupted;
    case EINVAL:
      return IoErrorKind::kInvalidInput;
    default:
      return IoErrorKind::kOther;
  }
}

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kNotFound:
      return "NotFound";
    case IoErrorKind::kPermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::kAlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::kOutOfMemory:
      return "OutOfMemory";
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

}  // namespace quorva::errors
