#pragma once
// End-user token validation: the token names its issuer; the first configured provider that
// matches it (issuer, and audience when the provider has an application id) checks it against
// its keys, and its claims become a `UserIdentity`.
//
// OpenID Connect providers: discovery document and key set fetched from the issuer; ID tokens
// signed RS256 or EdDSA, issuer, audience and expiry checked against the request time. Custom JWT
// providers: a key set given as an HTTP(S) URL or a data URL; RS256 or ES256 as configured; exp,
// nbf and iat checked with 5 seconds of tolerance. Every failure is Unauthenticated (discovery
// failures follow the provider's status) with a message that tells the developer what to fix;
// with `should_redact_errors` messages that would reveal the configuration or a key id are
// neutral. Provider documents are fetched through the given client, whose cache decides whether
// a fetch reaches the network.
#include <chrono>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "authentication/provider_http_client.h"
#include "base/json/json.h"
#include "common/auth/auth_info.h"
#include "common/identity/identity.h"

namespace quorva::authentication {

runtime::Future<common::identity::UserIdentity> validate_id_token(
    std::string token, ProviderHttpClient& client,
    std::span<const common::auth::AuthInfo> providers,
    std::chrono::system_clock::time_point request_time, bool should_redact_errors);

// Nested objects flattened into dotted names; each value as its compact JSON text.
std::map<std::string, std::string> extract_custom_jwt_claims(const json::Object& object);

// The message for a token that no provider matches.
std::string enhance_no_provider_error(std::span<const common::auth::AuthInfo> providers,
                                      bool should_redact_errors);

// Replaces a message naming the token's key id by one that does not.
std::string redact_jwt_error_if_needed(std::string message);

}  // namespace quorva::authentication
