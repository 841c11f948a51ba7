#include "node_executor/execute_response.h"

#include <limits>
#include <utility>

#include "isolate/error.h"
#include "node_executor/reply_fields.h"

namespace quorva::node_executor {

namespace {

constexpr std::string_view kExpected = "internally tagged enum ExecuteResponseJson";
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// What the executor environment is taken to have when an error reply does not say.
constexpr uint64_t kDefaultMemoryMb = 512;

std::optional<sync_types::Duration> duration(const reply::Fields& f, std::string_view name) {
  const json::Value* v = f.get_non_null(name);
  if (v == nullptr) return std::nullopt;
  return sync_types::Duration::from_micros(reply::millis_to_micros(reply::as_f64(*v)));
}

udf::SyscallTrace syscall_trace(const reply::Fields& f) {
  const json::Value* v = f.get_non_null("syscallTrace");
  if (v == nullptr) return {};
  if (!v->is_object()) json::fail_data(json::invalid_type(json::describe(*v), "a map"));
  udf::SyscallTrace::Map calls;
  for (const json::Member& member : v->as_object()) {
    reply::Fields s(member.value, "struct SyscallStatsJson",
                    {"invocations", "errors", "totalDurationMs"});
    const uint64_t invocations = reply::as_unsigned(s.require("invocations"), kU32Max, "u32");
    const uint64_t errors = reply::as_unsigned(s.require("errors"), kU32Max, "u32");
    const double total_ms = reply::as_f64(s.require("totalDurationMs"));
    calls.insert_or_assign(
        member.key, udf::SyscallStats{static_cast<uint32_t>(invocations),
                                      static_cast<uint32_t>(errors),
                                      sync_types::Duration::from_micros(
                                          reply::millis_to_micros(total_ms))});
  }
  return udf::SyscallTrace(std::move(calls));
}

// The members both variants share.
void read_figures(const reply::Fields& f, ExecuteResponse& out) {
  out.download_time = duration(f, "downloadTimeMs");
  out.import_time = duration(f, "importTimeMs");
  out.udf_time = duration(f, "udfTimeMs");
  out.total_executor_time = duration(f, "totalExecutorTimeMs");
  out.syscall_trace = syscall_trace(f);
}

}  // namespace

ExecuteResponse ExecuteResponse::try_from(const json::Value& value) {
  const size_t variant = reply::tag(value, kExpected, {"success", "error"});
  ExecuteResponse out;
  if (variant == 0) {
    reply::Fields f(value, kExpected,
                    {"type", "udfReturn", "numInvocations", "downloadTimeMs", "importTimeMs",
                     "udfTimeMs", "totalExecutorTimeMs", "syscallTrace", "memoryAllocatedMb",
                     "egressBytes"});
    ExecuteSuccess success{reply::as_string(f.require("udfReturn"))};
    out.num_invocations =
        static_cast<uint32_t>(reply::as_unsigned(f.require("numInvocations"), kU32Max, "u32"));
    read_figures(f, out);
    out.memory_allocated_mb = reply::as_unsigned(f.require("memoryAllocatedMb"), kU64Max, "u64");
    out.egress_bytes = reply::as_unsigned(f.require("egressBytes"), kU64Max, "u64");
    out.result = std::move(success);
    return out;
  }
  reply::Fields f(value, kExpected,
                  {"type", "message", "name", "data", "frames", "numInvocations", "downloadTimeMs",
                   "importTimeMs", "udfTimeMs", "totalExecutorTimeMs", "syscallTrace",
                   "memoryAllocatedMb", "egressBytes"});
  ExecuteError error;
  error.message = reply::as_string(f.require("message"));
  if (const json::Value* name = f.get_non_null("name")) error.name = reply::as_string(*name);
  if (const json::Value* data = f.get_non_null("data")) error.data = reply::as_string(*data);
  if (const json::Value* frames = f.get_non_null("frames")) {
    error.frames = errors::frames_from_json_value(*frames);
  }
  if (const json::Value* n = f.get_non_null("numInvocations")) {
    out.num_invocations = static_cast<uint32_t>(reply::as_unsigned(*n, kU32Max, "u32"));
  }
  read_figures(f, out);
  const json::Value* memory = f.get_non_null("memoryAllocatedMb");
  out.memory_allocated_mb =
      memory ? reply::as_unsigned(*memory, kU64Max, "u64") : kDefaultMemoryMb;
  const json::Value* egress = f.get_non_null("egressBytes");
  out.egress_bytes = egress ? reply::as_unsigned(*egress, kU64Max, "u64") : 0;
  out.result = std::move(error);
  return out;
}

errors::JsError construct_js_error(std::string message, std::string_view name,
                                   std::optional<std::string> data,
                                   std::optional<std::vector<errors::FrameData>> frames,
                                   const SourceMaps& source_maps) {
  std::string text = frames ? isolate::format_uncaught_error(message, name) : std::move(message);
  std::optional<std::string_view> data_text;
  if (data) data_text = *data;
  auto [final_message, custom_data] =
      isolate::deserialize_udf_custom_error(std::move(text), data_text);
  if (!frames) {
    errors::JsError out(std::move(final_message));
    out.custom_data = std::move(custom_data);
    return out;
  }
  // Only the deployment's own modules have source maps; the platform's frames ("node:...") and
  // those of files outside the package say nothing to the developer.
  std::vector<errors::FrameData> kept;
  kept.reserve(frames->size());
  for (errors::FrameData& frame : *frames) {
    if (frame.file_name && frame.file_name->starts_with("quorva:/")) {
      kept.push_back(std::move(frame));
    }
  }
  return errors::JsError::from_frames(std::move(final_message), std::move(kept),
                                      std::move(custom_data),
                                      errors::node_source_map_lookup(source_maps));
}

json::Value error_response_json(std::string message) {
  return json::Object{{"type", "error"}, {"message", std::move(message)}};
}

const json::Value& execute_timeout_response_json() {
  static const json::Value kResponse = error_response_json(std::string(kExecuteTimeoutMessage));
  return kResponse;
}

errors::JsError append_logs_to_error(errors::JsError error,
                                     const events::log_lines::LogLines& log_lines) {
  const auto& lines = log_lines.lines();
  if (lines.empty()) return error;
  constexpr size_t kKept = 100;
  const size_t skip = lines.size() >= kKept ? lines.size() - kKept : 0;
  std::string joined;
  bool first = true;
  for (size_t i = skip; i < lines.size(); ++i) {
    for (const std::string& printed : lines[i].to_pretty_strings()) {
      if (!first) joined.push_back('\n');
      first = false;
      joined += printed;
    }
  }
  error.message = error.message + "\n\n" + joined;
  return error;
}

}  // namespace quorva::node_executor
