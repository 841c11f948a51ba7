#include "model/auth/types.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "common/auth/signature_algorithm.h"
#include "common/components/text_forms.h"
#include "value/value_json.h"
#include "value/record.h"

namespace quorva::model::auth {

using common::auth::AuthInfo;
using common::auth::IssuerUrl;

namespace {

std::optional<value::QuorvaValue> take(value::FieldMap& fields, std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  value::QuorvaValue v = std::move(it->second);
  fields.erase(it);
  return v;
}

// "Some(" and the value's debug text and ")".
std::string found(const value::QuorvaValue& v) { return "Some(" + v.debug_string() + ")"; }

std::optional<std::string> string_of(const std::optional<value::QuorvaValue>& v) {
  if (!v) return std::nullopt;
  if (const auto* s = v->as_string()) return std::string(s->as_str());
  return std::nullopt;
}

IssuerUrl issuer_url(const std::string& text) {
  std::optional<url::Url> parsed = url::Url::parse(text);
  if (!parsed) throw errors::Error("Invalid URL " + common::components::quote_text(text) + ": not an absolute URL");
  return IssuerUrl(text, std::move(*parsed));
}

value::QuorvaValue text(std::string_view s) { return value::QuorvaValue::string(s); }

value::FieldName name(std::string_view n) { return value::FieldName::from_str(n); }

}  // namespace

AuthInfoPersisted AuthInfoPersisted::from_object(value::QuorvaObject o) {
  value::FieldMap fields = std::move(o).into_map();
  std::optional<value::QuorvaValue> type = take(fields, "type");
  bool custom = false;
  if (type) {
    std::optional<std::string> t = string_of(type);
    if (t == "customJwt") {
      custom = true;
    } else if (t != "oidc") {
      throw errors::Error("Missing or invalid type field for AuthInfo: " + found(*type));
    }
  }
  if (!custom) {
    std::optional<std::string> application_id = string_of(take(fields, "applicationID"));
    if (!application_id) throw errors::Error("Missing or invalid applicationID field for AuthInfo");
    std::optional<std::string> domain = string_of(take(fields, "domain"));
    if (!domain) throw errors::Error("Missing or invalid domain field for AuthInfo");
    return AuthInfoPersisted{AuthInfo(AuthInfo::Oidc{std::move(*application_id), issuer_url(*domain)})};
  }
  std::optional<std::string> application_id;
  if (std::optional<value::QuorvaValue> v = take(fields, "applicationID"); v && !v->is_null()) {
    application_id = string_of(v);
    if (!application_id) throw errors::Error("Invalid applicationID field for AuthInfo: " + found(*v));
  }
  std::optional<std::string> issuer = string_of(take(fields, "issuer"));
  if (!issuer) throw errors::Error("Missing or invalid issuer field for AuthInfo");
  IssuerUrl issuer_parsed = issuer_url(*issuer);
  std::optional<std::string> jwks = string_of(take(fields, "jwks"));
  if (!jwks) throw errors::Error("Missing or invalid jwks field for AuthInfo");
  std::optional<std::string> algorithm = string_of(take(fields, "algorithm"));
  if (!algorithm) throw errors::Error("Missing or invalid algorithm field for AuthInfo");
  return AuthInfoPersisted{AuthInfo(AuthInfo::CustomJwt{std::move(application_id), std::move(issuer_parsed),
                                                        std::move(*jwks),
                                                        common::auth::signature_algorithm_from_str(*algorithm)})};
}

value::QuorvaObject AuthInfoPersisted::to_object() const {
  value::FieldMap fields;
  if (const auto* oidc = std::get_if<AuthInfo::Oidc>(&info.variant())) {
    fields.emplace(name("applicationID"), text(oidc->application_id));
    fields.emplace(name("domain"), text(oidc->domain.as_str()));
  } else {
    const auto& jwt = std::get<AuthInfo::CustomJwt>(info.variant());
    fields.emplace(name("algorithm"), text(common::auth::signature_algorithm_to_string(jwt.algorithm)));
    fields.emplace(name("applicationID"),
                   jwt.application_id ? text(*jwt.application_id) : value::QuorvaValue::null());
    fields.emplace(name("issuer"), text(jwt.issuer.as_str()));
    fields.emplace(name("jwks"), text(jwt.jwks));
    fields.emplace(name("type"), text("customJwt"));
  }
  return value::QuorvaObject::try_from(std::move(fields));
}

AuthDiff AuthDiff::make(const std::set<AuthInfo>& added, const std::set<AuthInfo>& removed) {
  AuthDiff out;
  for (const AuthInfo& a : added) out.added.push_back(value::json_serialize(AuthInfoPersisted{a}.to_object()));
  for (const AuthInfo& r : removed) out.removed.push_back(value::json_serialize(AuthInfoPersisted{r}.to_object()));
  return out;
}

std::string AuthDiff::to_json() const { return json::to_string(value::to_json(*this)); }

value::QuorvaObject AuthDiff::to_object() const { return value::to_object(*this); }

AuthDiff AuthDiff::from_object(value::QuorvaObject o) {
  return value::from_value<AuthDiff>(value::QuorvaValue(std::move(o)));
}

}  // namespace quorva::model::auth
