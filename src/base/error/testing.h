#pragma once
// For tests: the text of the error a call throws, so that cases can be written as tables of
// inputs and expected texts.
#include <string>
#include <utility>

#include "base/error/error.h"

namespace quorva::errors::testing {

// The full text (`display()`) of the `Error` that `f()` throws, or "<no error>" when it returns.
// Any other exception passes through.
template <typename F>
std::string error_text(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const Error& e) {
    return e.display();
  }
  return "<no error>";
}

}  // namespace quorva::errors::testing
