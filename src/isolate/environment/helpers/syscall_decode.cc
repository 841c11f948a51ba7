#include "isolate/environment/helpers/syscall_decode.h"

#include <fmt/format.h>

#include "base/semver/semver.h"
#include "common/query_json/query_json.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "isolate/environment/helpers/syscall_errors.h"

namespace quorva::isolate {

database::query::ClientVersionOpt parse_version(const std::optional<std::string>& text) {
  if (!text.has_value()) return std::nullopt;
  try {
    return common::version::ClientVersion{
        common::version::ClientType(common::version::ClientType::Kind::Npm),
        semver::Version::parse(*text)};
  } catch (const semver::ParseError& e) {
    // The parser's words stay beneath as the cause.
    throw errors::Error(e.what()).context(errors::ErrorMetadata::bad_request(
        "InvalidClientVersion", fmt::format("Invalid client version {}", *text)));
  }
}

value::TableName decode_table_name(std::string_view text) {
  return with_arg_name("table", [&] { return value::TableName::from_str(text); });
}

value::DeveloperDocumentId decode_document_id(std::string_view text) {
  return with_arg_name("id", [&] { return value::DeveloperDocumentId::from_str(text); });
}

value::PendingValue decode_document_value(const json::Value& json) {
  return with_arg_name("value", [&] {
    value::PendingValue v = value::PendingValue::from_uncommitted_json(json);
    if (!json.is_object()) throw errors::Error("Value must be an Object");
    return v;
  });
}

database::PatchValue decode_patch(const json::Value& json) {
  return with_arg_name("value", [&] { return database::PatchValue::from_uncommitted_json(json); });
}

common::query::Query decode_query(const json::Value& json) {
  return with_arg_name("query", [&] { return common::query_json::query_from_json(json); });
}

model::file_storage::types::FileStorageId decode_storage_id(std::string_view text) {
  return with_arg_name("storageId",
                       [&] { return model::file_storage::types::FileStorageId::from_str(text); });
}

value::TableName resolve_document_table(database::Transaction& tx, const value::TableNamespace& ns,
                                        const value::DeveloperDocumentId& id,
                                        bool see_system_tables,
                                        const std::optional<std::string>& expected_table) {
  value::TableName table =
      with_arg_name("id", [&] { return tx.resolve_idv6(id, ns, !see_system_tables); });
  check_table_name(expected_table, table);
  return table;
}

GetSyscallArgs decode_get(const json::Value& args) {
  syscall_args::GetArgs raw =
      with_argument_error("db.get", [&] { return syscall_args::read_get_args(args); });
  const std::string_view call = raw.is_system ? "db.system.get" : "db.get";
  return with_argument_error(call, [&] {
    value::DeveloperDocumentId id = decode_document_id(raw.id);
    return GetSyscallArgs{id, raw.is_system, parse_version(raw.version), std::move(raw.table),
                          call};
  });
}

void check_get_table(const GetSyscallArgs& get, const value::TableName& actual) {
  with_argument_error(get.call, [&] { check_table_name(get.table, actual); });
}

uint32_t decode_query_stream_next(const json::Value& args) {
  return with_argument_error(
      "queryStreamNext", [&] { return syscall_args::read_query_stream_next_args(args).query_id; });
}

namespace {
template <typename Read>
model::file_storage::types::FileStorageId storage_id_of(std::string_view call,
                                                        const json::Value& args, Read read) {
  return with_argument_error(call, [&] { return decode_storage_id(read(args).storage_id); });
}
}  // namespace

model::file_storage::types::FileStorageId decode_storage_get_url(const json::Value& args) {
  return storage_id_of("storage.getUrl", args, syscall_args::read_get_url_args);
}
model::file_storage::types::FileStorageId decode_storage_delete(const json::Value& args) {
  return storage_id_of("storage.delete", args, syscall_args::read_storage_delete_args);
}
model::file_storage::types::FileStorageId decode_storage_get_metadata(const json::Value& args) {
  return storage_id_of("storage.getMetadata", args, syscall_args::read_storage_get_metadata_args);
}

value::DeveloperDocumentId decode_cancel_job(const json::Value& args) {
  return with_argument_error("db.cancel_job", [&] {
    return decode_document_id(syscall_args::read_cancel_job_args(args).id);
  });
}

}  // namespace quorva::isolate
