#include "common/auth/signature_algorithm.h"

#include <fmt/format.h>

#include "base/json/record.h"
#include "errors/error_metadata.h"

namespace quorva::common::auth {
namespace {

constexpr std::string_view kExpected = "enum SignatureAlgorithm";

SignatureAlgorithm algorithm_named(json::Reader& r, std::string_view name) {
  if (name == "RS256") return SignatureAlgorithm::RS256;
  if (name == "ES256") return SignatureAlgorithm::ES256;
  r.fail_data(json::unknown_variant(name, json::expected_names({"RS256", "ES256"})));
}

}  // namespace

std::string_view signature_algorithm_name(SignatureAlgorithm a) {
  return a == SignatureAlgorithm::RS256 ? "RS256" : "ES256";
}

SignatureAlgorithm read_signature_algorithm(json::Reader& r) {
  switch (r.peek()) {
    case json::Kind::kString: {
      std::string scratch;
      return algorithm_named(r, r.read_string(scratch));
    }
    case json::Kind::kObject: {
      // {"RS256": null}: the algorithm as a variant without data.
      r.begin_object();
      std::string name;
      if (!r.next_member(name)) r.fail_data(json::invalid_type("map", kExpected));
      SignatureAlgorithm a = algorithm_named(r, name);
      if (r.peek() != json::Kind::kNull) {
        r.fail_data(json::invalid_type(json::describe_next(r), "unit variant"));
      }
      r.read_null();
      std::string extra;
      if (r.next_member(extra)) r.fail_data(json::invalid_type("map", kExpected));
      return a;
    }
    default:
      r.fail_data(json::invalid_type(json::describe_next(r), kExpected));
  }
}

void write_signature_algorithm(json::Writer& w, SignatureAlgorithm a) {
  w.string(signature_algorithm_name(a));
}

std::string signature_algorithm_to_string(SignatureAlgorithm a) {
  std::string out;
  json::write_string(out, signature_algorithm_name(a));
  return out;
}

SignatureAlgorithm signature_algorithm_from_str(std::string_view text) {
  try {
    json::Reader r(text);
    SignatureAlgorithm a = read_signature_algorithm(r);
    r.finish();
    return a;
  } catch (errors::Error& e) {
    throw std::move(e).context(errors::ErrorMetadata::bad_request(
        "InvalidSignatureAlgorithm",
        fmt::format("Invalid signature algorithm (only RS256 and ES256 are supported): {}", text)));
  }
}

}  // namespace quorva::common::auth
