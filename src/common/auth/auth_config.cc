#include "common/auth/auth_config.h"

#include "base/json/record.h"

namespace quorva::common::auth {

SerializedAuthConfig SerializedAuthConfig::read(json::Reader& r) {
  static constexpr std::string_view kFields[] = {"providers"};
  json::expect_object(r, "struct SerializedAuthConfig");
  json::StructReader s(r, kFields);
  SerializedAuthConfig out;
  while (s.next()) {
    json::expect_array(r, "a sequence");
    while (r.next_element()) out.providers.push_back(SerializedAuthInfo::read(r));
  }
  s.require(0);
  return out;
}

SerializedAuthConfig SerializedAuthConfig::from_json_text(std::string_view text) {
  json::Reader r(text);
  SerializedAuthConfig out = read(r);
  r.finish();
  return out;
}

void SerializedAuthConfig::write(json::Writer& w) const {
  w.begin_object().key("providers").begin_array();
  for (const SerializedAuthInfo& p : providers) p.write(w);
  w.end_array().end_object();
}

std::string SerializedAuthConfig::to_json_string() const {
  std::string out;
  json::Writer w(out);
  write(w);
  return out;
}

AuthConfig AuthConfig::from_serialized(SerializedAuthConfig serialized) {
  AuthConfig out;
  out.providers.reserve(serialized.providers.size());
  for (SerializedAuthInfo& p : serialized.providers) {
    out.providers.push_back(AuthInfo::from_serialized(std::move(p)));
  }
  return out;
}

SerializedAuthConfig AuthConfig::to_serialized() const {
  SerializedAuthConfig out;
  out.providers.reserve(providers.size());
  for (const AuthInfo& p : providers) out.providers.push_back(p.to_serialized());
  return out;
}

}  // namespace quorva::common::auth
