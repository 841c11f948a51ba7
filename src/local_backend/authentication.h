#pragma once
// Who calls a main-port endpoint: the credential read from the request head, and the identity it
// resolves to. Credentials are checked anew on every request; nothing is cached here.
//
// Credential forms, in order of precedence:
//   - `Authorization: Quorva <admin key>`                  -> Admin, no acting user
//   - `Authorization: Quorva <admin key>:<acting user>`    -> Admin acting as that user; the
//     acting-user part is the standard base64 of the compact JSON of the user's identity
//     attributes (what `authentication::token_to_authorization_header` writes)
//   - `Authorization: bearer <token>`                      -> User with the token, trimmed
//   - no `Authorization` header, query `adminKey=<key>`    -> Admin with the key (even empty)
//   - none of these                                        -> None
// Only the first `Authorization` header is read; with one present the query is not looked at.
// The scheme words are matched over exactly 7 bytes ("Quorva ", "bearer "), ASCII case ignored.
//
// Refusals (all 400 unless said otherwise):
//   - a header byte outside tab and 0x20..0x7E: "HeaderParseFailure", "Failed to parse header
//     Authorization". The value is a credential: neither the message nor the logged error chain
//     carries any of it;
//   - a header shorter than 7 bytes: "InvalidHeaderFailure", "Invalid authentication header";
//   - any other header that is neither form: "InvalidAdminKey", "Invalid admin key";
//   - an acting-user part that is not base64, JSON or user attributes: "HeaderParseFailure",
//     "Malformed Authorization header.";
//   - `adminKey` given twice: "BadQueryArgs", "Failed to deserialize query string: duplicate
//     field `adminKey`".
#include <optional>
#include <string>
#include <string_view>

#include "application/application.h"
#include "common/http/message.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "local_backend/app_state.h"
#include "sync_types/client_messages.h"

namespace quorva::local_backend {

// The query-string record read when a request has no `Authorization` header.
struct QueryParams {
  std::optional<std::string> admin_key;
  // Other parameters are ignored; a repeated `adminKey` is refused.
  static QueryParams from_query(std::string_view query);
};

// An `Authorization` value that starts with "Quorva " (any letter case) as an `Admin` token. The
// deployment-type prefix of the key ("prod:") is removed before the acting-user part is split
// off at the first ":", since the prefix has a colon of its own. A value without the scheme word
// is a caller's mistake: an internal error.
sync_types::AuthenticationToken extract_admin_key(std::string_view value);

// The caller's credential, unchecked. Throws the refusals above.
struct ExtractAuthenticationToken {
  sync_types::AuthenticationToken token;
  static ExtractAuthenticationToken extract(const common::http::Request& request);
};

// The identity `token` stands for, resolved by the application at its runtime's wall-clock time.
runtime::Future<common::identity::Identity> authenticate(const application::Application& app,
                                                         sync_types::AuthenticationToken token);

// The caller's identity: the credential extracted (its refusal thrown before the application is
// touched), then resolved by the application at its runtime's wall-clock time. No credential is
// the unknown identity, not a refusal; an admin key the instance does not recognise is 401
// "BadAdminKey"; a user token is validated against the deployment's authentication providers.
struct ExtractIdentity {
  common::identity::Identity identity;
  static runtime::Future<ExtractIdentity> extract(const common::http::Request& request,
                                                  const application::Application& app);
  static runtime::Future<ExtractIdentity> extract(const common::http::Request& request,
                                                  const LocalAppState& state);
};

}  // namespace quorva::local_backend
