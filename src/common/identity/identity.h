#pragma once
// The authenticated identity of a request, as far as the layers below the key and identity
// service need it: who the caller is and what an admin may do. The key and identity service
// authenticates callers and makes these values; credentials never enter them, so nothing here can
// leak a key or a token.
//
// An `Identity` is one of: an instance admin (the holder of an admin key), the system itself, a
// user (authenticated by an identity token), an admin acting as a user, or unknown (no or failed
// authentication, with the client error that explains it when there is one).
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/identity/admin_key.h"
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
  // The names of the operations the key allows; empty allows every operation.
  std::set<std::string> allowed_operations;
  // The access token that authenticated the caller, when one did.
  std::optional<uint64_t> token_id{};
  // The key exactly as presented: what is passed on when the caller's credential travels with a
  // call. It has no text form.
  AdminKey key{};
  // The client id of the application acting for the principal (recorded in audit events).
  std::optional<std::string> app_client_id{};
  // When the identity was established: the start of its expiry period.
  std::chrono::system_clock::time_point created{};
  bool is_read_only = false;

  // Compares the key texts too, so two identities made from different keys differ.
  friend bool operator==(const AdminIdentity& a, const AdminIdentity& b) {
    return a.instance_name == b.instance_name && a.principal == b.principal &&
           a.allowed_operations == b.allowed_operations && a.token_id == b.token_id &&
           a.key.as_str() == b.key.as_str() && a.app_client_id == b.app_client_id &&
           a.created == b.created && a.is_read_only == b.is_read_only;
  }
};

// A user token as presented. It has no text form, so it cannot reach a log line by accident.
class RawToken {
 public:
  RawToken() = default;
  explicit RawToken(std::string token) : token_(std::move(token)) {}
  // For passing the credential on (the Authorization header of a forwarded call) only.
  const std::string& as_str() const { return token_; }

 private:
  std::string token_;
};

struct UserIdentity {
  sync_types::SharedUserIdentityAttributes attributes;
  std::string subject{};
  std::string issuer{};
  RawToken raw_token{};
  std::chrono::system_clock::time_point expiration{};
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
  // Out of line: inlined, the optional's copy trips g++ 12's maybe-uninitialized warning.
  static Identity unknown(std::optional<errors::ErrorMetadata> error = std::nullopt);

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  Variant into_variant() && { return std::move(v_); }

  // The part of the identity that decides whether cached query results may be shared.
  IdentityCacheKey cache_key() const;

 private:
  Variant v_;
};

}  // namespace quorva::common::identity
