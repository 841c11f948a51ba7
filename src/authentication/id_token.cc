#include "authentication/id_token.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/jwt/jwt.h"
#include "base/log/log.h"
#include "base/mime/mime.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "base/url/url.h"
#include "common/auth/issuer_url.h"
#include "errors/error_chain.h"
#include "value/base64.h"

namespace quorva::authentication {
namespace {

namespace id = common::identity;
using common::auth::AuthInfo;
using errors::ErrorMetadata;
using WallTime = std::chrono::system_clock::time_point;

constexpr std::string_view kLogTarget = "authentication";
constexpr double kLeewaySecs = 5.0;

constexpr std::string_view kPayloadError =
    "Could not parse JWT payload. Check that the token is a valid JWT format with three "
    "base64-encoded parts separated by dots.";
constexpr std::string_view kMissingIssuer =
    "Missing issuer claim ('iss') in JWT payload. The JWT must include an 'iss' claim that matches "
    "one of your configured auth providers.";
constexpr std::string_view kKidNamed =
    "Could not decode token. The JWT's 'kid' (key ID) header is '{}', does this key match any key "
    "in the provider's JWKS?";
constexpr std::string_view kKidRedactedPrefix = "Could not decode token. The JWT's 'kid'";
constexpr std::string_view kKidRedacted =
    "Could not decode token. The JWT's 'kid' (key ID) header doesn't match any key in the "
    "provider's JWKS, or the JWT signature is invalid.";
constexpr std::string_view kKidMissing =
    "Could not decode token. JWT may be missing a 'kid' (key ID) header.";

ErrorMetadata invalid_auth_header(std::string message) {
  return ErrorMetadata::unauthenticated("InvalidAuthHeader", std::move(message));
}
[[noreturn]] void refuse(std::string message) {
  throw errors::into_error(invalid_auth_header(std::move(message)));
}
[[noreturn]] void refuse_over(errors::Error& cause, std::string message) {
  throw std::move(cause).context(invalid_auth_header(std::move(message)));
}

// The registered claims, read without verifying anything.
struct Registered {
  std::optional<std::string> iss;
  std::optional<std::string> sub;
  std::vector<std::string> aud;
  bool has_aud = false;
  std::optional<double> exp, nbf, iat;
};

std::optional<double> numeric_date(const json::Value& payload, std::string_view name) {
  const json::Value* v = payload.find(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_number()) throw errors::Error(fmt::format("claim {} is not a number", name));
  return v->as_number().as_double();
}

std::optional<std::string> string_claim(const json::Value& payload, std::string_view name) {
  const json::Value* v = payload.find(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw errors::Error(fmt::format("claim {} is not a string", name));
  return v->as_string();
}

Registered read_registered(const json::Value& payload) {
  Registered r;
  r.iss = string_claim(payload, "iss");
  r.sub = string_claim(payload, "sub");
  (void)string_claim(payload, "jti");
  if (const json::Value* aud = payload.find("aud"); aud != nullptr && !aud->is_null()) {
    r.has_aud = true;
    if (aud->is_string()) {
      r.aud.push_back(aud->as_string());
    } else if (aud->is_array()) {
      for (const json::Value& a : aud->as_array()) {
        if (!a.is_string()) throw errors::Error("claim aud is not a list of strings");
        r.aud.push_back(a.as_string());
      }
    } else {
      throw errors::Error("claim aud is not a string or a list of strings");
    }
  }
  r.exp = numeric_date(payload, "exp");
  r.nbf = numeric_date(payload, "nbf");
  r.iat = numeric_date(payload, "iat");
  return r;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The issuer comparison rule: a missing scheme reads as https://, trailing "/" are dropped.
bool issuer_matches(std::string_view iss, std::string_view configured) {
  std::string token_side = iss.starts_with("https://") || iss.starts_with("http://")
                               ? std::string(iss)
                               : fmt::format("https://{}", iss);
  return strip_trailing_slashes(token_side) == strip_trailing_slashes(configured);
}

WallTime from_secs(double secs) {
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(secs)));
}

double to_secs(WallTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

bool is_data_url(std::string_view text) {
  return text.size() >= 5 && text::eq_ignore_ascii_case(text.substr(0, 5), "data:");
}

// The body of a data URL (RFC 2397); Base64 bodies decoded. The media type is not checked.
std::string decode_data_url(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) throw errors::Error("data URL has no ','");
  std::string_view meta = text.substr(5, comma - 5);
  while (!meta.empty() && meta.back() == ' ') meta.remove_suffix(1);
  const std::string body = url::percent_decode(text.substr(comma + 1));
  if (meta.size() >= 7 && text::eq_ignore_ascii_case(meta.substr(meta.size() - 7), ";base64")) {
    std::string compact;
    for (char c : body) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') compact.push_back(c);
    }
    const std::vector<uint8_t> bytes = value::base64::decode_standard(compact);
    return std::string(bytes.begin(), bytes.end());
  }
  return body;
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool jwks_content_type_ok(std::string_view header) {
  std::optional<mime::MediaType> mt = mime::parse_media_type(header);
  if (!mt) return false;
  const std::string essence = mt->essence();
  if (essence != "application/json" && essence != "application/jwk-set+json") return false;
  const std::string* charset = mt->parameter("charset");
  return charset == nullptr || text::eq_ignore_ascii_case(*charset, "utf-8");
}

std::string reason_or_unknown(uint16_t status) {
  return std::string(canonical_reason(status).value_or("Unknown"));
}

// Built outside the coroutines: g++ 12 miscompiles braced string literals in a co_await operand.
ProviderRequest json_get(std::string url) {
  ProviderRequest request;
  request.url = std::move(url);
  request.headers.emplace_back("Accept", "application/json");
  return request;
}

runtime::Future<std::string> fetch_custom_jwks(ProviderHttpClient& client,
                                               const std::string& jwks) {
  ProviderResponse response;
  try {
    response = co_await client.request(json_get(jwks), HttpClientPurpose::Jwks);
  } catch (const errors::Error& e) {
    refuse(fmt::format(
        "Could not fetch JWKS from URL '{}': {}. Check that the URL is correct and accessible.",
        jwks, e.display()));
  }
  if (response.status != 200) {
    refuse(fmt::format(
        "Could not fetch JWKS from URL '{}': HTTP {} {}. Check that the URL is correct and "
        "accessible.",
        jwks, response.status, reason_or_unknown(response.status)));
  }
  const std::optional<std::string_view> content_type = response.header("content-type");
  if (!content_type || !visible_ascii(*content_type) || !jwks_content_type_ok(*content_type)) {
    const std::string shown =
        content_type && visible_ascii(*content_type) ? std::string(*content_type) : "unknown";
    refuse(fmt::format(
        "Invalid Content-Type '{}' when fetching JWKS from '{}'. Expected 'application/json' or "
        "'application/jwk-set+json'.",
        shown, jwks));
  }
  co_return std::move(response.body);
}

std::string claim_json(const json::Value& v) { return json::to_string(v); }

std::string require_string(const json::Value& payload, std::string_view name, const char* missing) {
  std::optional<std::string> v = string_claim(payload, name);
  if (!v) {
    throw errors::into_error(invalid_auth_header(missing))
        .context(invalid_auth_header(
            "Could not verify token claim. Check that the JWT contains valid claims and matches "
            "your auth provider configuration."));
  }
  return *v;
}

id::UserIdentity from_custom_jwt(const json::Value& payload, const std::string& token) {
  const std::string sub = require_string(payload, "sub", "Missing subject");
  const std::string iss = require_string(payload, "iss", "Missing issuer");
  const std::optional<double> exp = numeric_date(payload, "exp");
  if (!exp) {
    throw errors::into_error(invalid_auth_header("Missing expiry"))
        .context(invalid_auth_header(
            "Could not verify token claim. Check that the JWT contains valid claims and matches "
            "your auth provider configuration."));
  }
  json::Object rest;
  for (const json::Member& m : payload.as_object()) {
    static constexpr std::string_view kRegistered[] = {"iss", "sub", "aud", "exp",
                                                       "nbf", "iat", "jti"};
    if (std::find(std::begin(kRegistered), std::end(kRegistered), m.key) != std::end(kRegistered)) {
      continue;
    }
    rest.push_back(m.key, m.value);
  }
  auto attributes = std::make_shared<sync_types::UserIdentityAttributes>(
      sync_types::UserIdentifier::construct(iss, sub));
  attributes->subject = sub;
  attributes->issuer = iss;
  attributes->custom_claims = extract_custom_jwt_claims(rest);
  attributes->custom_claims.erase("fva");
  id::UserIdentity user{std::move(attributes)};
  user.subject = sub;
  user.issuer = iss;
  user.raw_token = id::RawToken(token);
  user.expiration = from_secs(*exp);
  return user;
}

runtime::Future<id::UserIdentity> validate_custom_jwt(const std::string& token,
                                                      ProviderHttpClient& client,
                                                      const AuthInfo::CustomJwt& provider,
                                                      WallTime request_time, bool redact) {
  // C1, C2: the key set. A data URL's set is reused by its text, without decoding it again.
  std::shared_ptr<const jwt::KeySet> keys;
  if (is_data_url(provider.jwks)) {
    std::string jwks_bytes;
    try {
      keys = jwt::KeySet::cached_from(provider.jwks, [&] {
        try {
          jwks_bytes = decode_data_url(provider.jwks);
        } catch (errors::Error& e) {
          refuse_over(e,
                      "Invalid JWKS data URL. Check that the data URL is properly formatted and "
                      "contains valid base64-encoded JSON.");
        }
        return std::string_view(jwks_bytes);
      });
    } catch (errors::Error& e) {
      if (e.find<ErrorMetadata>() != nullptr) throw;
      refuse_over(e, fmt::format("Invalid JWKS response body from '{}'. The response is not valid "
                                 "JSON or doesn't match the expected JWKS format.",
                                 provider.jwks));
    }
  } else {
    const std::string jwks_bytes = co_await fetch_custom_jwks(client, provider.jwks);
    try {
      keys = jwt::KeySet::parse_cached(jwks_bytes);
    } catch (errors::Error& e) {
      refuse_over(e, fmt::format("Invalid JWKS response body from '{}'. The response is not valid "
                                 "JSON or doesn't match the expected JWKS format.",
                                 provider.jwks));
    }
  }
  // C3: the signature, with the key the token names, under the configured algorithm.
  jwt::Compact verified;
  try {
    verified = jwt::decode(token);
    const std::optional<std::string> kid = verified.kid();
    const jwt::Jwk* key = kid ? keys->find(*kid) : nullptr;
    if (key == nullptr) throw errors::Error(kid ? "no key with this id" : "token has no key id");
    const jwt::Algorithm alg = provider.algorithm == common::auth::SignatureAlgorithm::ES256
                                   ? jwt::Algorithm::ES256
                                   : jwt::Algorithm::RS256;
    jwt::verify_signature(verified, *key, std::span<const jwt::Algorithm>(&alg, 1));
  } catch (errors::Error& e) {
    std::optional<json::Value> header = jwt::decode_header(token);
    const json::Value* kid = header ? header->find("kid") : nullptr;
    std::string message = kid != nullptr && kid->is_string()
                              ? fmt::format(fmt::runtime(kKidNamed), kid->as_string())
                              : std::string(kKidMissing);
    if (redact) message = redact_jwt_error_if_needed(std::move(message));
    refuse_over(e, std::move(message));
  }
  // C4, C5: issuer and audience on the verified claims.
  Registered claims;
  try {
    claims = read_registered(verified.payload);
  } catch (errors::Error& e) {
    refuse_over(e, std::string(kPayloadError));
  }
  if (!claims.iss) refuse(std::string(kMissingIssuer));
  if (!issuer_matches(*claims.iss, provider.issuer.as_str())) {
    refuse(fmt::format("Invalid issuer: {} != {}", *claims.iss, provider.issuer.as_str()));
  }
  if (provider.application_id) {
    if (!claims.has_aud) {
      refuse(
          "Missing audience claim ('aud') in JWT payload. The JWT must include an 'aud' claim that "
          "matches your configured application ID.");
    }
    if (std::find(claims.aud.begin(), claims.aud.end(), *provider.application_id) ==
        claims.aud.end()) {
      std::string list;
      for (const std::string& a : claims.aud) {
        if (!list.empty()) list += ", ";
        list += json::to_string(json::Value(a));
      }
      refuse(fmt::format("Invalid audience: {} not in [{}]", *provider.application_id, list));
    }
  }
  // C6: times, with tolerance.
  const double now = to_secs(request_time);
  std::optional<std::string> time_error;
  if (claims.exp && *claims.exp < now - kLeewaySecs) {
    time_error = "token expired (exp)";
  } else if (claims.nbf && *claims.nbf > now + kLeewaySecs) {
    time_error = "token not yet valid (nbf)";
  } else if (claims.iat && *claims.iat > now + kLeewaySecs) {
    time_error = "token issued in the future (iat)";
  }
  if (time_error) {
    std::fprintf(stderr, "Original validation error: %s\n", time_error->c_str());
    refuse(fmt::format("Could not validate token: {}", *time_error));
  }
  co_return from_custom_jwt(verified.payload, token);
}

// ---- OpenID Connect.

struct Discovered {
  std::string issuer;
  std::shared_ptr<const jwt::KeySet> keys;
};

// A failed discovery with the provider's status and body.
struct DiscoveryStatusError {
  uint16_t status;
  std::string body;
};

runtime::Future<ProviderResponse> get_json(ProviderHttpClient& client, std::string url,
                                           HttpClientPurpose purpose) {
  ProviderResponse r = co_await client.request(json_get(std::move(url)), purpose);
  if (r.status < 200 || r.status > 299) throw DiscoveryStatusError{r.status, std::move(r.body)};
  co_return r;
}

runtime::Future<Discovered> discover(ProviderHttpClient& client, const std::string& issuer) {
  std::string base = issuer;
  if (!base.ends_with('/')) base.push_back('/');
  ProviderResponse doc_response = co_await get_json(
      client, base + ".well-known/openid-configuration", HttpClientPurpose::ProviderMetadata);
  const json::Value doc = json::parse(doc_response.body);
  const json::Value* doc_issuer = doc.find("issuer");
  const json::Value* jwks_uri = doc.find("jwks_uri");
  if (doc_issuer == nullptr || !doc_issuer->is_string() || jwks_uri == nullptr ||
      !jwks_uri->is_string()) {
    throw errors::Error("discovery document lacks issuer or jwks_uri");
  }
  if (doc_issuer->as_string() != issuer) {
    throw errors::Error(
        fmt::format("unexpected issuer URI `{}` (expected `{}`)", doc_issuer->as_string(), issuer));
  }
  ProviderResponse keys_response =
      co_await get_json(client, jwks_uri->as_string(), HttpClientPurpose::Jwks);
  co_return Discovered{doc_issuer->as_string(), jwt::KeySet::parse_cached(keys_response.body)};
}

// A claim that may carry language-tagged variants ("name#fr"): only the untagged value is used.
std::optional<std::string> untagged(const json::Value& payload, std::string_view name) {
  const json::Value* v = payload.find(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<bool> bool_claim(const json::Value& payload, std::string_view name) {
  const json::Value* v = payload.find(name);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

std::string rfc3339(double secs) {
  const auto t =
      std::chrono::sys_seconds(std::chrono::seconds(static_cast<int64_t>(std::floor(secs))));
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", t);
}

std::string_view base_claim_name(std::string_view name) { return name.substr(0, name.find('#')); }

id::UserIdentity from_id_token(const json::Value& payload, const std::string& token,
                               const Registered& r) {
  auto attributes = std::make_shared<sync_types::UserIdentityAttributes>(
      sync_types::UserIdentifier::construct(*r.iss, *r.sub));
  auto& a = *attributes;
  a.subject = *r.sub;
  a.issuer = *r.iss;
  a.name = untagged(payload, "name");
  a.given_name = untagged(payload, "given_name");
  a.family_name = untagged(payload, "family_name");
  a.nickname = untagged(payload, "nickname");
  a.profile_url = untagged(payload, "profile");
  a.picture_url = untagged(payload, "picture");
  a.website_url = untagged(payload, "website");
  a.preferred_username = untagged(payload, "preferred_username");
  a.email = untagged(payload, "email");
  a.gender = untagged(payload, "gender");
  a.phone_number = untagged(payload, "phone_number");
  a.email_verified = bool_claim(payload, "email_verified");
  a.phone_number_verified = bool_claim(payload, "phone_number_verified");
  a.birthday = untagged(payload, "birthdate");
  a.timezone = untagged(payload, "zoneinfo");
  a.language = untagged(payload, "locale");
  if (const json::Value* address = payload.find("address"); address != nullptr) {
    if (const json::Value* f = address->find("formatted"); f != nullptr && f->is_string()) {
      a.address = f->as_string();
    }
  }
  if (const json::Value* u = payload.find("updated_at"); u != nullptr && u->is_number()) {
    a.updated_at = rfc3339(u->as_number().as_double());
  }
  // Claims that are neither the ID token's own nor standard profile claims.
  static constexpr std::string_view kStandard[] = {"iss",
                                                   "aud",
                                                   "exp",
                                                   "iat",
                                                   "auth_time",
                                                   "nonce",
                                                   "acr",
                                                   "amr",
                                                   "azp",
                                                   "at_hash",
                                                   "c_hash",
                                                   "sub",
                                                   "name",
                                                   "given_name",
                                                   "family_name",
                                                   "middle_name",
                                                   "nickname",
                                                   "preferred_username",
                                                   "profile",
                                                   "picture",
                                                   "website",
                                                   "email",
                                                   "email_verified",
                                                   "gender",
                                                   "birthday",
                                                   "birthdate",
                                                   "zoneinfo",
                                                   "locale",
                                                   "phone_number",
                                                   "phone_number_verified",
                                                   "address",
                                                   "updated_at"};
  static constexpr std::string_view kNotKept[] = {"jti", "nbf", "fva"};
  for (const json::Member& m : payload.as_object()) {
    const std::string_view base = base_claim_name(m.key);
    if (std::find(std::begin(kStandard), std::end(kStandard), base) != std::end(kStandard)) {
      continue;
    }
    if (std::find(std::begin(kNotKept), std::end(kNotKept), m.key) != std::end(kNotKept)) continue;
    a.custom_claims[m.key] = claim_json(m.value);
  }
  id::UserIdentity user{std::move(attributes)};
  user.subject = *r.sub;
  user.issuer = *r.iss;
  user.raw_token = id::RawToken(token);
  user.expiration = from_secs(*r.exp);
  return user;
}

runtime::Future<id::UserIdentity> validate_oidc(const std::string& token,
                                                ProviderHttpClient& client,
                                                const AuthInfo::Oidc& provider,
                                                const std::string& iss, WallTime request_time) {
  // O1. An issuer that is no absolute URL is the token's fault: refuse it before any fetch.
  if (!common::auth::has_protocol(iss) || !url::Url::parse(iss)) {
    refuse(fmt::format("Invalid issuer claim ('iss') in JWT payload: '{}' is not an absolute URL.",
                       iss));
  }
  // O2. Discovery.
  Discovered discovered;
  const std::string failed = fmt::format("Auth provider discovery of {} failed", iss);
  try {
    discovered = co_await discover(client, iss);
  } catch (const DiscoveryStatusError& e) {
    const std::string message =
        fmt::format("{}: {} {} {}", failed, e.status, reason_or_unknown(e.status),
                    text::replace_invalid_utf8(e.body));
    std::optional<ErrorMetadata> md =
        ErrorMetadata::from_http_status_code(e.status, "AuthProviderDiscoveryFailed", message);
    throw errors::into_error(
        md ? *md : ErrorMetadata::bad_request("AuthProviderDiscoveryFailed", message));
  } catch (const errors::Error& e) {
    log::error(kLogTarget, "Error discovering auth provider: {}, {}", iss, e.display());
    throw errors::into_error(ErrorMetadata::bad_request("AuthProviderDiscoveryFailed", failed));
  }
  // O4. The token as an ID token.
  jwt::Compact parsed;
  Registered claims;
  try {
    parsed = jwt::decode(token);
    claims = read_registered(parsed.payload);
    if (!claims.iss || !claims.sub || !claims.exp || !claims.iat || !claims.has_aud) {
      throw errors::Error("ID token lacks one of iss, sub, aud, exp, iat");
    }
  } catch (errors::Error& e) {
    refuse_over(e, "Could not parse as OIDC ID token. Token might not be an OIDC-compliant JWT.");
  }
  // O5. Signature, issuer, audience, expiry.
  try {
    static constexpr jwt::Algorithm kAllowed[] = {jwt::Algorithm::RS256, jwt::Algorithm::EdDSA};
    (void)jwt::verify(token, *discovered.keys, kAllowed);
    if (*claims.iss != discovered.issuer) {
      throw errors::Error(fmt::format("unexpected issuer {}", *claims.iss));
    }
    if (std::find(claims.aud.begin(), claims.aud.end(), provider.application_id) ==
        claims.aud.end()) {
      throw errors::Error("the audience does not contain the client id");
    }
    for (const std::string& a : claims.aud) {
      if (a != provider.application_id)
        throw errors::Error(fmt::format("untrusted audience {}", a));
    }
    if (*claims.exp <= to_secs(request_time)) throw errors::Error("ID token expired");
  } catch (errors::Error& e) {
    throw std::move(e).context(ErrorMetadata::unauthenticated(
        "Unauthenticated",
        "Could not verify OIDC token claim. Check that the token signature is valid and the token "
        "hasn't expired."));
  }
  co_return from_id_token(parsed.payload, token, claims);
}

}  // namespace

std::map<std::string, std::string> extract_custom_jwt_claims(const json::Object& object) {
  std::map<std::string, std::string> out;
  for (const json::Member& m : object) {
    if (m.value.is_object()) {
      for (auto& [k, v] : extract_custom_jwt_claims(m.value.as_object())) {
        out[fmt::format("{}.{}", m.key, k)] = std::move(v);
      }
    } else {
      out[m.key] = claim_json(m.value);
    }
  }
  return out;
}

std::string enhance_no_provider_error(std::span<const AuthInfo> providers, bool redact) {
  if (redact) return "No auth provider found matching the given token";
  if (providers.empty()) {
    return "No auth provider found matching the given token (no providers configured). Check "
           "quorva/auth.config.ts.";
  }
  std::string list;
  for (const AuthInfo& p : providers) {
    if (!list.empty()) list += ", ";
    if (const auto* o = std::get_if<AuthInfo::Oidc>(&p.variant())) {
      list += fmt::format("OIDC(domain={}, app_id={})", o->domain.as_str(), o->application_id);
    } else {
      const auto& c = std::get<AuthInfo::CustomJwt>(p.variant());
      list += fmt::format("CustomJWT(issuer={}, app_id={})", c.issuer.as_str(),
                          c.application_id.value_or("none"));
    }
  }
  return fmt::format(
      "No auth provider found matching the given token. Check that your JWT's issuer and "
      "audience match one of your configured providers: [{}]",
      list);
}

std::string redact_jwt_error_if_needed(std::string message) {
  if (message.find(kKidRedactedPrefix) != std::string::npos) return std::string(kKidRedacted);
  return message;
}

runtime::Future<id::UserIdentity> validate_id_token(std::string token, ProviderHttpClient& client,
                                                    std::span<const AuthInfo> providers,
                                                    WallTime request_time,
                                                    bool should_redact_errors) {
  Registered claims;
  try {
    std::optional<json::Value> payload = jwt::decode_payload(token);
    if (!payload) throw errors::Error("payload is not base64url-encoded JSON");
    claims = read_registered(*payload);
  } catch (errors::Error& e) {
    refuse_over(e, std::string(kPayloadError));
  }
  if (!claims.iss) refuse(std::string(kMissingIssuer));
  const AuthInfo* selected = nullptr;
  for (const AuthInfo& p : providers) {
    if (p.matches_token(claims.aud, *claims.iss)) {
      selected = &p;
      break;
    }
  }
  if (selected == nullptr) {
    throw errors::into_error(ErrorMetadata::unauthenticated(
        "NoAuthProvider", enhance_no_provider_error(providers, should_redact_errors)));
  }
  if (const auto* oidc = std::get_if<AuthInfo::Oidc>(&selected->variant())) {
    co_return co_await validate_oidc(token, client, *oidc, *claims.iss, request_time);
  }
  co_return co_await validate_custom_jwt(token, client,
                                         std::get<AuthInfo::CustomJwt>(selected->variant()),
                                         request_time, should_redact_errors);
}

}  // namespace quorva::authentication
