#pragma once
// For tests: what a call throws, with the parts of the error that classification reads, so that
// cases can be written as tables of inputs and expected outcomes.
#include <optional>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "errors/error_metadata.h"

namespace quorva::errors::testing {

struct Caught {
  bool thrown = false;
  std::string message;  // the full text (`display()`)
  std::string chain;
  std::optional<std::string> tag;  // short tag of the outermost metadata
  bool bad_request = false;        // the outermost metadata's code is BadRequest
};

// Runs `fn`, catching an `Error`; any other exception passes through.
template <typename Fn>
Caught catch_error(Fn&& fn) {
  Caught c;
  try {
    std::forward<Fn>(fn)();
  } catch (const Error& e) {
    c.thrown = true;
    c.message = e.display();
    c.chain = e.chain();
    if (const auto* md = e.find<ErrorMetadata>()) {
      c.tag = md->short_msg.str();
      c.bad_request = md->code.kind() == ErrorCode::Kind::BadRequest;
    }
  }
  return c;
}

}  // namespace quorva::errors::testing
