#pragma once
// One identity provider a deployment accepts user tokens from: an OpenID Connect provider (its
// domain and the application id its tokens carry as audience) or a custom JWT provider (its
// issuer, where its key set is found, its signature algorithm and an optional application id).
//
// `SerializedAuthInfo` is the JSON form, with the domain and issuer as plain texts; `AuthInfo` is
// the checked form, with them read as issuer URLs.
//
// JSON form (compact, keys in this order when written):
//   OIDC:        {"applicationID": text, "domain": text}                  (no tag)
//   custom JWT:  {"type": "customJwt", "applicationID": text or null, "issuer": text,
//                 "jwks": text, "algorithm": "RS256" | "ES256"}
// Reading tries the custom JWT form first (a "type" of "customJwt"; "applicationID" may be null or
// missing; other keys ignored), then the OIDC form ("applicationID" and "domain" required texts;
// other keys, "type" included, ignored); when neither reads, it fails with "data did not match any
// variant of untagged enum SerializedAuthInfo" and nothing else. The custom JWT form is also read
// with the tag given as the number 0, and as an array [tag, applicationID, issuer, jwks,
// algorithm]; neither is ever written.
#include <compare>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json/json.h"
#include "common/auth/issuer_url.h"
#include "common/auth/signature_algorithm.h"

namespace quorva::common::auth {

class SerializedAuthInfo {
 public:
  struct Oidc {
    std::string application_id;
    std::string domain;
    friend bool operator==(const Oidc&, const Oidc&) = default;
  };
  struct CustomJwt {
    std::optional<std::string> application_id;
    std::string issuer;
    std::string jwks;
    SignatureAlgorithm algorithm;
    friend bool operator==(const CustomJwt&, const CustomJwt&) = default;
  };
  using Variant = std::variant<Oidc, CustomJwt>;

  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, SerializedAuthInfo> &&
           std::is_constructible_v<Variant, T>)
      SerializedAuthInfo(T&& v)  // NOLINT(google-explicit-constructor)
      : v_(std::forward<T>(v)) {}

  // Reads the next value of `r`. Syntax errors of the JSON text are the reader's own.
  static SerializedAuthInfo read(json::Reader& r);
  // One whole JSON text.
  static SerializedAuthInfo from_json_text(std::string_view text);
  static SerializedAuthInfo from_json(const json::Value& v);

  void write(json::Writer& w) const;
  std::string to_json_string() const;
  json::Value to_json() const;

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  friend bool operator==(const SerializedAuthInfo&, const SerializedAuthInfo&) = default;

 private:
  Variant v_;
};

class AuthInfo {
 public:
  struct Oidc {
    std::string application_id;
    IssuerUrl domain;
  };
  struct CustomJwt {
    std::optional<std::string> application_id;
    IssuerUrl issuer;
    std::string jwks;
    SignatureAlgorithm algorithm;
  };
  using Variant = std::variant<Oidc, CustomJwt>;

  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, AuthInfo> && std::is_constructible_v<Variant, T>)
      AuthInfo(T&& v)  // NOLINT(google-explicit-constructor)
      : v_(std::forward<T>(v)) {}

  // Reads the domain or issuer with `deserialize_issuer_url`, whose error it throws.
  static AuthInfo from_serialized(SerializedAuthInfo serialized);
  SerializedAuthInfo to_serialized() const;

  // Whether a token with these audiences and this issuer belongs to the provider: the application
  // id (when the provider has one) must be among the audiences, and the issuers must be equal
  // once a missing scheme is read as "https://" and trailing "/" are dropped. Case matters.
  bool matches_token(std::span<const std::string> audiences, std::string_view issuer) const;

  const Variant& variant() const { return v_; }

  // Every OIDC provider before every custom JWT provider; then field by field in declaration
  // order (texts bytewise, an absent application id first, RS256 before ES256).
  friend std::strong_ordering operator<=>(const AuthInfo& a, const AuthInfo& b);
  friend bool operator==(const AuthInfo& a, const AuthInfo& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  Variant v_;
};

}  // namespace quorva::common::auth
