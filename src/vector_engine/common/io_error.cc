#include "vector_engine/common/io_error.h"

#include <cstring>

namespace quorva::brenix_common {

IoError IoError::from_errno(int err) {
  IoErrorKind kind = IoErrorKind::kOther;
  switch (err) {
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
    case ENOMEM:
      kind = IoErrorKind::kOutOfMemory;
      break;
    case EINVAL:
      kind = IoErrorKind::kInvalidInput;
      break;
    default:
      break;
  }
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  IoError e(kind, std::string(text) + " (os error " + std::to_string(err) + ")");
  e.os_code_ = err;
  return e;
}

}  // namespace quorva::brenix_common
