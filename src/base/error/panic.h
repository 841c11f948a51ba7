#pragma once
// A broken invariant ends the process at once: nothing is unwound and no task or thread outlives
// it. Use QUORVA_CHECK for internal checks, never for input from outside.
#include <string_view>

namespace quorva::errors {

[[noreturn]] void panic(std::string_view message, const char* file, int line);

}  // namespace quorva::errors

#define QUORVA_PANIC(msg) ::quorva::errors::panic((msg), __FILE__, __LINE__)
#define QUORVA_CHECK(cond, msg)                                   \
  do {                                                            \
    if (!(cond)) ::quorva::errors::panic((msg), __FILE__, __LINE__); \
  } while (0)
