#pragma once
// The Authorization header in both directions: reading the user token out of a bearer header,
// and writing a credential back as a header value when a caller's call is passed on.
#include <optional>
#include <string>
#include <string_view>

#include "sync_types/client_messages.h"

namespace quorva::authentication {

// None without a header. A value shorter than 8 bytes, or whose first 7 bytes are not "bearer "
// in any letter case, is refused with Unauthenticated "InvalidAuthHeader" ("Header must begin
// with `bearer `"); otherwise the rest with surrounding Unicode white space removed (possibly
// empty).
std::optional<std::string> extract_bearer_token(const std::optional<std::string_view>& header);

// "Bearer {token}" for a user token, "Quorva {key}" for an admin key and "Quorva {key}:{base64 of
// the acted-as user's compact JSON attributes}" for an admin acting as a user; none for no token.
std::optional<std::string> token_to_authorization_header(
    const sync_types::AuthenticationToken& token);

}  // namespace quorva::authentication
