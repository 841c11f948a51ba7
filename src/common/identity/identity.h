#pragma once
// The authenticated identity of a request, as far as the layers below the key and identity
// service need it: who the caller is and what an admin may do. The key and identity service
// authenticates callers and makes these values; credentials never enter them, so nothing here can
// leak a key or a token.
//
// An `Identity` is one of: an instance admin (the holder of an admin key), the system itself, a
// user (authenticated by an identity token), an admin acting as a user, or unknown (no or failed
// authentication, with the client error that explains it when there is one).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/types/team_ids.h"
#include "errors/error_metadata.h"
#include "sync_types/user_identity_attributes.h"

namespace quorva::common::identity {

class IdentityCacheKey;

using MemberId = types::MemberId;
using TeamId = types::TeamId;

// On whose behalf an admin key was issued: a team member, or a whole team.
struct AdminIdentityPrincipal {
  struct Member {
    MemberId id;
    friend bool operator==(const Member&, const Member&) = default;
  };
  struct Team {
    TeamId id;
    friend bool operator==(const Team&, const Team&) = default;
  };
  std::variant<Member, Team> who;

  friend bool operator==(const AdminIdentityPrincipal&, const AdminIdentityPrincipal&) = default;
};

struct AdminIdentity {
  // The name of the instance (deployment) the key is for.
  std::string instance_name;
  AdminIdentityPrincipal principal;
  // The operations the key allows.
  std::set<std::string> allowed_operations;

  friend bool operator==(const AdminIdentity&, const AdminIdentity&) = default;
};

struct UserIdentity {
  sync_types::SharedUserIdentityAttributes attributes;
};

class Identity {
 public:
  struct InstanceAdmin {
    AdminIdentity admin;
  };
  struct System {};
  struct User {
    UserIdentity user;
  };
  struct ActingUser {
    AdminIdentity admin;
    sync_types::SharedUserIdentityAttributes attributes;
  };
  struct Unknown {
    std::optional<errors::ErrorMetadata> error;
  };
  using Variant = std::variant<InstanceAdmin, System, User, ActingUser, Unknown>;

  Identity(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, Identity> &&
           !std::is_same_v<std::decay_t<T>, Variant> && std::is_constructible_v<Variant, T>)
      Identity(T&& alternative)  // NOLINT(google-explicit-constructor)
      : v_(std::forward<T>(alternative)) {}
  static Identity system() { return Identity(System{}); }
  static Identity unknown(std::optional<errors::ErrorMetadata> error = std::nullopt) {
    return Identity(Unknown{std::move(error)});
  }

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  Variant into_variant() && { return std::move(v_); }

  // The part of the identity that decides whether cached query results may be shared.
  IdentityCacheKey cache_key() const;

 private:
  Variant v_;
};

}  // namespace quorva::common::identity
