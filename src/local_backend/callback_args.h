#pragma once
// The JSON request bodies of the action callback routes (node_action_callbacks.h), read by the
// shared record rules of body_records.h: exact keys, unknown keys skipped, optional fields absent
// or null, "duplicate field `{}`", "missing field `{}`" for the first required field missing in
// field order, and an array form holding every field in the order declared below.
//
// Only the JSON shape is checked here: whether a path, a session id, a storage id or a job id
// means anything is decided by the handler that uses it.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/json/record.h"
#include "udf/args.h"

namespace quorva::local_backend {

// `mutationIdentifier` of a mutation callback: the run's session and the mutation's number in it.
struct MutationIdentifierJson {
  std::string session_id;   // "sessionId"
  uint32_t request_id = 0;  // "requestId"

  static MutationIdentifierJson read(json::Reader& r, const json::PathStep& step);
};

// Body of the query, mutation and action callbacks.
struct NodeCallbackUdfPostRequest {
  std::optional<std::string> path;
  std::optional<std::string> reference;
  std::optional<std::string> function_handle;  // "functionHandle"
  udf::UdfArgsJson args;
  std::optional<std::string> format;
  std::optional<MutationIdentifierJson> mutation_identifier;  // "mutationIdentifier"

  static NodeCallbackUdfPostRequest read(json::Reader& r, const json::PathStep& step);
};

// Body of `schedule_job`.
struct ScheduleJobRequest {
  std::optional<std::string> reference;
  std::optional<std::string> function_handle;  // "functionHandle"
  std::optional<std::string> udf_path;         // "udfPath"
  udf::UdfArgsJson udf_args;                   // "udfArgs"
  double scheduled_ts = 0;                     // "scheduledTs": seconds since the Unix epoch

  static ScheduleJobRequest read(json::Reader& r, const json::PathStep& step);
};

// Body of `cancel_job`.
struct CancelDeveloperJobRequest {
  std::string id;

  static CancelDeveloperJobRequest read(json::Reader& r, const json::PathStep& step);
};

// Body of `create_function_handle`.
struct CreateFunctionHandleRequest {
  std::optional<std::string> udf_path;  // "udfPath"
  std::optional<std::string> reference;

  static CreateFunctionHandleRequest read(json::Reader& r, const json::PathStep& step);
};

// Body of the three storage callbacks that name a file.
struct GetParams {
  std::string storage_id;  // "storageId"

  static GetParams read(json::Reader& r, const json::PathStep& step);
};

// Body of `audit_log`: the entry, kept as its raw JSON text (null included).
struct AuditLogParams {
  std::string body;

  static AuditLogParams read(json::Reader& r, const json::PathStep& step);
};

// Body of `vector_search`: the search in the vector index's own JSON form.
struct VectorSearchRequest {
  json::Value query;

  static VectorSearchRequest read(json::Reader& r, const json::PathStep& step);
};

}  // namespace quorva::local_backend
