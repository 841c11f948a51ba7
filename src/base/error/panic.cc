#include "base/error/panic.h"

#include <cstdio>
#include <cstdlib>

namespace quorva::errors {

void panic(std::string_view message, const char* file, int line) {
  std::fprintf(stderr, "panic at %s:%d: %.*s\n", file, line, static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quorva::errors
