#pragma once
// The refusals of a client-driven upload's tokens. The client holds them and may send any text as
// one, so a store's refusal of a token (one that does not parse, names no upload of the store, or
// a part it never stored) is the client's fault: BadRequest "InvalidUploadToken" or
// "InvalidPartToken" with `reason`'s text, `reason` kept underneath.
#include <utility>

#include "base/error/error.h"

namespace quorva::storage {

errors::Error invalid_upload_token(errors::Error reason);
errors::Error invalid_part_token(errors::Error reason);

// Runs `check` over a token: its refusals, none of which has a code of its own, become `refusal`.
template <typename Check>
auto client_token(errors::Error (*refusal)(errors::Error), Check&& check) {
  try {
    return check();
  } catch (errors::Error& e) {
    throw refusal(std::move(e));
  }
}

}  // namespace quorva::storage
