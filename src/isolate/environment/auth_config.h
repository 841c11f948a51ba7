#pragma once
// Reading an auth config file's default export: the errors of a missing export or of text that
// does not read as an auth config, and the checks for the common mistakes in its provider list.
// Every error carries BadRequest.
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace quorva::isolate {

// The identity service whose issuer many applications share, so that its tokens must be checked
// against an application id. Compared with or without one trailing "/".
inline constexpr std::string_view kSharedIssuerUrl = "https://api.workos.com";

// "AuthConfigMissingExportError": "auth config file is missing default export."
errors::Error missing_export_error();
// "AuthConfigNotMatchingSchemaError": "auth config file must include a list of provider
// credentials: {reason}".
errors::Error config_not_matching_schema_error(std::string_view reason);
// The text without a trailing "at line <digits> column <digits>" (the blank before it stays).
std::string strip_position(std::string_view text);
// The first mistake in the provider list of the export's JSON text, or none. The list itself is
// judged later, when the text is read as an auth config.
std::optional<errors::Error> check_for_common_confusions(
    std::string_view json_text, std::string_view shared_issuer_url = kSharedIssuerUrl);

}  // namespace quorva::isolate
