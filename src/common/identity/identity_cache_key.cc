#include "common/identity/identity_cache_key.h"

#include "base/error/panic.h"
#include "base/json/json.h"
#include "value/heap_size.h"

namespace quorva::common::identity {
namespace {

uint64_t checked_add(uint64_t a, uint64_t b) {
  uint64_t r;
  QUORVA_CHECK(!__builtin_add_overflow(a, b, &r), "identity cache key heap size overflows");
  return r;
}

std::string quoted(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

std::string debug_optional(const std::optional<std::string>& s) {
  return s ? "Some(" + quoted(*s) + ")" : "None";
}
std::string debug_optional(const std::optional<bool>& b) {
  if (!b) return "None";
  return *b ? "Some(true)" : "Some(false)";
}

std::string attributes_debug(const sync_types::UserIdentityAttributes& a) {
  std::string out =
      "UserIdentityAttributes { token_identifier: " + a.token_identifier.debug_string();
  auto field = [&out](std::string_view name, const auto& value) {
    out += ", ";
    out += name;
    out += ": ";
    out += debug_optional(value);
  };
  field("issuer", a.issuer);
  field("subject", a.subject);
  field("name", a.name);
  field("given_name", a.given_name);
  field("family_name", a.family_name);
  field("nickname", a.nickname);
  field("preferred_username", a.preferred_username);
  field("profile_url", a.profile_url);
  field("picture_url", a.picture_url);
  field("website_url", a.website_url);
  field("email", a.email);
  field("email_verified", a.email_verified);
  field("gender", a.gender);
  field("birthday", a.birthday);
  field("timezone", a.timezone);
  field("language", a.language);
  field("phone_number", a.phone_number);
  field("phone_number_verified", a.phone_number_verified);
  field("address", a.address);
  field("updated_at", a.updated_at);
  out += ", custom_claims: {";
  bool first = true;
  for (const auto& [name, value] : a.custom_claims) {
    if (!first) out += ", ";
    first = false;
    out += quoted(name) + ": " + quoted(value);
  }
  out += "} }";
  return out;
}

}  // namespace

IdentityCacheKey::IdentityCacheKey(Variant v) : v_(std::move(v)) {
  if (const auto* u = std::get_if<User>(&v_)) {
    QUORVA_CHECK(u->attributes != nullptr, "identity cache key without user attributes");
  }
}

bool operator==(const IdentityCacheKey& a, const IdentityCacheKey& b) {
  using K = IdentityCacheKey;
  if (a.v_.index() != b.v_.index()) return false;
  if (const auto* x = std::get_if<K::DeploymentAdmin>(&a.v_)) {
    const auto& y = std::get<K::DeploymentAdmin>(b.v_);
    return x->deployment_name == y.deployment_name && x->allowed_ops == y.allowed_ops;
  }
  if (std::holds_alternative<K::System>(a.v_)) return true;
  if (const auto* x = std::get_if<K::User>(&a.v_)) {
    const auto& y = std::get<K::User>(b.v_);
    return x->attributes == y.attributes || *x->attributes == *y.attributes;
  }
  return std::get<K::Unknown>(a.v_).error == std::get<K::Unknown>(b.v_).error;
}

uint64_t IdentityCacheKey::heap_size() const {
  if (const auto* admin = std::get_if<DeploymentAdmin>(&v_)) {
    uint64_t total = value::string_heap_size(admin->deployment_name);
    for (const std::string& op : admin->allowed_ops) {
      total = checked_add(total, value::string_heap_size(op));
    }
    return total;
  }
  if (const auto* user = std::get_if<User>(&v_)) return user->attributes->heap_size();
  if (const auto* unknown = std::get_if<Unknown>(&v_)) {
    return unknown->error ? value::string_heap_size(*unknown->error) : 0;
  }
  return 0;
}

std::string IdentityCacheKey::debug_string() const {
  if (const auto* admin = std::get_if<DeploymentAdmin>(&v_)) {
    std::string out =
        "DeploymentAdmin { deployment_name: " + quoted(admin->deployment_name) + ", allowed_ops: {";
    bool first = true;
    for (const std::string& op : admin->allowed_ops) {
      if (!first) out += ", ";
      first = false;
      out += quoted(op);
    }
    return out + "} }";
  }
  if (std::holds_alternative<System>(v_)) return "System";
  if (const auto* user = std::get_if<User>(&v_)) {
    return "User(" + attributes_debug(*user->attributes) + ")";
  }
  return "Unknown(" + debug_optional(std::get<Unknown>(v_).error) + ")";
}

}  // namespace quorva::common::identity
