#include "common/auth/auth_info.h"

#include "base/error/error.h"
#include "base/json/record.h"

namespace quorva::common::auth {
namespace {

constexpr std::string_view kUntagged =
    "data did not match any variant of untagged enum SerializedAuthInfo";
constexpr std::string_view kCustomJwtTag = "customJwt";

std::optional<std::string> read_optional_string(json::Reader& r) {
  if (json::read_null_if_present(r)) return std::nullopt;
  return json::read_string(r);
}

// The tag: "customJwt", or 0 (the position of the only tagged form).
void read_tag(json::Reader& r) {
  if (r.peek() == json::Kind::kNumber) {
    json::Number n = r.read_number();
    if (n.as_u64() != std::optional<uint64_t>(0)) r.fail_data("invalid tag");
    return;
  }
  if (json::read_string(r) != kCustomJwtTag) r.fail_data("invalid tag");
}

// The custom JWT form of one provider's JSON text; none when it does not read as one.
std::optional<SerializedAuthInfo::CustomJwt> read_custom_jwt(std::string_view text) {
  try {
    json::Reader r(text);
    SerializedAuthInfo::CustomJwt out{};
    if (r.peek() == json::Kind::kArray) {
      r.begin_array();
      if (!r.next_element()) return std::nullopt;
      read_tag(r);
      if (!r.next_element()) return std::nullopt;
      out.application_id = read_optional_string(r);
      if (!r.next_element()) return std::nullopt;
      out.issuer = json::read_string(r);
      if (!r.next_element()) return std::nullopt;
      out.jwks = json::read_string(r);
      if (!r.next_element()) return std::nullopt;
      out.algorithm = read_signature_algorithm(r);
      if (r.next_element()) return std::nullopt;
      return out;
    }
    static constexpr std::string_view kFields[] = {"type", "applicationID", "issuer", "jwks",
                                                   "algorithm"};
    json::expect_object(r, "internally tagged enum");
    json::StructReader s(r, kFields);
    while (auto f = s.next()) {
      switch (*f) {
        case 0:
          read_tag(r);
          break;
        case 1:
          out.application_id = read_optional_string(r);
          break;
        case 2:
          out.issuer = json::read_string(r);
          break;
        case 3:
          out.jwks = json::read_string(r);
          break;
        case 4:
          out.algorithm = read_signature_algorithm(r);
          break;
      }
    }
    for (size_t f : {0, 2, 3, 4}) {
      if (!s.seen(f)) return std::nullopt;
    }
    return out;
  } catch (const errors::Error&) {
    return std::nullopt;
  }
}

std::optional<SerializedAuthInfo::Oidc> read_oidc(std::string_view text) {
  try {
    json::Reader r(text);
    if (r.peek() != json::Kind::kObject) return std::nullopt;
    static constexpr std::string_view kFields[] = {"applicationID", "domain"};
    json::expect_object(r, "struct Oidc");
    json::StructReader s(r, kFields);
    SerializedAuthInfo::Oidc out;
    while (auto f = s.next()) {
      (*f == 0 ? out.application_id : out.domain) = json::read_string(r);
    }
    if (!s.seen(0) || !s.seen(1)) return std::nullopt;
    return out;
  } catch (const errors::Error&) {
    return std::nullopt;
  }
}

// Removes every trailing "/".
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool audience_matches(const std::optional<std::string>& application_id,
                      std::span<const std::string> audiences) {
  if (!application_id) return true;
  for (const std::string& aud : audiences) {
    if (aud == *application_id) return true;
  }
  return false;
}

std::strong_ordering compare_text(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char>::compare orders bytes as unsigned char
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace

SerializedAuthInfo SerializedAuthInfo::read(json::Reader& r) {
  // Both forms are tried on the same text, so the value is taken whole first (this also reports
  // a syntax error where it is).
  std::string_view text = r.skip_value();
  if (auto jwt = read_custom_jwt(text)) return SerializedAuthInfo(std::move(*jwt));
  if (auto oidc = read_oidc(text)) return SerializedAuthInfo(std::move(*oidc));
  r.fail_data(std::string(kUntagged));
}

SerializedAuthInfo SerializedAuthInfo::from_json_text(std::string_view text) {
  json::Reader r(text);
  SerializedAuthInfo out = read(r);
  r.finish();
  return out;
}

SerializedAuthInfo SerializedAuthInfo::from_json(const json::Value& v) {
  return from_json_text(json::to_string(v));
}

void SerializedAuthInfo::write(json::Writer& w) const {
  w.begin_object();
  if (const auto* oidc = std::get_if<Oidc>(&v_)) {
    w.key("applicationID").string(oidc->application_id);
    w.key("domain").string(oidc->domain);
  } else {
    const auto& jwt = std::get<CustomJwt>(v_);
    w.key("type").string(kCustomJwtTag);
    w.key("applicationID");
    if (jwt.application_id) {
      w.string(*jwt.application_id);
    } else {
      w.null();
    }
    w.key("issuer").string(jwt.issuer);
    w.key("jwks").string(jwt.jwks);
    w.key("algorithm");
    write_signature_algorithm(w, jwt.algorithm);
  }
  w.end_object();
}

std::string SerializedAuthInfo::to_json_string() const {
  std::string out;
  json::Writer w(out);
  write(w);
  return out;
}

json::Value SerializedAuthInfo::to_json() const { return json::parse(to_json_string()); }

AuthInfo AuthInfo::from_serialized(SerializedAuthInfo serialized) {
  if (auto* oidc = std::get_if<SerializedAuthInfo::Oidc>(&serialized.variant())) {
    return Oidc{std::move(oidc->application_id), deserialize_issuer_url(oidc->domain)};
  }
  auto& jwt = std::get<SerializedAuthInfo::CustomJwt>(serialized.variant());
  return CustomJwt{std::move(jwt.application_id), deserialize_issuer_url(jwt.issuer),
                   std::move(jwt.jwks), jwt.algorithm};
}

SerializedAuthInfo AuthInfo::to_serialized() const {
  if (const auto* oidc = std::get_if<Oidc>(&v_)) {
    return SerializedAuthInfo::Oidc{oidc->application_id, oidc->domain.as_str()};
  }
  const auto& jwt = std::get<CustomJwt>(v_);
  return SerializedAuthInfo::CustomJwt{jwt.application_id, jwt.issuer.as_str(), jwt.jwks,
                                       jwt.algorithm};
}

bool AuthInfo::matches_token(std::span<const std::string> audiences,
                             std::string_view issuer) const {
  const IssuerUrl* provider_issuer;
  if (const auto* oidc = std::get_if<Oidc>(&v_)) {
    if (!audience_matches(oidc->application_id, audiences)) return false;
    provider_issuer = &oidc->domain;
  } else {
    const auto& jwt = std::get<CustomJwt>(v_);
    if (!audience_matches(jwt.application_id, audiences)) return false;
    provider_issuer = &jwt.issuer;
  }
  std::string token_issuer(issuer);
  if (!issuer.starts_with("https://") && !issuer.starts_with("http://")) {
    token_issuer = "https://" + token_issuer;
  }
  return trim_slashes(provider_issuer->as_str()) == trim_slashes(token_issuer);
}

std::strong_ordering operator<=>(const AuthInfo& a, const AuthInfo& b) {
  if (a.v_.index() != b.v_.index()) return a.v_.index() <=> b.v_.index();
  if (const auto* x = std::get_if<AuthInfo::Oidc>(&a.v_)) {
    const auto& y = std::get<AuthInfo::Oidc>(b.v_);
    if (auto c = compare_text(x->application_id, y.application_id); c != 0) return c;
    return compare_text(x->domain.as_str(), y.domain.as_str());
  }
  const auto& x = std::get<AuthInfo::CustomJwt>(a.v_);
  const auto& y = std::get<AuthInfo::CustomJwt>(b.v_);
  if (x.application_id.has_value() != y.application_id.has_value()) {
    return x.application_id.has_value() ? std::strong_ordering::greater
                                        : std::strong_ordering::less;
  }
  if (x.application_id) {
    if (auto c = compare_text(*x.application_id, *y.application_id); c != 0) return c;
  }
  if (auto c = compare_text(x.issuer.as_str(), y.issuer.as_str()); c != 0) return c;
  if (auto c = compare_text(x.jwks, y.jwks); c != 0) return c;
  return x.algorithm <=> y.algorithm;
}

}  // namespace quorva::common::auth
