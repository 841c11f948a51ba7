#include "common/identity/identity.h"

#include "common/identity/identity_cache_key.h"

namespace quorva::common::identity {

Identity Identity::unknown(std::optional<errors::ErrorMetadata> error) {
  return Identity(Unknown{std::move(error)});
}

IdentityCacheKey Identity::cache_key() const {
  struct Visitor {
    IdentityCacheKey operator()(const InstanceAdmin& a) const {
      return IdentityCacheKey::DeploymentAdmin{a.admin.instance_name, a.admin.allowed_operations};
    }
    IdentityCacheKey operator()(const System&) const { return IdentityCacheKey::System{}; }
    IdentityCacheKey operator()(const User& u) const {
      return IdentityCacheKey::User{u.user.attributes};
    }
    // An admin acting as a user sees what that user sees, so it shares the user's cache entries.
    IdentityCacheKey operator()(const ActingUser& a) const {
      return IdentityCacheKey::User{a.attributes};
    }
    IdentityCacheKey operator()(const Unknown& u) const {
      if (!u.error) return IdentityCacheKey::Unknown{};
      return IdentityCacheKey::Unknown{u.error->display()};
    }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace quorva::common::identity
