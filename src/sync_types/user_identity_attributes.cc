#include "sync_types/user_identity_attributes.h"

#include <array>
#include <string_view>

#include "base/error/error.h"
#include "base/json/record.h"
#include "value/heap_size.h"

namespace quorva::sync_types {

namespace {

using errors::Error;
using Attrs = UserIdentityAttributes;

// The standard keys after "tokenIdentifier", in the order they are written.
struct StandardKey {
  std::string_view key;
  std::optional<std::string> Attrs::*text = nullptr;
  std::optional<bool> Attrs::*flag = nullptr;
};

constexpr std::array<StandardKey, 20> kStandardKeys = {{
    {"issuer", &Attrs::issuer},
    {"subject", &Attrs::subject},
    {"name", &Attrs::name},
    {"givenName", &Attrs::given_name},
    {"familyName", &Attrs::family_name},
    {"nickname", &Attrs::nickname},
    {"preferredUsername", &Attrs::preferred_username},
    {"profileUrl", &Attrs::profile_url},
    {"pictureUrl", &Attrs::picture_url},
    {"websiteUrl", &Attrs::website_url},
    {"email", &Attrs::email},
    {"emailVerified", nullptr, &Attrs::email_verified},
    {"gender", &Attrs::gender},
    {"birthday", &Attrs::birthday},
    {"timezone", &Attrs::timezone},
    {"language", &Attrs::language},
    {"phoneNumber", &Attrs::phone_number},
    {"phoneNumberVerified", nullptr, &Attrs::phone_number_verified},
    {"address", &Attrs::address},
    {"updatedAt", &Attrs::updated_at},
}};

constexpr std::string_view kTokenIdentifierKey = "tokenIdentifier";

const StandardKey* find_standard(std::string_view key) {
  for (const auto& k : kStandardKeys) {
    if (k.key == key) return &k;
  }
  return nullptr;
}

}  // namespace

bool is_standard_identity_key(std::string_view key) {
  return key == kTokenIdentifierKey || find_standard(key) != nullptr;
}

UserIdentityAttributes::UserIdentityAttributes()
    : token_identifier(UserIdentifier::construct("quorva", "fake_user")) {}

UserIdentityAttributes UserIdentityAttributes::from_json(const json::Value& v) {
  if (!v.is_object()) {
    throw Error(json::invalid_type(json::describe(v), "struct UserIdentityAttributesJson"));
  }
  UserIdentityAttributes out;
  std::optional<std::string> token_identifier;
  for (const auto& member : v.as_object()) {
    const json::Value& value = member.value;
    if (member.key == kTokenIdentifierKey) {
      if (value.is_null()) {
        token_identifier.reset();
      } else if (value.is_string()) {
        token_identifier = value.as_string();
      } else {
        throw Error(json::invalid_type(json::describe(value), "a string"));
      }
    } else if (const StandardKey* k = find_standard(member.key)) {
      if (k->text) {
        if (value.is_null()) {
          (out.*(k->text)).reset();
        } else if (value.is_string()) {
          out.*(k->text) = value.as_string();
        } else {
          throw Error(json::invalid_type(json::describe(value), "a string"));
        }
      } else {
        if (value.is_null()) {
          (out.*(k->flag)).reset();
        } else if (value.is_bool()) {
          out.*(k->flag) = value.as_bool();
        } else {
          throw Error(json::invalid_type(json::describe(value), "a boolean"));
        }
      }
    } else {
      out.custom_claims.insert_or_assign(member.key, json::to_string(value));
    }
  }
  if (token_identifier) {
    out.token_identifier = UserIdentifier(std::move(*token_identifier));
  } else if (out.issuer && out.subject) {
    out.token_identifier = UserIdentifier::construct(*out.issuer, *out.subject);
  } else {
    throw Error("Either \"tokenIdentifier\" or \"issuer\" and \"subject\" must be set");
  }
  return out;
}

json::Value UserIdentityAttributes::to_json() const {
  // Parse every claim first, so that a bad one fails the whole conversion before anything is
  // built.
  std::vector<std::pair<const std::string*, json::Value>> claims;
  claims.reserve(custom_claims.size());
  for (const auto& [name, text] : custom_claims) {
    // A claim must never masquerade as a standard attribute (a token carrying its own
    // "tokenIdentifier" claim would otherwise rename the user).
    if (is_standard_identity_key(name)) continue;
    claims.emplace_back(&name, json::parse(text));
  }
  json::Object obj;
  obj.reserve(1 + kStandardKeys.size() + claims.size());
  obj.push_back(std::string(kTokenIdentifierKey), json::Value(token_identifier.as_str()));
  for (const auto& k : kStandardKeys) {
    if (k.text) {
      if (const auto& text = this->*(k.text)) obj.push_back(std::string(k.key), json::Value(*text));
    } else if (const auto& flag = this->*(k.flag)) {
      obj.push_back(std::string(k.key), json::Value(*flag));
    }
  }
  for (auto& [name, value] : claims) obj.push_back(*name, std::move(value));
  return json::Value(std::move(obj));
}

uint64_t UserIdentityAttributes::heap_size() const {
  uint64_t total = value::string_heap_size(token_identifier.as_str());
  for (const auto& k : kStandardKeys) {
    if (k.text) total += value::heap_size_of(this->*(k.text));
  }
  return total;
}

}  // namespace quorva::sync_types
