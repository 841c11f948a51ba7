#include "vector_engine/common/io_error.h"

#include <cstring>

namespace quorva::brenix_common {

IoError IoError::from_errno(int err) {
  const IoErrorKind kind = errors::io_error_kind_of_errno(err);
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  IoError e(kind, std::string(text) + " (os error " + std::to_string(err) + ")");
  e.os_code_ = err;
  return e;
}

}  // namespace quorva::brenix_common
