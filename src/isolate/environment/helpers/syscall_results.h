#pragma once
// The answers of system calls as JSON text: compact, members in their fixed order, every member
// written (null when it has no value), integers as plain JSON numbers. Documents already turned
// into JSON text are embedded as they are.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/component_refs/function_paths.h"
#include "common/execution_context/execution_context.h"
#include "value/id_v6.h"

namespace quorva::isolate {

enum class PageStatus : uint8_t { SplitRecommended, SplitRequired };
std::string_view to_string(PageStatus status);

// "1.0/queryPage": {"page","isDone","continueCursor","splitCursor","pageStatus"}.
struct QueryPageResult {
  std::vector<std::string> page;  // each document as JSON text
  bool is_done = false;
  std::string continue_cursor;
  std::optional<std::string> split_cursor;
  std::optional<PageStatus> page_status;
};
std::string to_json_text(const QueryPageResult& r);

// "1.0/queryStreamNext": {"value","done"}; `value` is the document's JSON text.
struct QueryStreamNextResult {
  std::optional<std::string> value;
  bool done = false;
};
std::string to_json_text(const QueryStreamNextResult& r);

// "1.0/insert": {"_id"}.
struct InsertResult {
  value::DeveloperDocumentId id;
};
std::string to_json_text(const InsertResult& r);

// "1.0/storageGetMetadata": {"storageId","sha256","size","contentType"}, or null for no file.
struct FileMetadataJson {
  std::string storage_id;
  std::string sha256;  // hexadecimal
  int64_t size = 0;
  std::optional<std::string> content_type;
};
std::string to_json_text(const std::optional<FileMetadataJson>& r);

// One measure against its limit: {"used","remaining"}; `remaining` may be negative.
struct LimitedValue {
  uint64_t used = 0;
  int64_t remaining = 0;
};

// "1.0/getTransactionMetrics".
struct TxMetricsJson {
  LimitedValue bytes_read;
  LimitedValue bytes_written;
  LimitedValue database_queries;
  LimitedValue documents_read;
  LimitedValue documents_written;
  LimitedValue functions_scheduled;
  LimitedValue scheduled_function_args_bytes;
};
std::string to_json_text(const TxMetricsJson& r);

// "1.0/getRequestMetadata".
struct RequestMetadataJson {
  std::optional<std::string> ip;
  std::optional<std::string> user_agent;
  std::string request_id;
  std::optional<std::string> scheduled_function_id;
  std::optional<std::string> auth_token;
};
std::string to_json_text(const RequestMetadataJson& r);
// The client address and user agent, the request id and the scheduled job of `context` (the
// job's id alone, without its component); no auth token.
RequestMetadataJson request_metadata_json(
    const common::execution_context::ExecutionContext& context);

// "1.0/getFunctionMetadata".
struct FunctionMetadataJson {
  std::string name;
  std::string component_path;
};
std::string to_json_text(const FunctionMetadataJson& r);
// The path as the developer wrote it ("messages", "messages:send": the module without ".js", the
// function left out when it is "default") and the component path ("" for the root).
FunctionMetadataJson function_metadata_json(
    const common::components::CanonicalizedComponentFunctionPath& path);

// "1.0/getDeploymentMetadata"; `deployment_class` is "s16", "s256", "d1024" or "d2048".
struct DeploymentMetadataJson {
  std::string name;
  std::optional<std::string> region;
  std::string deployment_class;
};
std::string to_json_text(const DeploymentMetadataJson& r);

}  // namespace quorva::isolate
