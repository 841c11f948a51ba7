#pragma once
// The identity part of the key of a cached query result: two callers may share a cached result
// only when their keys are equal. Admins share by deployment and allowed operations, users by
// their full attributes (an admin acting as a user shares with that user).
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "sync_types/user_identity_attributes.h"

namespace quorva::common::identity {

class IdentityCacheKey {
 public:
  struct DeploymentAdmin {
    std::string deployment_name;
    std::set<std::string> allowed_ops;
  };
  struct System {};
  struct User {
    sync_types::SharedUserIdentityAttributes attributes;  // never null
  };
  struct Unknown {
    // The display form of the error that made the identity unknown.
    std::optional<std::string> error;
  };
  using Variant = std::variant<DeploymentAdmin, System, User, Unknown>;

  IdentityCacheKey(Variant v);  // NOLINT(google-explicit-constructor)
  // From any one variant: `IdentityCacheKey key = IdentityCacheKey::System{};`.
  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, IdentityCacheKey> &&
           !std::is_same_v<std::decay_t<T>, Variant> && std::is_constructible_v<Variant, T>)
      IdentityCacheKey(T&& alternative)  // NOLINT(google-explicit-constructor)
      : IdentityCacheKey(Variant(std::forward<T>(alternative))) {}

  const Variant& variant() const { return v_; }

  // Same variant and equal contents; `User` keys compare the attributes field by field unless
  // they share one record.
  friend bool operator==(const IdentityCacheKey& a, const IdentityCacheKey& b);

  // The heap bytes the key owns: the name and operation texts of an admin key, the attributes of
  // a user key, the error text of an unknown key.
  uint64_t heap_size() const;

  // DeploymentAdmin { deployment_name: "...", allowed_ops: {"...", ...} }, System,
  // User(UserIdentityAttributes { ... }), Unknown(Some("...")) / Unknown(None).
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const IdentityCacheKey& k) {
    return os << k.debug_string();
  }

 private:
  Variant v_;
};

}  // namespace quorva::common::identity
