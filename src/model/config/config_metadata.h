#pragma once
// A deployment's project configuration: the folder of the app's functions and the authentication
// providers, as the server keeps it (`ConfigMetadata`), and as a push request carries it
// (`ConfigFile`, the value of the request's "config" key).
//
// Object form of a `ConfigMetadata`: {"authInfo": [provider rows of `_auth`, in list order] (only
// when there are providers), "functions": text}.
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"
#include "common/auth/auth_info.h"
#include "value/value.h"

namespace quorva::model::config {

// The project configuration object of a push: {"functions": text, "authInfo": [entries in the
// auth-config JSON form] or null}, also read as the array [functions, authInfo]. Other keys are
// skipped; the entries are read (and must be valid) but a push takes its providers from the
// evaluated auth configuration instead.
struct ConfigFile {
  std::string functions;
  std::optional<std::vector<common::auth::SerializedAuthInfo>> auth_info;

  // Reads the next value of `r`; a failure records its path below `step` ("missing field
  // `functions`", "duplicate field `{}`", "invalid length {}, expected struct ConfigFile with 2
  // elements", "invalid type: {}, expected struct ConfigFile", the auth-config reader's errors).
  static ConfigFile read(json::Reader& r, const json::PathStep& step = {});
  static ConfigFile from_json_text(std::string_view text);
};

struct ConfigMetadata {
  std::string functions = "quorva/";
  std::vector<common::auth::AuthInfo> auth_info;

  // The default: "quorva/", no providers.
  ConfigMetadata() = default;
  // The file's functions folder, unchanged, with `auth_info` (the file's own providers dropped).
  static ConfigMetadata from_file(const ConfigFile& file, std::vector<common::auth::AuthInfo> auth_info);

  value::QuorvaObject to_object() &&;
};

}  // namespace quorva::model::config
