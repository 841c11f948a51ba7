#pragma once
// The V6 layout of the MySQL persistence does not exist yet.
#include "base/error/error.h"

namespace quorva::mysql::v6 {

inline errors::Error not_implemented() {
  return errors::Error("MySQL V6 persistence is not implemented");
}

}  // namespace quorva::mysql::v6
