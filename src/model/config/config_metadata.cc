#include "model/config/config_metadata.h"

#include "model/auth/types.h"

namespace quorva::model::config {

namespace {

constexpr std::string_view kExpected = "struct ConfigFile";
constexpr std::string_view kFields[] = {"functions", "authInfo"};

std::optional<std::vector<common::auth::SerializedAuthInfo>> read_auth_info(json::Reader& r,
                                                                            const json::PathStep& step) {
  if (json::read_null_if_present(r)) return std::nullopt;
  json::expect_array(r, "a sequence");
  std::vector<common::auth::SerializedAuthInfo> out;
  size_t i = 0;
  while (r.next_element()) {
    json::PathStep entry = step.index(i++);
    out.push_back(json::at_step(entry, [&] { return common::auth::SerializedAuthInfo::read(r); }));
  }
  return out;
}

}  // namespace

ConfigFile ConfigFile::read(json::Reader& r, const json::PathStep& step) {
  return json::at_step(step, [&] {
    ConfigFile out;
    json::Kind kind = r.peek();
    if (kind == json::Kind::kArray) {
      r.begin_array();
      size_t found = 0;
      if (r.next_element()) {
        ++found;
        json::PathStep first = step.index(0);
        out.functions = json::at_step(first, [&] { return json::read_string(r); });
        if (r.next_element()) {
          ++found;
          out.auth_info = read_auth_info(r, step.index(1));
          if (r.next_element()) r.fail_data(json::invalid_length(3, "struct ConfigFile with 2 elements"));
        }
      }
      if (found < 2) r.fail_data(json::invalid_length(found, "struct ConfigFile with 2 elements"));
      return out;
    }
    json::expect_object(r, kExpected);
    json::StructReader members(r, kFields);
    while (std::optional<size_t> f = members.next()) {
      if (*f == 0) {
        json::PathStep at = step.name("functions");
        out.functions = json::at_step(at, [&] { return json::read_string(r); });
      } else {
        out.auth_info = read_auth_info(r, step.name("authInfo"));
      }
    }
    members.require(0);
    return out;
  });
}

ConfigFile ConfigFile::from_json_text(std::string_view text) {
  json::Reader r(text);
  ConfigFile out = read(r);
  r.finish();
  return out;
}

ConfigMetadata ConfigMetadata::from_file(const ConfigFile& file, std::vector<common::auth::AuthInfo> auth_info) {
  ConfigMetadata out;
  out.functions = file.functions;
  out.auth_info = std::move(auth_info);
  return out;
}

value::QuorvaObject ConfigMetadata::to_object() && {
  value::FieldMap fields;
  if (!auth_info.empty()) {
    std::vector<value::QuorvaValue> rows;
    rows.reserve(auth_info.size());
    for (common::auth::AuthInfo& info : auth_info) {
      rows.emplace_back(auth::AuthInfoPersisted{std::move(info)}.to_object());
    }
    fields.emplace(value::FieldName::from_str("authInfo"), value::QuorvaValue::array(std::move(rows)));
  }
  fields.emplace(value::FieldName::from_str("functions"), value::QuorvaValue::string(std::move(functions)));
  return value::QuorvaObject::try_from(std::move(fields));
}

}  // namespace quorva::model::config
