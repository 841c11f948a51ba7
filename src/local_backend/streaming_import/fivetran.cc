// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The Fivetran destination endpoints: their request bodies and the three handlers, each reading
// the credentials, then the body, then demanding `ImportBackups` before any work.
#include <array>
#include <limits>
#include <utility>

#include "application/streaming_export/fivetran_import.h"
#include "common/http/extract/extract.h"
#include "common/schemas/database_schema.h"
#include "errors/error_chain.h"
#include "keybroker/operations.h"
#include "local_backend/authentication.h"
#include "local_backend/body_records.h"
#include "local_backend/dashboard.h"
#include "local_backend/deploy_config2/push_body.h"
#include "local_backend/streaming_import/streaming_import.h"
#include "value/value_json.h"

namespace quorva::local_backend::streaming_import {

namespace http = common::http;
namespace fd = fivetran_destination;
namespace ase = application::streaming_export;
using common::identity::Identity;

namespace {

// An enumeration's name: the string, or an object whose only key is the name with null.
template <size_t N>
size_t read_variant_at(json::Reader& r, const json::PathStep& at,
                       const std::array<std::string_view, N>& names) {
  return json::at_step(at, [&] {
    const auto index_of = [&](const std::string& name) {
      for (size_t i = 0; i < N; ++i) {
        if (names[i] == name) return i;
      }
      r.fail_data(json::unknown_variant(name, json::expected_names(names)));
    };
    const json::Kind kind = r.peek();
    if (kind == json::Kind::kString) return index_of(r.read_string());
    if (kind != json::Kind::kObject) {
      r.fail_data(json::invalid_type(json::describe_next(r), "variant identifier"));
    }
    r.begin_object();
    std::string key;
    if (!r.next_member(key)) r.fail_data(json::invalid_value("map", "map with a single key"));
    const size_t index = index_of(key);
    if (!json::read_null_if_present(r)) {
      r.fail_data(json::invalid_type(json::describe_next(r), "unit variant"));
    }
    if (r.next_member(key)) r.fail_data(json::invalid_value("map", "map with a single key"));
    return index;
  });
}

value::QuorvaObject read_row_at(json::Reader& r, const json::PathStep& at) {
  return json::at_step(at, [&] {
    const json::Value v = r.read_value();
    try {
      return value::object_from_internal_json(v);
    } catch (const errors::Error& e) {
      // As a content error of the body at this place, so that the answer names the row.
      r.fail_data(e.chain());
    }
  });
}

fd::BatchWriteRow read_batch_row(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"table", "operation", "row"};
  static constexpr size_t kRequired[] = {0, 1, 2};
  fd::BatchWriteRow out;
  read_record(r, step, "struct BatchWriteRow", kFields, kRequired,
              [&](size_t f, const json::PathStep& at) {
                if (f == 0) {
                  out.table = read_string_at(r, at);
                } else if (f == 1) {
                  out.operation = static_cast<fd::BatchWriteOperation>(
                      read_variant_at(r, at, fd::kBatchWriteOperationNames));
                } else {
                  out.row = read_row_at(r, at);
                }
              });
  return out;
}

int parse_digits(std::string_view text, size_t at, size_t n, bool& ok) {
  int v = 0;
  if (at + n > text.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') ok = false;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// The frame of the three handlers: the credentials, then the body as `Args`, then
// `ImportBackups`; `work(state, request, identity, args)` gives the future of the work (it must
// keep nothing of the caller's frame: the handlers return before it runs); 200 with no body.
template <typename Args, typename Work>
runtime::Future<http::Response> import_call(LocalAppState state, http::Request& request,
                                            Work work) {
  // Each awaited value bound to a local: g++ 12 cannot type a member of a co_await here.
  ExtractIdentity extracted = co_await ExtractIdentity::extract(request, state);
  Identity identity = std::move(extracted.identity);
  http::Json<Args> body = co_await http::extract_json<Args>(request);
  require_operation(state, identity, keybroker::DeploymentOp::ImportBackups);
  co_await work(state, request, std::move(identity), std::move(body.value));
  co_return http::Response(http::Status::ok);
}

runtime::Future<http::Response> fivetran_create_table(LocalAppState state, http::Request& request) {
  return import_call<CreateTableArgs>(
      state, request,
      [](const LocalAppState& app_state, http::Request&, Identity identity, CreateTableArgs args) {
        return ase::fivetran_create_table(
            app_state.application, std::move(identity),
            common::schemas::TableDefinition::try_from(std::move(args.table_definition)));
      });
}

runtime::Future<http::Response> apply_fivetran_operations(LocalAppState state,
                                                          http::Request& request) {
  return import_call<BatchWriteRows>(
      state, request,
      [](const LocalAppState& app_state, http::Request&, Identity identity, BatchWriteRows args) {
        return ase::apply_fivetran_operations(app_state.application, std::move(identity),
                                              std::move(args.rows));
      });
}

runtime::Future<http::Response> fivetran_truncate_table(LocalAppState state,
                                                        http::Request& request) {
  return import_call<TruncateTableArgs>(
      state, request,
      [](const LocalAppState& app_state, http::Request& req, Identity identity,
         TruncateTableArgs args) {
        return ase::fivetran_truncate(app_state.application, std::move(identity),
                                      connector_table_name(args.table_name), args.delete_before,
                                      args.delete_type, push_request_metadata(req));
      });
}

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM)
  bool ok = text.size() >= 20 && text[4] == '-' && text[7] == '-' &&
            (text[10] == 'T' || text[10] == 't' || text[10] == ' ') && text[13] == ':' &&
            text[16] == ':';
  if (!ok) return std::nullopt;
  const int year = parse_digits(text, 0, 4, ok);
  const int month = parse_digits(text, 5, 2, ok);
  const int day = parse_digits(text, 8, 2, ok);
  const int hour = parse_digits(text, 11, 2, ok);
  const int minute = parse_digits(text, 14, 2, ok);
  const int second = parse_digits(text, 17, 2, ok);
  size_t p = 19;
  int64_t nanos = 0;
  if (p < text.size() && text[p] == '.') {
    ++p;
    const size_t start = p;
    int64_t scale = 100'000'000;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
      nanos += (text[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    if (p == start) return std::nullopt;
  }
  int offset_minutes = 0;
  if (p < text.size() && (text[p] == 'Z' || text[p] == 'z')) {
    ++p;
  } else if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    const int sign = text[p] == '-' ? -1 : 1;
    if (p + 6 > text.size() || text[p + 3] != ':') return std::nullopt;
    const int oh = parse_digits(text, p + 1, 2, ok);
    const int om = parse_digits(text, p + 4, 2, ok);
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
    p += 6;
  } else {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // A leap second (":60") counts as the first second of the next minute.
  if (!ok || p != text.size() || !date.ok() || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // In whole seconds, which hold every four-digit year; nanoseconds only once in range.
  const std::chrono::sys_seconds local = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                                         std::chrono::minutes(minute) +
                                         std::chrono::seconds(second);
  const std::chrono::sys_seconds utc = local - std::chrono::minutes(offset_minutes);
  return DateTime{utc.time_since_epoch().count(), static_cast<uint32_t>(nanos)};
}

std::optional<std::chrono::system_clock::time_point> to_system_time(DateTime t) {
  using Nanos = std::chrono::nanoseconds;
  const __int128 total = static_cast<__int128>(t.seconds) * 1'000'000'000 + t.nanos;
  if (total < std::numeric_limits<Nanos::rep>::min() ||
      total > std::numeric_limits<Nanos::rep>::max()) {
    return std::nullopt;
  }
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::sys_time<Nanos>(Nanos(static_cast<Nanos::rep>(total))));
}

CreateTableArgs CreateTableArgs::read(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"tableDefinition"};
  static constexpr size_t kRequired[] = {0};
  CreateTableArgs out;
  read_record(r, step, "struct CreateTableArgs", kFields, kRequired,
              [&](size_t, const json::PathStep& at) {
                out.table_definition = common::schemas::read_table_definition_json(r, &at);
              });
  return out;
}

TruncateTableArgs TruncateTableArgs::read(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"tableName", "deleteBefore", "deleteType"};
  static constexpr size_t kRequired[] = {0, 2};
  TruncateTableArgs out;
  read_record(r, step, "struct TruncateTableArgs", kFields, kRequired,
              [&](size_t f, const json::PathStep& at) {
                if (f == 0) {
                  out.table_name = read_string_at(r, at);
                } else if (f == 1) {
                  json::at_step(at, [&] {
                    const std::optional<std::string> text = read_optional_string_at(r, at);
                    if (!text) {
                      out.delete_before.reset();
                      return;
                    }
                    const std::optional<DateTime> parsed = parse_rfc3339(*text);
                    if (!parsed) {
                      r.fail_data(json::invalid_value(json::describe_string(*text),
                                                      "an RFC 3339 date-time"));
                    }
                    out.delete_before = to_system_time(*parsed);
                    if (!out.delete_before) {
                      r.fail_data(json::invalid_value(json::describe_string(*text),
                                                      kSystemTimeRange));
                    }
                  });
                } else {
                  out.delete_type =
                      static_cast<fd::DeleteType>(read_variant_at(r, at, fd::kDeleteTypeNames));
                }
              });
  return out;
}

BatchWriteRows BatchWriteRows::read(json::Reader& r, const json::PathStep& step) {
  BatchWriteRows out;
  json::at_step(step, [&] {
    json::expect_array(r, "a sequence");
    for (size_t i = 0; r.next_element(); ++i) out.rows.push_back(read_batch_row(r, step.index(i)));
  });
  return out;
}

void add_fivetran_routes(http::Router& router, const LocalAppState& state) {
  router.post("/fivetran_create_table",
              [state](http::Request& request) { return fivetran_create_table(state, request); });
  router.post("/apply_fivetran_operations", [state](http::Request& request) {
    return apply_fivetran_operations(state, request);
  });
  router.post("/fivetran_truncate_table",
              [state](http::Request& request) { return fivetran_truncate_table(state, request); });
}

}  // namespace quorva::local_backend::streaming_import
