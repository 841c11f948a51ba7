#include "base/error/io_error_kind.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorva::errors {
namespace {
namespace io_error_kind_test {

// The numbers callers tell apart (a missing file, a refused one, one made by someone else, memory
// for a map, an interrupted call, a bad argument); every other number is Other.
TEST(IoErrorKind, FromErrno) {
  struct Case {
    int code;
    IoErrorKind kind;
    std::string_view name;
  };
  const Case cases[] = {
      {ENOENT, IoErrorKind::kNotFound, "NotFound"},
      {EACCES, IoErrorKind::kPermissionDenied, "PermissionDenied"},
      {EPERM, IoErrorKind::kPermissionDenied, "PermissionDenied"},
      {EEXIST, IoErrorKind::kAlreadyExists, "AlreadyExists"},
      {ENOMEM, IoErrorKind::kOutOfMemory, "OutOfMemory"},
      {EINTR, IoErrorKind::kInterrupted, "Interrupted"},
      {EINVAL, IoErrorKind::kInvalidInput, "InvalidInput"},
      {ENOSPC, IoErrorKind::kOther, "Other"},
      {0, IoErrorKind::kOther, "Other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(io_error_kind_of_errno(c.code), c.kind) << c.code;
    EXPECT_EQ(io_error_kind_name(io_error_kind_of_errno(c.code)), c.name) << c.code;
  }
}

}  // namespace io_error_kind_test
}  // namespace
}  // namespace quorva::errors
