#pragma once
// The claims of an authenticated end user: who issued the identity token, the user's id there,
// optional profile claims and any other claims the token carried. Admins acting as a user send
// these attributes; functions that ask for the current user's identity receive them.
//
// JSON form (one object, both directions): "tokenIdentifier" first, then the standard keys in the
// order of the fields below (absent ones left out when written, null read as absent), then every
// custom claim as a top-level key of its own. A custom claim can never stand in for a standard
// key: one named like a standard key is dropped when written, so function code cannot be handed a
// spoofed "tokenIdentifier" or "email".
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "sync_types/user_identifier.h"

namespace quorva::sync_types {

struct UserIdentityAttributes {
  // The test identity: "quorva|fake_user", nothing else.
  UserIdentityAttributes();
  explicit UserIdentityAttributes(UserIdentifier token_identifier)
      : token_identifier(std::move(token_identifier)) {}

  UserIdentifier token_identifier;
  std::optional<std::string> issuer;
  std::optional<std::string> subject;
  std::optional<std::string> name;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::optional<std::string> nickname;
  std::optional<std::string> preferred_username;
  std::optional<std::string> profile_url;
  std::optional<std::string> picture_url;
  std::optional<std::string> website_url;
  std::optional<std::string> email;
  std::optional<bool> email_verified;
  std::optional<std::string> gender;
  std::optional<std::string> birthday;
  std::optional<std::string> timezone;
  std::optional<std::string> language;
  std::optional<std::string> phone_number;
  std::optional<bool> phone_number_verified;
  std::optional<std::string> address;
  std::optional<std::string> updated_at;
  // Claim name -> the claim's value as compact JSON text, ordered by name.
  std::map<std::string, std::string> custom_claims;

  // Reads the JSON form. Throws plain errors: "invalid type: {}, expected struct
  // UserIdentityAttributesJson" (not an object), "invalid type: {}, expected a string" /
  // "... expected a boolean" (a standard member of the wrong kind), "Either \"tokenIdentifier\"
  // or \"issuer\" and \"subject\" must be set".
  static UserIdentityAttributes from_json(const json::Value& v);
  // Writes the JSON form; throws the JSON reader's error for a custom claim text that is not JSON.
  json::Value to_json() const;

  // The capacity of the token identifier and of every present text field (claims count nothing).
  uint64_t heap_size() const;

  friend bool operator==(const UserIdentityAttributes&, const UserIdentityAttributes&) = default;
};

// Whether `key` is one of the 21 standard keys of the JSON form.
bool is_standard_identity_key(std::string_view key);

// Holders share one immutable record.
using SharedUserIdentityAttributes = std::shared_ptr<const UserIdentityAttributes>;

}  // namespace quorva::sync_types
