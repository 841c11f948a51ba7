// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local_backend/snapshot_import.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>
#include <variant>

#include "application/snapshot_import/import_run.h"
#include "common/components/component_path.h"
#include "common/http/extract/extract.h"
#include "common/http/http_response_error.h"
#include "common/knobs/knobs.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "keybroker/operations.h"
#include "local_backend/authentication.h"
#include "local_backend/body_records.h"
#include "local_backend/dashboard.h"
#include "local_backend/storage/storage.h"
#include "value/table_name.h"

namespace quorva::local_backend::snapshot_import {

namespace http = common::http;
namespace imports = model::snapshot_imports;
namespace run_ops = application::snapshot_import;
using common::components::ComponentPath;
using common::identity::Identity;
using imports::ImportFormat;
using imports::ImportState;

namespace {

constexpr std::string_view kFormats[] = {"csv", "jsonLines", "jsonArray", "zip"};

// The refusal of a format text, as the readers word an unknown variant; empty when known.
std::string format_refusal(const std::string& format) {
  for (std::string_view f : kFormats) {
    if (f == format) return {};
  }
  return fmt::format("unknown variant `{}`, expected one of `csv`, `jsonLines`, `jsonArray`, `zip`",
                     format);
}

[[noreturn]] void refuse(errors::ErrorMetadata metadata) { throw errors::into_error(std::move(metadata)); }

void require_import_backups(const LocalAppState& state, const Identity& identity) {
  require_operation(state, identity, keybroker::DeploymentOp::ImportBackups);
}

value::DeveloperDocumentId decode_import_id(const std::string& text) {
  auto id = value::DeveloperDocumentId::decode(text);
  if (!id.ok()) {
    errors::Error e = errors::into_error(errors::ErrorMetadata::bad_request(
        "InvalidImport", fmt::format("invalid import id {}", text)));
    throw e;
  }
  return std::move(id).value();
}

http::Response too_large(uint64_t limit) {
  std::string body;
  json::Writer w(body);
  http::write_json(w, http::ResponseErrorMessage{
                          "ImportPartTooLarge",
                          fmt::format("An import part may hold at most {} bytes", limit)});
  return http::Response(http::Status::payload_too_large, "application/json", std::move(body));
}

std::optional<uint64_t> declared_length(const http::Request& request) {
  const std::optional<std::string_view> text = request.header("content-length");
  if (!text) return std::nullopt;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (text->empty() || ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

std::string json_object_text(std::string_view key, const std::string& value) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key(key).string(value);
  w.end_object();
  return out;
}

// The record once the worker has moved it past `expected`'s predecessor: Failed answers
// "ImportFailed" with its message; a state other than `expected` is internal.
template <typename Expected>
const Expected& expect_state(const run_ops::ParsedSnapshotImport& record, std::string_view wanted) {
  const ImportState& state = record.value().state;
  if (const auto* failed = std::get_if<ImportState::Failed>(&state.v)) {
    refuse(errors::ErrorMetadata::bad_request("ImportFailed", failed->error_message));
  }
  const auto* got = std::get_if<Expected>(&state.v);
  if (got == nullptr) {
    throw errors::Error(fmt::format("should be {}, is {}", wanted, state.debug_string()));
  }
  return *got;
}

runtime::Future<bool> cancel_in(database::Transaction& tx, value::DeveloperDocumentId id) {
  co_await run_ops::cancel_import(tx, id);
  co_return true;
}

runtime::Future<http::Response> import_one_shot(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  http::extract::QueryParams query(request.query().value_or(""));
  const ImportQueryArgs args = ImportQueryArgs::from_query(query);
  require_import_backups(state, identity);
  ImportFormat format = parse_format_arg(args.table_name, args.format);
  ComponentPath component = ComponentPath::deserialize(args.component_path);

  common::types::FullyQualifiedObjectKey key("");
  {
    storage::ByteStreamPtr body = storage_api::request_body_stream(request.take_body());
    key = co_await state.application.upload_snapshot_import(std::move(body));
  }
  imports::ImportRequestor requestor;
  requestor.v = imports::ImportRequestor::SnapshotImport{};
  const application::Application& app = state.application;
  const value::DeveloperDocumentId id = co_await run_ops::start_stored_import(
      app.database(), identity, std::move(format), args.mode, std::move(component),
      std::move(key), std::move(requestor));
  const run_ops::ParsedSnapshotImport parsed =
      co_await run_ops::wait_for_import_worker(app.database(), identity, id);
  (void)expect_state<ImportState::WaitingForConfirmation>(parsed, "WaitingForConfirmation");
  // Confirmed whatever the summary asks of a staged client.
  co_await run_ops::perform_import(app.database(), identity, id);
  const run_ops::ParsedSnapshotImport done =
      co_await run_ops::wait_for_import_worker(app.database(), identity, id);
  const auto& completed = expect_state<ImportState::Completed>(done, "done");
  std::string out;
  {
    json::Writer w(out);
    w.begin_object();
    w.key("numWritten").uint64(static_cast<uint64_t>(completed.num_rows_written));
    w.end_object();
  }
  co_return http::json_body_response(std::move(out));
}

runtime::Future<http::Response> import_start_upload(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  require_import_backups(state, identity);
  const storage::ClientDrivenUploadToken token =
      co_await state.application.application_storage().snapshot_imports->start_client_driven_upload();
  co_return http::json_body_response(json_object_text("uploadToken", token.text));
}

runtime::Future<http::Response> import_upload_part(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  http::extract::QueryParams query(request.query().value_or(""));
  (void)query.unique_text("uploadToken");
  (void)query.unique_text("partNumber");
  const std::string upload_token = query.required_text("uploadToken");
  (void)query.required_text("partNumber");
  const uint16_t part_number = *query.integer<uint16_t>("partNumber");
  // The right first, then at most the largest part the stores write: a caller without the right,
  // or with an oversized part, never makes the server hold the bytes.
  require_import_backups(state, identity);
  const uint64_t limit = *common::knobs::STORAGE_MAX_INTERMEDIATE_PART_SIZE;
  const std::optional<uint64_t> declared = declared_length(request);
  if (declared && *declared > limit) co_return too_large(limit);

  std::string part;
  if (declared) part.reserve(*declared);
  http::BodyStreamPtr body = request.take_body();
  std::optional<errors::Error> read_failure;
  bool over = false;
  try {
    while (body) {
      std::optional<std::string> piece = co_await body->next();
      if (!piece) break;
      if (part.size() + piece->size() > limit) {
        over = true;
        break;
      }
      part.append(*piece);
    }
  } catch (const errors::Error& e) {
    read_failure = e;
  }
  if (over) co_return too_large(limit);
  if (read_failure) {
    errors::Error e = errors::into_error_with_context(
        errors::ErrorMetadata::bad_request("ImportFailed", "failed to read request body"),
        read_failure->display());
    throw e;
  }
  storage::ClientDrivenUploadToken upload;
  upload.text = upload_token;
  storage::Bytes bytes(std::move(part));
  const storage::ClientDrivenUploadPartToken token =
      co_await state.application.upload_part_for_snapshot_import(identity, std::move(upload),
                                                                 part_number, std::move(bytes));
  std::string out;
  {
    json::Writer w(out);
    w.string(token.text);
  }
  co_return http::json_body_response(std::move(out));
}

runtime::Future<http::Response> import_finish_upload(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  ImportFinishUploadArgs args = (co_await http::extract_json<ImportFinishUploadArgs>(request)).value;
  ImportFormat format = parse_format_arg(args.import.table_name, args.import.format);
  ComponentPath component = ComponentPath::deserialize(args.import.component_path);
  std::vector<storage::ClientDrivenUploadPartToken> parts;
  parts.reserve(args.part_tokens.size());
  for (std::string& t : args.part_tokens) parts.push_back({std::move(t)});
  require_import_backups(state, identity);
  storage::ClientDrivenUploadToken upload;
  upload.text = std::move(args.upload_token);
  const value::DeveloperDocumentId id = co_await state.application.import_finish_upload(
      identity, std::move(format), args.import.mode, std::move(component), std::move(upload),
      std::move(parts));
  co_return http::json_body_response(json_object_text("importId", id.encode()));
}

runtime::Future<http::Response> perform_import(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  const ImportIdArgs args = (co_await http::extract_json<ImportIdArgs>(request)).value;
  const value::DeveloperDocumentId id = decode_import_id(args.import_id);
  co_await run_ops::perform_import(state.application.database(), identity, id);
  co_return http::Response(http::Status::ok);
}

runtime::Future<http::Response> cancel_import(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  const ImportIdArgs args = (co_await http::extract_json<ImportIdArgs>(request)).value;
  const value::DeveloperDocumentId id = decode_import_id(args.import_id);
  require_import_backups(state, identity);
  auto body = [id](database::Transaction& tx) { return cancel_in(tx, id); };
  (void)co_await run_ops::execute_with_overloaded_retries(
      state.application.database(), identity,
      database::WriteSource::system("snapshot_import_cancel"), body);
  std::optional<run_ops::ParsedSnapshotImport> record;
  {
    database::Transaction tx = co_await state.application.database().begin_system();
    record = co_await model::snapshot_imports::SnapshotImportModel(tx).get(id);
  }
  if (record) {
    co_await run_ops::remove_import_upload(
        state.application.application_storage().snapshot_imports, record->value());
  }
  co_return http::Response(http::Status::ok);
}

}  // namespace

ImportQueryArgs ImportQueryArgs::from_query(http::extract::QueryParams& query) {
  ImportQueryArgs out;
  out.table_name = query.unique_text("tableName");
  out.component_path = query.unique_text("componentPath");
  (void)query.unique_text("format");
  out.format = query.required_text("format");
  if (std::string refusal = format_refusal(out.format); !refusal.empty()) {
    query.fail("format", refusal);
  }
  if (std::optional<std::string> mode = query.unique_text("mode")) {
    try {
      out.mode = imports::import_mode_from_request(*mode);
    } catch (const errors::Error& e) {
      query.fail("mode", e.display());
    }
  }
  return out;
}

ImportQueryArgs ImportQueryArgs::read(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"tableName", "componentPath", "format", "mode"};
  static constexpr size_t kRequired[] = {2};
  ImportQueryArgs out;
  read_record(r, step, "struct ImportQueryArgs", kFields, kRequired,
              [&](size_t field, const json::PathStep& at) {
                switch (field) {
                  case 0:
                    out.table_name = read_optional_string_at(r, at);
                    break;
                  case 1:
                    out.component_path = read_optional_string_at(r, at);
                    break;
                  case 2:
                    json::at_step(at, [&] {
                      out.format = json::read_string(r);
                      if (std::string refusal = format_refusal(out.format); !refusal.empty()) {
                        r.fail_data(refusal);
                      }
                    });
                    break;
                  default:
                    json::at_step(at, [&] {
                      const std::string mode = json::read_string(r);
                      try {
                        out.mode = imports::import_mode_from_request(mode);
                      } catch (const errors::Error& e) {
                        r.fail_data(e.display());
                      }
                    });
                }
              });
  return out;
}

ImportFinishUploadArgs ImportFinishUploadArgs::read(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"import", "uploadToken", "partTokens"};
  static constexpr size_t kRequired[] = {0, 1, 2};
  ImportFinishUploadArgs out;
  read_record(r, step, "struct ImportFinishUploadArgs", kFields, kRequired,
              [&](size_t field, const json::PathStep& at) {
                if (field == 0) {
                  out.import = ImportQueryArgs::read(r, at);
                } else if (field == 1) {
                  out.upload_token = read_string_at(r, at);
                } else {
                  json::at_step(at, [&] {
                    json::expect_array(r, "a sequence");
                    while (r.next_element()) out.part_tokens.push_back(json::read_string(r));
                  });
                }
              });
  return out;
}

