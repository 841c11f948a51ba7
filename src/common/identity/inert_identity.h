#pragma once
// A secret-free copy of a request's identity: what is stored with session requests, used as a
// metric tag and logged wherever an identity must be recorded. It keeps only names and ids, never
// a key or a token, so it is safe to show.
//
// Text form (Display and parse are inverse for every variant):
//   "admin:{instance}"  "system"  "unknown"  "user:{token identifier}"
//   "member_acting_as_user:{member id}:{token identifier}"
//   "team_acting_as_user:{team id}:{token identifier}"
// The last part is always taken whole, so it may contain ":". The older type word
// "impersonated_user" is read as a member acting as a user.
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/identity/identity.h"

namespace quorva::common::identity {

class InertIdentity {
 public:
  struct InstanceAdmin {
    std::string instance_name;
    friend bool operator==(const InstanceAdmin&, const InstanceAdmin&) = default;
  };
  struct System {
    friend bool operator==(const System&, const System&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  struct User {
    std::string token_identifier;
    friend bool operator==(const User&, const User&) = default;
  };
  struct MemberActingUser {
    MemberId member_id;
    std::string token_identifier;
    friend bool operator==(const MemberActingUser&, const MemberActingUser&) = default;
  };
  struct TeamActingUser {
    TeamId team_id;
    std::string token_identifier;
    friend bool operator==(const TeamActingUser&, const TeamActingUser&) = default;
  };
  using Variant =
      std::variant<InstanceAdmin, System, Unknown, User, MemberActingUser, TeamActingUser>;

  InertIdentity(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, InertIdentity> &&
           !std::is_same_v<std::decay_t<T>, Variant> && std::is_constructible_v<Variant, T>)
      InertIdentity(T&& alternative)  // NOLINT(google-explicit-constructor)
      : v_(std::forward<T>(alternative)) {}

  // Keeps names and ids only; an unknown identity's error is dropped.
  static InertIdentity from_identity(Identity identity);

  // Throws plain errors: "Missing instance in identity string {}", "Unrecognized identity type
  // {}" (both with the whole text) and the integer parser's errors for a bad member or team id.
  static InertIdentity parse(std::string_view text);
  std::string to_string() const;

  const Variant& variant() const { return v_; }

  friend bool operator==(const InertIdentity&, const InertIdentity&) = default;
  friend std::ostream& operator<<(std::ostream& os, const InertIdentity& i) {
    return os << i.to_string();
  }

 private:
  Variant v_;
};

}  // namespace quorva::common::identity
