#include "keybroker/identity.h"

#include "common/knobs/knobs.h"

namespace quorva::keybroker {
namespace {

namespace id = common::identity;
using id::Identity;

const id::AdminIdentity* admin_of(const Identity& identity) {
  if (const auto* a = std::get_if<Identity::InstanceAdmin>(&identity.variant())) return &a->admin;
  if (const auto* a = std::get_if<Identity::ActingUser>(&identity.variant())) return &a->admin;
  return nullptr;
}

// Age since creation; zero when the creation time lies ahead.
std::chrono::nanoseconds age(const id::AdminIdentity& admin, WallTime now) {
  if (now <= admin.created) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - admin.created);
}

std::chrono::nanoseconds expiration_delay() {
  return *common::knobs::ADMIN_IDENTITY_EXPIRATION_DELAY;
}

void check_not_expired(const id::AdminIdentity& admin, WallTime now) {
  if (age(admin, now) > expiration_delay()) throw errors::Error(AdminIdentityExpired{});
}

}  // namespace

bool check_valid(const Identity& identity, WallTime now) {
  const id::AdminIdentity* admin = admin_of(identity);
  if (admin == nullptr) return false;
  check_not_expired(*admin, now);
  return age(*admin, now) >
         std::chrono::nanoseconds(*common::knobs::ADMIN_IDENTITY_REVALIDATION_DELAY);
}

std::vector<DeploymentOp> allowed_ops(const id::AdminIdentity& admin, WallTime now) {
  check_not_expired(admin, now);
  std::vector<DeploymentOp> out;
  for (DeploymentOp op : all_deployment_ops()) {
    if (is_operation_allowed(admin, op)) out.push_back(op);
  }
  return out;
}

bool is_operation_allowed(const id::AdminIdentity& admin, DeploymentOp op, WallTime now) {
  check_not_expired(admin, now);
  return is_operation_allowed(admin, op);
}

std::string_view identity_tag_value(const Identity& identity) {
  struct Visitor {
    std::string_view operator()(const Identity::InstanceAdmin&) const { return "instance_admin"; }
    std::string_view operator()(const Identity::System&) const { return "system"; }
    std::string_view operator()(const Identity::User&) const { return "user"; }
    std::string_view operator()(const Identity::ActingUser& a) const {
      return std::holds_alternative<id::AdminIdentityPrincipal::Member>(a.admin.principal.who)
                 ? "member_acting_user"
                 : "team_acting_user";
    }
    std::string_view operator()(const Identity::Unknown&) const { return "unknown"; }
  };
  return std::visit(Visitor{}, identity.variant());
}

metrics::MetricLabel identity_tag(const Identity& identity) {
  return metrics::MetricLabel("identity", identity_tag_value(identity));
}

std::optional<std::string> app_client_id(const Identity& identity) {
  const id::AdminIdentity* admin = admin_of(identity);
  return admin != nullptr ? admin->app_client_id : std::nullopt;
}

std::optional<std::string> instance_name(const Identity& identity) {
  if (const auto* a = std::get_if<Identity::InstanceAdmin>(&identity.variant())) {
    return a->admin.instance_name;
  }
  return std::nullopt;
}

std::optional<events::audit_log_lines::QuorvaActorVar> quorva_actor_var(const Identity& identity) {
  using Actor = events::audit_log_lines::QuorvaActorVar;
  const id::AdminIdentity* admin = admin_of(identity);
  if (admin == nullptr) return std::nullopt;
  std::optional<uint64_t> member;
  if (const auto* m = std::get_if<id::AdminIdentityPrincipal::Member>(&admin->principal.who)) {
    member = m->id.value;
  }
  std::optional<Actor> actor;
  if (admin->token_id) {
    Actor::Token token;
    token.member_id = member;
    token.token_id = *admin->token_id;
    token.client_id = admin->app_client_id;
    actor.emplace(Actor{std::move(token)});
  } else if (member) {
    actor.emplace(Actor{Actor::Member{*member}});
  }
  return actor;
}

sync_types::AuthenticationToken authentication_token_from(const Identity& identity) {
  using Token = sync_types::AuthenticationToken;
  struct Visitor {
    Token operator()(const Identity::InstanceAdmin& a) const {
      return Token{Token::Admin{a.admin.key.as_str(), std::nullopt}};
    }
    Token operator()(const Identity::System&) const { return Token{Token::None{}}; }
    Token operator()(const Identity::User& u) const {
      return Token{Token::User{u.user.raw_token.as_str()}};
    }
    Token operator()(const Identity::ActingUser& a) const {
      std::optional<sync_types::UserIdentityAttributes> attributes;
      if (a.attributes) attributes = *a.attributes;
      return Token{Token::Admin{a.admin.key.as_str(), std::move(attributes)}};
    }
    Token operator()(const Identity::Unknown&) const { return Token{Token::None{}}; }
  };
  return std::visit(Visitor{}, identity.variant());
}

}  // namespace quorva::keybroker