ImportIdArgs ImportIdArgs::read(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"importId"};
  static constexpr size_t kRequired[] = {0};
  ImportIdArgs out;
  read_record(r, step, "struct ImportIdArgs", kFields, kRequired,
              [&](size_t, const json::PathStep& at) { out.import_id = read_string_at(r, at); });
  return out;
}

ImportFormat parse_format_arg(const std::optional<std::string>& table_name,
                              const std::string& format) {
  std::optional<value::TableName> table;
  if (table_name) {
    try {
      table = value::TableName::from_str(*table_name);
    } catch (const errors::Error& e) {
      refuse(errors::ErrorMetadata::bad_request(
          "ImportInvalidName", fmt::format("invalid table name {}: {}", *table_name, e.display())));
    }
  }
  ImportFormat out;
  if (format == "zip") {
    if (table) refuse(errors::ErrorMetadata::bad_request("InvalidName", "ZIP import cannot have table name"));
    out.v = ImportFormat::Zip{};
    return out;
  }
  if (!table) {
    if (format == "csv") {
      refuse(errors::ErrorMetadata::bad_request("InvalidName", "CSV import requires table name"));
    }
    if (format == "jsonLines") {
      refuse(errors::ErrorMetadata::bad_request("InvalidName", "JSONL import requires table name"));
    }
    refuse(errors::ErrorMetadata::bad_request("InvalidName", "JSON import requires table name"));
  }
  if (format == "csv") {
    out.v = ImportFormat::Csv{*table};
  } else if (format == "jsonLines") {
    out.v = ImportFormat::JsonLines{*table};
  } else {
    out.v = ImportFormat::JsonArray{*table};
  }
  return out;
}

void add_routes(http::Router& router, const LocalAppState& state) {
  // The raw bodies are read by the handlers, the part under its own cap.
  const http::RouteOptions raw{.body_limit = http::kNoBodyLimit};
  router.post(
      "/import", [state](http::Request& request) { return import_one_shot(state, request); }, raw);
  router.post("/import/start_upload",
              [state](http::Request& request) { return import_start_upload(state, request); });
  router.post(
      "/import/upload_part",
      [state](http::Request& request) { return import_upload_part(state, request); }, raw);
  router.post("/import/finish_upload",
              [state](http::Request& request) { return import_finish_upload(state, request); });
  router.post("/perform_import",
              [state](http::Request& request) { return perform_import(state, request); });
  router.post("/cancel_import",
              [state](http::Request& request) { return cancel_import(state, request); });
}

}  // namespace quorva::local_backend::snapshot_import
