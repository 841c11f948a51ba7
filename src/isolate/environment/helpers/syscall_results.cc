#include "isolate/environment/helpers/syscall_results.h"

#include "base/json/json.h"

namespace quorva::isolate {
namespace {

void opt_string(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v.has_value()) {
    w.string(*v);
  } else {
    w.null();
  }
}

void limited(json::Writer& w, std::string_view key, const LimitedValue& v) {
  w.key(key).begin_object();
  w.key("used").uint64(v.used);
  w.key("remaining").int64(v.remaining);
  w.end_object();
}

}  // namespace

std::string_view to_string(PageStatus status) {
  return status == PageStatus::SplitRequired ? "SplitRequired" : "SplitRecommended";
}

std::string to_json_text(const QueryPageResult& r) {
  size_t reserve = 96 + r.continue_cursor.size();
  for (const std::string& d : r.page) reserve += d.size() + 1;
  std::string out;
  out.reserve(reserve);
  json::Writer w(out);
  w.begin_object();
  w.key("page").begin_array();
  for (const std::string& d : r.page) w.raw(d);
  w.end_array();
  w.key("isDone").boolean(r.is_done);
  w.key("continueCursor").string(r.continue_cursor);
  opt_string(w, "splitCursor", r.split_cursor);
  w.key("pageStatus");
  if (r.page_status.has_value()) {
    w.string(to_string(*r.page_status));
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

std::string to_json_text(const QueryStreamNextResult& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("value");
  if (r.value.has_value()) {
    w.raw(*r.value);
  } else {
    w.null();
  }
  w.key("done").boolean(r.done);
  w.end_object();
  return out;
}

std::string to_json_text(const InsertResult& r) {
  std::string out;
  json::Writer(out).begin_object().key("_id").string(r.id.encode()).end_object();
  return out;
}

std::string to_json_text(const std::optional<FileMetadataJson>& r) {
  if (!r.has_value()) return "null";
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("storageId").string(r->storage_id);
  w.key("sha256").string(r->sha256);
  w.key("size").int64(r->size);
  opt_string(w, "contentType", r->content_type);
  w.end_object();
  return out;
}

std::string to_json_text(const TxMetricsJson& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  limited(w, "bytesRead", r.bytes_read);
  limited(w, "bytesWritten", r.bytes_written);
  limited(w, "databaseQueries", r.database_queries);
  limited(w, "documentsRead", r.documents_read);
  limited(w, "documentsWritten", r.documents_written);
  limited(w, "functionsScheduled", r.functions_scheduled);
  limited(w, "scheduledFunctionArgsBytes", r.scheduled_function_args_bytes);
  w.end_object();
  return out;
}

std::string to_json_text(const RequestMetadataJson& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  opt_string(w, "ip", r.ip);
  opt_string(w, "userAgent", r.user_agent);
  w.key("requestId").string(r.request_id);
  opt_string(w, "scheduledFunctionId", r.scheduled_function_id);
  opt_string(w, "authToken", r.auth_token);
  w.end_object();
  return out;
}

std::string to_json_text(const FunctionMetadataJson& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("name").string(r.name);
  w.key("componentPath").string(r.component_path);
  w.end_object();
  return out;
}

std::string to_json_text(const DeploymentMetadataJson& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("name").string(r.name);
  opt_string(w, "region", r.region);
  w.key("class").string(r.deployment_class);
  w.end_object();
  return out;
}

RequestMetadataJson request_metadata_json(
    const common::execution_context::ExecutionContext& context) {
  RequestMetadataJson out;
  const auto& request = context.request_metadata;
  if (request.ip) out.ip = request.ip->as_str();
  if (request.user_agent) out.user_agent = request.user_agent->as_str();
  out.request_id = context.request_id.as_str();
  if (context.parent_scheduled_job) {
    out.scheduled_function_id = context.parent_scheduled_job->job_id.encode();
  }
  return out;
}

FunctionMetadataJson function_metadata_json(
    const common::components::CanonicalizedComponentFunctionPath& path) {
  const sync_types::UdfPath stripped = path.udf_path.strip();
  std::string name = stripped.module().as_str();
  if (stripped.function_name()) name += ":" + stripped.function_name()->as_str();
  return FunctionMetadataJson{std::move(name), path.component.serialize().value_or("")};
}

}  // namespace quorva::isolate
