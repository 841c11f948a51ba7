#include "isolate/environment/auth_config.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "errors/error_metadata.h"

namespace quorva::isolate {
namespace {

errors::Error bad_request(std::string_view tag, std::string message) {
  return errors::Error(errors::ErrorMetadata::bad_request(std::string(tag), std::move(message)));
}

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string_view without_trailing_slash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

errors::Error missing_export_error() {
  return bad_request("AuthConfigMissingExportError", "auth config file is missing default export.");
}

errors::Error config_not_matching_schema_error(std::string_view reason) {
  return bad_request(
      "AuthConfigNotMatchingSchemaError",
      fmt::format("auth config file must include a list of provider credentials: {}", reason));
}

std::string strip_position(std::string_view text) {
  // "... at line <digits> column <digits>" at the very end.
  const size_t column = text.rfind(" column ");
  if (column == std::string_view::npos || !is_digits(text.substr(column + 8)))
    return std::string(text);
  const std::string_view head = text.substr(0, column);
  const size_t line = head.rfind("at line ");
  if (line == std::string_view::npos || !is_digits(head.substr(line + 8))) return std::string(text);
  return std::string(text.substr(0, line));
}

std::optional<errors::Error> check_for_common_confusions(std::string_view json_text,
                                                         std::string_view shared_issuer_url) {
  json::Value config;
  try {
    config = json::parse(json_text);
  } catch (const errors::Error& e) {
    return config_not_matching_schema_error(strip_position(e.what()));
  }
  const json::Value* providers = config.find("providers");
  if (providers == nullptr || !providers->is_array()) return std::nullopt;
  const json::Array& entries = providers->as_array();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].is_object()) continue;
    const json::Object& entry = entries[i].as_object();
    const json::Value* issuer = entry.find("issuer");
    const json::Value* type = entry.find("type");
    const std::string type_text =
        type != nullptr && type->is_string() ? type->as_string() : "unknown";
    if (entry.find("applicationId") != nullptr || entry.find("applicationid") != nullptr) {
      return config_not_matching_schema_error(fmt::format(
          "Provider at index {} must have applicationID property spelled lowercase 'application', "
          "capital I, capital D.",
          i));
    }
    if (type_text == "oidc" || type_text == "unknown") {
      if (issuer != nullptr) {
        return config_not_matching_schema_error(
            fmt::format("Provider at index {} is oidc so cannot have an 'issuer' specified.", i));
      }
    } else if (type_text == "customJwt") {
      if (entry.find("domain") != nullptr) {
        return config_not_matching_schema_error(fmt::format(
            "Provider at index {} is a customJwt so cannot have a 'domain' specified", i));
      }
    } else {
      return config_not_matching_schema_error(
          fmt::format("Provider at index {} has unexpected 'type' value '{}'", i, type_text));
    }
    if (issuer != nullptr && issuer->is_string() &&
        without_trailing_slash(issuer->as_string()) == without_trailing_slash(shared_issuer_url) &&
        entry.find("applicationID") == nullptr) {
      return bad_request(
          "InsecureConfiguration",
          fmt::format(
              "This auth configuration appears potentially insecure: Provider at index {} has "
              "an issuer that is shared among many applications, so must to specify an "
              "ApplicationID to check against an `aud` field of a JWT.",
              i));
    }
  }
  return std::nullopt;
}

}  // namespace quorva::isolate
