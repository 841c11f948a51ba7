#pragma once
// The record of `_auth`: one authentication provider of the deployment, and the change of the
// provider set that a push makes.
//
// Row of an OpenID Connect provider: {"applicationID": text, "domain": text}, read also with a
// "type" of "oidc", never written with one. Row of a custom JWT provider: {"algorithm": the
// algorithm's JSON text ("\"RS256\"" or "\"ES256\"", quotes included), "applicationID": text or
// null, "issuer": text, "jwks": text, "type": "customJwt"}. Domain and issuer must be absolute
// URLs and are kept byte for byte. Other fields are skipped.
#include <set>
#include <string>
#include <vector>

#include "common/auth/auth_info.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::model::auth {

struct AuthInfoPersisted {
  common::auth::AuthInfo info;

  // Reads the row with the messages of its fields ("Missing or invalid type field for AuthInfo:
  // {}", "Missing or invalid applicationID field for AuthInfo", ...).
  static AuthInfoPersisted from_object(value::QuorvaObject o);
  value::QuorvaObject to_object() const;
  // The stored form is the object itself (what the parsed-document readers need).
  using Serialized = value::QuorvaObject;
  static AuthInfoPersisted from_serialized(value::QuorvaObject o) { return from_object(std::move(o)); }
};

// The providers a push added and removed, each as the JSON text of its row object, in provider
// order.
struct AuthDiff {
  std::vector<std::string> added;
  std::vector<std::string> removed;

  static constexpr std::string_view kRecordName = "AuthDiff";
  static constexpr auto record_fields() {
    return std::tuple(value::field("added", &AuthDiff::added), value::field("removed", &AuthDiff::removed));
  }

  // Fails when a provider's row cannot be built.
  static AuthDiff make(const std::set<common::auth::AuthInfo>& added,
                       const std::set<common::auth::AuthInfo>& removed);
  // {"added": [...], "removed": [...]}, compact.
  std::string to_json() const;
  value::QuorvaObject to_object() const;
  static AuthDiff from_object(value::QuorvaObject o);
  friend bool operator==(const AuthDiff&, const AuthDiff&) = default;
};

}  // namespace quorva::model::auth
