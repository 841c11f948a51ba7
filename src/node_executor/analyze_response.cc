#include "node_executor/analyze_response.h"

#include <array>
#include <limits>

#include "base/json/record.h"
#include "node_executor/reply_fields.h"

namespace quorva::node_executor {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

ReplyError read_error(const json::Value& value, std::string_view expected) {
  reply::Fields f(value, expected, {"type", "message", "frames"});
  ReplyError out{reply::as_string(f.require("message")), std::nullopt};
  if (const json::Value* frames = f.get_non_null("frames")) {
    out.frames = errors::frames_from_json_value(*frames);
  }
  return out;
}

std::optional<model::modules::Visibility> read_visibility(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  constexpr std::string_view kExpected = "internally tagged enum VisibilityJson";
  if (!v->is_object()) json::fail_data(json::invalid_type(json::describe(*v), kExpected));
  const json::Value* kind = nullptr;
  for (const json::Member& m : v->as_object()) {
    if (m.key != "kind") continue;
    if (kind != nullptr) json::fail_data(json::duplicate_field("kind"));
    kind = &m.value;
  }
  if (kind == nullptr) json::fail_data(json::missing_field("kind"));
  const std::string name = reply::as_string(*kind, "variant identifier");
  if (name == "public") return model::modules::Visibility::Public;
  if (name == "internal") return model::modules::Visibility::Internal;
  json::fail_data(json::unknown_variant(name, json::expected_names({"public", "internal"})));
}

AnalyzedNodeFunction read_function(const json::Value& value) {
  reply::Fields f(value, "struct AnalyzedNodeFunction",
                  {"name", "lineno", "udfType", "visibility", "args", "returns"});
  AnalyzedNodeFunction out;
  out.name = reply::as_string(f.require("name"));
  out.lineno = static_cast<uint32_t>(reply::as_unsigned(f.require("lineno"), kU32Max, "u32"));
  out.udf_type = reply::as_string(f.require("udfType"));
  out.visibility = read_visibility(f.get_non_null("visibility"));
  if (const json::Value* args = f.get_non_null("args")) out.args = *args;
  if (const json::Value* returns = f.get_non_null("returns")) out.returns = *returns;
  return out;
}

}  // namespace

AnalyzeResponse AnalyzeResponse::try_from(const json::Value& value) {
  constexpr std::string_view kExpected = "internally tagged enum AnalyzeResponse";
  if (reply::tag(value, kExpected, {"success", "error"}) == 1) {
    return AnalyzeResponse{read_error(value, kExpected)};
  }
  reply::Fields f(value, kExpected, {"type", "modules"});
  const json::Value& modules = f.require("modules");
  if (!modules.is_object()) json::fail_data(json::invalid_type(json::describe(modules), "a map"));
  Modules out;
  for (const json::Member& m : modules.as_object()) {
    if (out.contains(m.key)) json::fail_data(json::duplicate_field(m.key));
    if (!m.value.is_array()) json::fail_data(json::invalid_type(json::describe(m.value), "a sequence"));
    std::vector<AnalyzedNodeFunction> functions;
    functions.reserve(m.value.as_array().size());
    for (const json::Value& function : m.value.as_array()) {
      functions.push_back(read_function(function));
    }
    out.emplace(m.key, std::move(functions));
  }
  return AnalyzeResponse{std::move(out)};
}

BuildDepsResponse BuildDepsResponse::try_from(const json::Value& value) {
  constexpr std::string_view kExpected = "internally tagged enum BuildDepsResponse";
  if (reply::tag(value, kExpected, {"success", "error"}) == 1) {
    return BuildDepsResponse{read_error(value, kExpected)};
  }
  reply::Fields f(value, kExpected,
                  {"type", "sha256Digest", "zippedSizeBytes", "unzippedSizeBytes"});
  const json::Value& digest = f.require("sha256Digest");
  if (!digest.is_array()) json::fail_data(json::invalid_type(json::describe(digest), "an array of length 32"));
  const json::Array& bytes = digest.as_array();
  if (bytes.size() != value::Sha256Digest::kLen) {
    json::fail_data(json::invalid_length(bytes.size(), "an array of length 32"));
  }
  std::array<uint8_t, value::Sha256Digest::kLen> out{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[i] = static_cast<uint8_t>(reply::as_unsigned(bytes[i], 255, "u8"));
  }
  Success success{value::Sha256Digest(out),
                  {reply::as_unsigned(f.require("zippedSizeBytes"), kU64Max, "u64"),
                   reply::as_unsigned(f.require("unzippedSizeBytes"), kU64Max, "u64")}};
  return BuildDepsResponse{success};
}

}  // namespace quorva::node_executor
