#include "common/identity/inert_identity.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/error/panic.h"
#include "cmd_util/env.h"

namespace quorva::common::identity {
namespace {

uint64_t parse_id(std::string_view text) {
  cmd_util::env::ParseIntError e{};
  std::optional<uint64_t> id = cmd_util::env::parse_unsigned(text, UINT64_MAX, &e);
  if (!id) throw errors::Error(e.message());
  return *id;
}

// Splits "{id}:{token identifier}" for the two acting-as-user forms.
std::pair<uint64_t, std::string> acting_parts(std::string_view whole, std::string_view instance) {
  size_t colon = instance.find(':');
  if (colon == std::string_view::npos) {
    throw errors::Error(fmt::format("Missing instance in identity string {}", whole));
  }
  return {parse_id(instance.substr(0, colon)), std::string(instance.substr(colon + 1))};
}

}  // namespace

InertIdentity InertIdentity::from_identity(Identity identity) {
  struct Visitor {
    InertIdentity operator()(Identity::InstanceAdmin& a) const {
      return InstanceAdmin{std::move(a.admin.instance_name)};
    }
    InertIdentity operator()(Identity::System&) const { return System{}; }
    InertIdentity operator()(Identity::User& u) const {
      QUORVA_CHECK(u.user.attributes != nullptr, "user identity without attributes");
      return User{u.user.attributes->token_identifier.as_str()};
    }
    InertIdentity operator()(Identity::ActingUser& a) const {
      QUORVA_CHECK(a.attributes != nullptr, "acting-user identity without attributes");
      std::string token = a.attributes->token_identifier.as_str();
      if (const auto* member =
              std::get_if<AdminIdentityPrincipal::Member>(&a.admin.principal.who)) {
        return MemberActingUser{member->id, std::move(token)};
      }
      return TeamActingUser{std::get<AdminIdentityPrincipal::Team>(a.admin.principal.who).id,
                            std::move(token)};
    }
    // The error is dropped: it may quote what the caller sent.
    InertIdentity operator()(Identity::Unknown&) const { return Unknown{}; }
  };
  Identity::Variant v = std::move(identity).into_variant();
  return std::visit(Visitor{}, v);
}

InertIdentity InertIdentity::parse(std::string_view text) {
  if (text == "unknown") return Unknown{};
  if (text == "system") return System{};
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    throw errors::Error(fmt::format("Missing instance in identity string {}", text));
  }
  std::string_view type = text.substr(0, colon);
  std::string_view instance = text.substr(colon + 1);
  if (type == "admin") return InstanceAdmin{std::string(instance)};
  if (type == "user") return User{std::string(instance)};
  if (type == "member_acting_as_user" || type == "impersonated_user") {
    auto [id, token] = acting_parts(text, instance);
    return MemberActingUser{MemberId{id}, std::move(token)};
  }
  if (type == "team_acting_as_user") {
    auto [id, token] = acting_parts(text, instance);
    return TeamActingUser{TeamId{id}, std::move(token)};
  }
  throw errors::Error(fmt::format("Unrecognized identity type {}", text));
}

std::string InertIdentity::to_string() const {
  struct Visitor {
    std::string operator()(const InstanceAdmin& a) const { return "admin:" + a.instance_name; }
    std::string operator()(const System&) const { return "system"; }
    std::string operator()(const Unknown&) const { return "unknown"; }
    std::string operator()(const User& u) const { return "user:" + u.token_identifier; }
    std::string operator()(const MemberActingUser& m) const {
      return fmt::format("member_acting_as_user:{}:{}", m.member_id.value, m.token_identifier);
    }
    std::string operator()(const TeamActingUser& t) const {
      return fmt::format("team_acting_as_user:{}:{}", t.team_id.value, t.token_identifier);
    }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace quorva::common::identity
