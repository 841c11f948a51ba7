#pragma once
// The kinds of input/output failure that callers handle apart, shared by the engines' I/O errors,
// and the kind of an operating-system error number.
#include <string_view>

namespace quorva::errors {

enum class IoErrorKind {
  kNotFound,
  kPermissionDenied,
  kAlreadyExists,
  kOutOfMemory,
  kInvalidInput,
  kInvalidData,
  kUnexpectedEof,
  kWriteZero,
  kInterrupted,
  kOther,
};

// ENOENT NotFound, EACCES and EPERM PermissionDenied, EEXIST AlreadyExists, ENOMEM OutOfMemory,
// EINTR Interrupted, EINVAL InvalidInput; any other number Other.
IoErrorKind io_error_kind_of_errno(int code);

// "NotFound", "InvalidData", "UnexpectedEof", ...
std::string_view io_error_kind_name(IoErrorKind kind);

}  // namespace quorva::errors
