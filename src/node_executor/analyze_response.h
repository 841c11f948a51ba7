#pragma once
// The result objects of analyze and build_deps replies.
//
// Analyze, tagged by "type": "success" with "modules" (module path to the list of its functions),
// or "error" with "message" and optional "frames". A function: "name", "lineno" (u32, 1-based,
// 0 when unknown), "udfType" (text, interpreted by the caller), "visibility" ({"kind": "public" |
// "internal"} or null), "args" and "returns" (validator JSON or null), kept unparsed so that the
// caller can word their failures.
// Build: "success" with "sha256Digest" (32 integers 0..255), "zippedSizeBytes" and
// "unzippedSizeBytes" (u64), or "error" with "message" and optional "frames".
// Undeclared members are ignored everywhere; failures are the JSON reader's data errors.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "common/errors/frame_data.h"
#include "model/modules/analyzed_function.h"
#include "model/source_packages/types.h"
#include "value/sha256.h"

namespace quorva::node_executor {

struct AnalyzedNodeFunction {
  std::string name;
  uint32_t lineno = 0;
  std::string udf_type;
  std::optional<model::modules::Visibility> visibility;
  std::optional<json::Value> args;
  std::optional<json::Value> returns;
};

// A failure of the program's work: the message and, when the reply has them, the frames.
struct ReplyError {
  std::string message;
  std::optional<std::vector<errors::FrameData>> frames;
};

struct AnalyzeResponse {
  // Ordered by module path text.
  using Modules = std::map<std::string, std::vector<AnalyzedNodeFunction>>;
  std::variant<Modules, ReplyError> result;

  static AnalyzeResponse try_from(const json::Value& value);
};

struct BuildDepsResponse {
  struct Success {
    value::Sha256Digest sha256_digest;
    model::source_packages::PackageSize package_size;
  };
  std::variant<Success, ReplyError> result;

  static BuildDepsResponse try_from(const json::Value& value);
};

}  // namespace quorva::node_executor
