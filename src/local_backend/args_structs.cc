#include "local_backend/args_structs.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "local_backend/body_records.h"
#include "value/base64.h"

namespace quorva::local_backend {
namespace {

using json::PathStep;
using json::Reader;

// Every record is built from optionals once its reading succeeded (the arguments type has no
// empty form); a required field is present by then.
template <typename T>
T take(std::optional<T>& v) {
  return std::move(*v);
}

}  // namespace

// ---- SerializedTs

SerializedTs SerializedTs::from_timestamp(sync_types::Timestamp ts) {
  return SerializedTs{sync_types::u64_to_string(ts.nanos())};
}

sync_types::Timestamp SerializedTs::to_timestamp() const {
  const std::vector<uint8_t> bytes = value::base64::decode_standard(text);
  if (bytes.size() != 8) throw errors::Error("Wrong number of bytes for SerializedTs.");
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t{bytes[i]} << (8 * i);
  return sync_types::Timestamp::from_u64(v);
}

void write_json(json::Writer& w, const Ts& ts) {
  w.begin_object();
  w.key("ts").string(ts.ts.text);
  w.end_object();
}

// ---- bodies

UdfPostRequest UdfPostRequest::read(Reader& r, const PathStep& step) {
  static constexpr std::array<std::string_view, 3> kFields = {"path", "args", "format"};
  static constexpr std::array<size_t, 2> kRequired = {0, 1};
  std::optional<std::string> path;
  std::optional<udf::UdfArgsJson> args;
  std::optional<std::string> format;
  read_record(r, step, "struct UdfPostRequest", kFields, kRequired,
              [&](size_t field, const PathStep& at) {
                switch (field) {
                  case 0:
                    path = read_string_at(r, at);
                    break;
                  case 1:
                    args = read_args_at(r, at);
                    break;
                  default:
                    format = read_optional_string_at(r, at);
                    break;
                }
              });
  return UdfPostRequest{take(path), take(args), std::move(format)};
}

UdfPostWithTsRequest UdfPostWithTsRequest::read(Reader& r, const PathStep& step) {
  static constexpr std::array<std::string_view, 4> kFields = {"path", "args", "ts", "format"};
  static constexpr std::array<size_t, 3> kRequired = {0, 1, 2};
  std::optional<std::string> path;
  std::optional<udf::UdfArgsJson> args;
  std::optional<std::string> ts;
  std::optional<std::string> format;
  read_record(r, step, "struct UdfPostWithTsRequest", kFields, kRequired,
              [&](size_t field, const PathStep& at) {
                switch (field) {
                  case 0:
                    path = read_string_at(r, at);
                    break;
                  case 1:
                    args = read_args_at(r, at);
                    break;
                  case 2:
                    ts = read_string_at(r, at);
                    break;
                  default:
                    format = read_optional_string_at(r, at);
                    break;
                }
              });
  return UdfPostWithTsRequest{take(path), take(args), SerializedTs{take(ts)}, std::move(format)};
}

UdfPostRequestArgsOnly UdfPostRequestArgsOnly::read(Reader& r, const PathStep& step) {
  static constexpr std::array<std::string_view, 2> kFields = {"args", "format"};
  static constexpr std::array<size_t, 1> kRequired = {0};
  std::optional<udf::UdfArgsJson> args;
  std::optional<std::string> format;
  read_record(r, step, "struct UdfPostRequestArgsOnly", kFields, kRequired,
              [&](size_t field, const PathStep& at) {
                if (field == 0) {
                  args = read_args_at(r, at);
                } else {
                  format = read_optional_string_at(r, at);
                }
              });
  return UdfPostRequestArgsOnly{take(args), std::move(format)};
}

UdfPostRequestWithComponent UdfPostRequestWithComponent::read(Reader& r, const PathStep& step) {
  static constexpr std::array<std::string_view, 4> kFields = {"componentPath", "path", "args",
                                                              "format"};
  static constexpr std::array<size_t, 2> kRequired = {1, 2};
  std::optional<std::string> component_path;
  std::optional<std::string> path;
  std::optional<udf::UdfArgsJson> args;
  std::optional<std::string> format;
  read_record(r, step, "struct UdfPostRequestWithComponent", kFields, kRequired,
              [&](size_t field, const PathStep& at) {
                switch (field) {
                  case 0:
                    component_path = read_optional_string_at(r, at);
                    break;
                  case 1:
                    path = read_string_at(r, at);
                    break;
                  case 2:
                    args = read_args_at(r, at);
                    break;
                  default:
                    format = read_optional_string_at(r, at);
                    break;
                }
              });
  return UdfPostRequestWithComponent{std::move(component_path), take(path), take(args),
                                     std::move(format)};
}

QueryBatchArgs QueryBatchArgs::read(Reader& r, const PathStep& step) {
  static constexpr std::array<std::string_view, 1> kFields = {"queries"};
  static constexpr std::array<size_t, 1> kRequired = {0};
  QueryBatchArgs out;
  read_record(r, step, "struct QueryBatchArgs", kFields, kRequired,
              [&](size_t, const PathStep& at) {
                json::at_step(at, [&] { json::expect_array(r, "a sequence"); });
                out.queries.clear();
                size_t i = 0;
                while (r.next_element()) {
                  const PathStep element = at.index(i++);
                  out.queries.push_back(UdfPostRequest::read(r, element));
                }
              });
  return out;
}

// ---- the query string

UdfArgsQuery UdfArgsQuery::from_query(common::http::extract::QueryParams& params) {
  std::optional<std::string> path = params.unique_text("path");
  std::optional<std::string> args_text = params.unique_text("args");
  std::optional<std::string> format = params.unique_text("format");
  if (!path) common::http::extract::QueryParams::fail_unkeyed(json::missing_field("path"));
  if (!args_text) common::http::extract::QueryParams::fail_unkeyed(json::missing_field("args"));
  std::optional<udf::UdfArgsJson> args;
  try {
    args.emplace(udf::UdfArgsJson::from_query_param(*args_text));
  } catch (const errors::Error& e) {
    const json::JsonError* je = json::find_json_error(e);
    params.fail("args", je != nullptr ? je->message() : e.display());
  }
  return UdfArgsQuery{std::move(*path), take(args), std::move(format)};
}

}  // namespace quorva::local_backend
