#include "local_backend/authentication.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <span>
#include <utility>
#include <vector>

#include "application/api/authenticate.h"
#include "authentication/authorization_header.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/text/ascii.h"
#include "common/http/extract/extract.h"
#include "common/identity/admin_key.h"
#include "errors/error_metadata.h"
#include "value/base64.h"

namespace quorva::local_backend {

namespace {

constexpr std::string_view kAdminScheme = "Quorva ";

bool starts_with_admin_scheme(std::string_view value) {
  return value.size() >= kAdminScheme.size() &&
         text::eq_ignore_ascii_case(value.substr(0, kAdminScheme.size()), kAdminScheme);
}

[[noreturn]] void refuse(errors::Error cause, std::string tag, std::string message) {
  throw std::move(cause).context(
      errors::ErrorMetadata::bad_request(std::move(tag), std::move(message)));
}

[[noreturn]] void refuse(std::string tag, std::string message) {
  throw errors::into_error(errors::ErrorMetadata::bad_request(std::move(tag), std::move(message)));
}

// Tab and visible ASCII: what a header value must hold to be read as text.
bool header_text(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

sync_types::UserIdentityAttributes acting_user(std::string_view encoded) {
  try {
    const std::vector<uint8_t> bytes = value::base64::decode_standard(encoded);
    const json::Value v =
        json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return sync_types::UserIdentityAttributes::from_json(v);
  } catch (const errors::Error& e) {
    refuse(e, "HeaderParseFailure", "Malformed Authorization header.");
  }
}

}  // namespace

QueryParams QueryParams::from_query(std::string_view query) {
  const common::http::extract::QueryParams params(query);
  return QueryParams{params.unique_text("adminKey")};
}

sync_types::AuthenticationToken extract_admin_key(std::string_view value) {
  if (!starts_with_admin_scheme(value)) {
    throw errors::Error("Called extract_admin_key with a non-admin authorization header.");
  }
  const std::string key =
      common::identity::remove_type_prefix_from_admin_key(value.substr(kAdminScheme.size()));
  const size_t colon = key.find(':');
  if (colon == std::string::npos) {
    return sync_types::AuthenticationToken{
        sync_types::AuthenticationToken::Admin{key, std::nullopt}};
  }
  sync_types::UserIdentityAttributes user = acting_user(std::string_view(key).substr(colon + 1));
  return sync_types::AuthenticationToken{
      sync_types::AuthenticationToken::Admin{key.substr(0, colon), std::move(user)}};
}

ExtractAuthenticationToken ExtractAuthenticationToken::extract(
    const common::http::Request& request) {
  using Token = sync_types::AuthenticationToken;
  const std::optional<std::string_view> header = request.header("authorization");
  if (!header) {
    QueryParams query = QueryParams::from_query(request.query().value_or(""));
    if (query.admin_key) {
      return {Token{Token::Admin{std::move(*query.admin_key), std::nullopt}}};
    }
    return {Token{Token::None{}}};
  }
  const std::string_view value = *header;
  if (!header_text(value)) {
    // The header is named, never quoted: its value is a credential, and error answers are
    // logged and reported.
    refuse("HeaderParseFailure", "Failed to parse header Authorization");
  }
  if (value.size() < kAdminScheme.size()) {
    refuse(errors::Error("Invalid Header"), "InvalidHeaderFailure",
           "Invalid authentication header");
  }
  if (starts_with_admin_scheme(value)) return {extract_admin_key(value)};
  std::optional<std::string> bearer;
  try {
    bearer = authentication::extract_bearer_token(value);
  } catch (const errors::Error& e) {
    refuse(e, "InvalidAdminKey", "Invalid admin key");
  }
  return {Token{Token::User{std::move(*bearer)}}};
}

runtime::Future<common::identity::Identity> authenticate(const application::Application& app,
                                                         sync_types::AuthenticationToken token) {
  co_return co_await application::api::authenticate_token(
      *app.runtime(), app.database(), *app.app_auth(), *app.log_visibility(),
      *app.cached_http_client(), std::move(token));
}

runtime::Future<ExtractIdentity> ExtractIdentity::extract(const common::http::Request& request,
                                                          const application::Application& app) {
  ExtractAuthenticationToken token = ExtractAuthenticationToken::extract(request);
  common::identity::Identity identity = co_await authenticate(app, std::move(token.token));
  co_return ExtractIdentity{std::move(identity)};
}

runtime::Future<ExtractIdentity> ExtractIdentity::extract(const common::http::Request& request,
                                                          const LocalAppState& state) {
  co_return co_await extract(request, state.application);
}

}  // namespace quorva::local_backend
