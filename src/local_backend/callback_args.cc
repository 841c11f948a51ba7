#include "local_backend/callback_args.h"

#include <array>
#include <string_view>
#include <utility>

#include "local_backend/body_records.h"

namespace quorva::local_backend {

using json::PathStep;
using json::Reader;

MutationIdentifierJson MutationIdentifierJson::read(Reader& r, const PathStep& step) {
  static constexpr std::array<std::string_view, 2> kFields = {"sessionId", "requestId"};
  static constexpr std::array<size_t, 2> kRequired = {0, 1};
  MutationIdentifierJson out;
  read_record(r, step, "struct MutationIdentifierJson", kFields, kRequired,
              [&](size_t field, const PathStep& at) {
                if (field == 0) {
                  out.session_id = read_string_at(r, at);
                } else {
                  out.request_id =
                      json::at_step(at, [&] { return json::read_int<uint32_t>(r, "u32"); });
                }
              });
  return out;
}

NodeCallbackUdfPostRequest NodeCallbackUdfPostRequest::read(Reader& r, const PathStep& step) {
  static constexpr std::array<std::string_view, 6> kFields = {
      "path", "reference", "functionHandle", "args", "format", "mutationIdentifier"};
  static constexpr std::array<size_t, 1> kRequired = {3};
  std::optional<std::string> path, reference, function_handle, format;
  std::optional<udf::UdfArgsJson> args;
  std::optional<MutationIdentifierJson> mutation_identifier;
  read_record(r, step, "struct NodeCallbackUdfPostRequest", kFields, kRequired,
              [&](size_t field, const PathStep& at) {
                switch (field) {
                  case 0:
                    path = read_optional_string_at(r, at);
                    break;
                  case 1:
                    reference = read_optional_string_at(r, at);
                    break;
                  case 2:
                    function_handle = read_optional_string_at(r, at);
                    break;
                  case 3:
                    args = read_args_at(r, at);
                    break;
                  case 4:
                    format = read_optional_string_at(r, at);
                    break;
                  default:
                    if (json::at_step(at, [&] { return json::read_null_if_present(r); })) {
                      mutation_identifier.reset();
                    } else {
                      mutation_identifier = MutationIdentifierJson::read(r, at);
                    }
                    break;
                }
              });
  return NodeCallbackUdfPostRequest{
      std::move(path),  std::move(reference), std::move(function_handle),
      std::move(*args), std::move(format),    std::move(mutation_identifier)};
}

ScheduleJobRequest ScheduleJobRequest::read(Reader& r, const PathStep& step) {
  static constexpr std::array<std::string_view, 5> kFields = {"reference", "functionHandle",
                                                              "udfPath", "udfArgs", "scheduledTs"};
  static constexpr std::array<size_t, 2> kRequired = {3, 4};
  std::optional<std::string> reference, function_handle, udf_path;
  std::optional<udf::UdfArgsJson> args;
  double scheduled_ts = 0;
  read_record(r, step, "struct ScheduleJobRequest", kFields, kRequired,
              [&](size_t field, const PathStep& at) {
                switch (field) {
                  case 0:
                    reference = read_optional_string_at(r, at);
                    break;
                  case 1:
                    function_handle = read_optional_string_at(r, at);
                    break;
                  case 2:
                    udf_path = read_optional_string_at(r, at);
                    break;
                  case 3:
                    args = read_args_at(r, at);
                    break;
                  default:
                    scheduled_ts = json::at_step(at, [&] { return json::read_f64(r); });
                    break;
                }
              });
  return ScheduleJobRequest{std::move(reference), std::move(function_handle), std::move(udf_path),
                            std::move(*args), scheduled_ts};
}

CancelDeveloperJobRequest CancelDeveloperJobRequest::read(Reader& r, const PathStep& step) {
  static constexpr std::array<std::string_view, 1> kFields = {"id"};
  static constexpr std::array<size_t, 1> kRequired = {0};
  CancelDeveloperJobRequest out;
  read_record(r, step, "struct CancelDeveloperJobRequest", kFields, kRequired,
              [&](size_t, const PathStep& at) { out.id = read_string_at(r, at); });
  return out;
}

CreateFunctionHandleRequest CreateFunctionHandleRequest::read(Reader& r, const PathStep& step) {
  static constexpr std::array<std::string_view, 2> kFields = {"udfPath", "reference"};
  CreateFunctionHandleRequest out;
  read_record(r, step, "struct CreateFunctionHandleRequest", kFields, {},
              [&](size_t field, const PathStep& at) {
                if (field == 0) {
                  out.udf_path = read_optional_string_at(r, at);
                } else {
                  out.reference = read_optional_string_at(r, at);
                }
              });
  return out;
}

GetParams GetParams::read(Reader& r, const PathStep& step) {
  static constexpr std::array<std::string_view, 1> kFields = {"storageId"};
  static constexpr std::array<size_t, 1> kRequired = {0};
  GetParams out;
  read_record(r, step, "struct GetParams", kFields, kRequired,
              [&](size_t, const PathStep& at) { out.storage_id = read_string_at(r, at); });
  return out;
}

AuditLogParams AuditLogParams::read(Reader& r, const PathStep& step) {
  static constexpr std::array<std::string_view, 1> kFields = {"body"};
  static constexpr std::array<size_t, 1> kRequired = {0};
  AuditLogParams out;
  read_record(r, step, "struct AuditLogParams", kFields, kRequired,
              [&](size_t, const PathStep& at) {
                out.body = std::string(json::at_step(at, [&] { return r.skip_value(); }));
              });
  return out;
}

VectorSearchRequest VectorSearchRequest::read(Reader& r, const PathStep& step) {
  static constexpr std::array<std::string_view, 1> kFields = {"query"};
  static constexpr std::array<size_t, 1> kRequired = {0};
  VectorSearchRequest out;
  read_record(r, step, "struct VectorSearchRequest", kFields, kRequired,
              [&](size_t, const PathStep& at) {
                out.query = json::at_step(at, [&] { return r.read_value(); });
              });
  return out;
}

}  // namespace quorva::local_backend
