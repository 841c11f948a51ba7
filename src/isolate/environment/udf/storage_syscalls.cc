#include "isolate/environment/udf/storage_syscalls.h"

// g++ 12 misreads the coroutine frames' own operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "common/component_refs/component_id_text.h"
#include "common/identity/identity.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "isolate/environment/helpers/syscall_args.h"
#include "isolate/environment/helpers/syscall_decode.h"
#include "isolate/environment/helpers/syscall_errors.h"
#include "isolate/environment/helpers/syscall_results.h"
#include "isolate/metrics.h"
#include "keybroker/tokens.h"
#include "model/canonical_urls/canonical_urls.h"
#include "model/components/components_model.h"
#include "model/components/handles/function_handles.h"
#include "model/deployment_audit_log/events.h"
#include "model/file_storage/file_storage.h"
#include "value/value_json.h"

namespace quorva::isolate::async_syscall {
namespace {

using common::tracing::Span;
using model::file_storage::FileEntry;
using model::file_storage::FileStorageId;

runtime::Future<std::optional<FileEntry>> lookup_file(database::Transaction& tx,
                                                      const value::TableNamespace& ns,
                                                      FileStorageId id) {
  std::map<model::file_storage::FileBatchKey, FileStorageId> batch;
  batch.emplace(0, std::move(id));
  auto results =
      co_await model::file_storage::FileStorageModel(tx, ns).get_file_batch(std::move(batch));
  auto it = results.find(0);
  if (it == results.end()) throw errors::Error("batch_key missing");
  if (auto* error = std::get_if<errors::Error>(&it->second)) throw std::move(*error);
  co_return std::get<std::optional<FileEntry>>(std::move(it->second));
}

}  // namespace

runtime::Future<std::string> storage_delete(DatabaseUdfSyscallProvider& p, json::Value args) {
  auto span =
      Span::enter_with_local_parent("isolate::environment::udf::async_syscall::storage_delete");
  FileStorageId id = decode_storage_delete(args);
  database::Transaction& tx = p.tx();
  const value::TableNamespace ns = p.table_namespace();
  std::optional<FileEntry> entry = co_await lookup_file(tx, ns, id);
  if (!entry.has_value()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "StorageIdNotFound", fmt::format("storage id {} not found", id.display())));
  }
  auto model_span = Span::enter_with_local_parent(
      "database::bootstrap_model::system_metadata::SystemMetadataModel::delete");
  co_await database::bootstrap_model::SystemMetadataModel(tx, ns).delete_document(entry->id());
  co_return "null";
}

runtime::Future<std::string> storage_get_metadata(DatabaseUdfSyscallProvider& p, json::Value args) {
  auto span = Span::enter_with_local_parent(
      "isolate::environment::udf::async_syscall::storage_get_metadata");
  FileStorageId id = decode_storage_get_metadata(args);
  database::Transaction& tx = p.tx();
  std::optional<FileEntry> entry = co_await lookup_file(tx, p.table_namespace(), std::move(id));
  if (!entry.has_value()) co_return to_json_text(std::optional<FileMetadataJson>());
  const model::file_storage::FileStorageEntry& e = entry->value();
  co_return to_json_text(std::optional<FileMetadataJson>(
      FileMetadataJson{e.storage_id.to_string(), e.sha256.as_hex(), e.size, e.content_type}));
}

runtime::Future<std::vector<std::variant<std::string, errors::Error>>> storage_get_url_batch(
    DatabaseUdfSyscallProvider& p, std::vector<json::Value> args) {
  auto span = Span::enter_with_local_parent(
      "isolate::environment::udf::async_syscall::storage_get_url_batch");
  using Result = std::variant<std::string, errors::Error>;
  const size_t n = args.size();
  std::vector<std::optional<Result>> results(n);
  std::map<model::file_storage::FileBatchKey, FileStorageId> lookups;
  for (size_t i = 0; i < n; ++i) {
    try {
      lookups.emplace(i, decode_storage_get_url(args[i]));
    } catch (const errors::Error& e) {
      results[i] = e;
    }
  }
  auto fail_lookups = [&](const errors::Error& e) {
    for (const auto& [i, id] : lookups) results[i] = e;
  };
  if (!lookups.empty()) {
    database::Transaction* tx = nullptr;
    try {
      tx = &p.tx();
    } catch (const errors::Error& e) {
      fail_lookups(e);
    }
    if (tx != nullptr) {
      std::optional<std::string> origin;
      std::optional<errors::Error> urls_failed;
      try {
        auto urls = co_await model::canonical_urls::CanonicalUrlsModel(*tx).get_canonical_urls();
        if (auto it = urls.find(common::http::RequestDestination::QuorvaCloud); it != urls.end()) {
          origin = it->second.value().url;
        } else {
          origin = p.default_upload_origin();
        }
      } catch (const errors::Error& e) {
        urls_failed = errors::Error(e).context("Fetching canonical urls failed");
      }
      if (urls_failed) {
        fail_lookups(*urls_failed);
      } else {
        const common::components::ComponentId component = p.component();
        const std::string suffix =
            component.is_root()
                ? std::string()
                : "?component=" + common::components::serialize_to_string(component).value_or("");
        auto found = co_await model::file_storage::FileStorageModel(*tx, p.table_namespace())
                         .get_file_batch(lookups);
        for (const auto& [i, id] : lookups) {
          auto it = found.find(i);
          if (it == found.end()) throw errors::Error("batch_key missing");
          if (auto* error = std::get_if<errors::Error>(&it->second)) {
            results[i] = std::move(*error);
            continue;
          }
          const auto& entry = std::get<std::optional<FileEntry>>(it->second);
          if (!entry.has_value()) {
            results[i] = std::string("null");
          } else if (!origin.has_value()) {
            results[i] = errors::Error("No origin is configured for file URLs");
          } else {
            results[i] = json::to_string(json::Value(fmt::format(
                "{}/api/storage/{}{}", *origin, entry->value().storage_id.to_string(), suffix)));
          }
        }
      }
    }
  }
  std::vector<Result> out;
  out.reserve(n);
  for (std::optional<Result>& r : results) {
    if (!r.has_value()) throw errors::Error("storage URL batch left an entry without a result");
    out.push_back(std::move(*r));
  }
  co_return out;
}

runtime::Future<std::string> storage_generate_upload_url(DatabaseUdfSyscallProvider& p,
                                                         json::Value) {
  auto span = Span::enter_with_local_parent(
      "isolate::environment::udf::async_syscall::storage_generate_upload_url");
  const runtime::UnixTimestamp issued = p.unix_timestamp();
  const common::components::ComponentId component = p.component();
  database::Transaction& tx = p.tx();
  auto urls = co_await model::canonical_urls::CanonicalUrlsModel(tx).get_canonical_urls();
  std::optional<std::string> origin;
  if (auto it = urls.find(common::http::RequestDestination::QuorvaCloud); it != urls.end()) {
    origin = it->second.value().url;
  } else {
    origin = p.default_upload_origin();
  }
  if (!origin.has_value()) throw errors::Error("No origin is configured for upload URLs");
  const auto* broker = p.key_broker();
  if (broker == nullptr)
    throw errors::Error("Upload URLs need the key broker, which this run lacks");
  keybroker::StoreFileAuthorization token =
      keybroker::issue_store_file_authorization(*broker, *p.rt(), issued, component);
  co_return json::to_string(
      json::Value(fmt::format("{}/api/storage/upload?token={}", *origin, token.token)));
}

runtime::Future<std::string> get_user_identity(DatabaseUdfSyscallProvider& p, json::Value) {
  p.observe_identity();
  database::Transaction& tx = p.tx();
  sync_types::SharedUserIdentityAttributes attributes;
  if (const auto* user = std::get_if<common::identity::Identity::User>(&tx.identity().variant())) {
    attributes = user->user.attributes;
  } else if (const auto* acting =
                 std::get_if<common::identity::Identity::ActingUser>(&tx.identity().variant())) {
    attributes = acting->attributes;
  }
  if (!p.component().is_root()) log_component_get_user_identity(attributes != nullptr);
  if (attributes == nullptr) co_return "null";
  co_return json::to_string(attributes->to_json());
}

runtime::Future<std::string> write_deployment_audit_log(DatabaseUdfSyscallProvider& p,
                                                        json::Value args) {
  auto span = Span::enter_with_local_parent(
      "isolate::environment::udf::async_syscall::write_deployment_audit_log");
  if (!p.is_system()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "Unauthorized", "writeDeploymentAuditLog is only available in system UDFs"));
  }
  syscall_args::DeploymentAuditLogArgs raw = syscall_args::read_deployment_audit_log_args(args);
  database::Transaction& tx = p.tx();
  const common::components::ComponentId component = p.component();
  const common::components::ComponentPath path =
      tx.component_registry().must_component_path(component, tx.reads());
  const std::optional<std::string> component_id =
      common::components::serialize_to_string(component);
  const std::optional<std::string> component_path = path.serialize();
  raw.metadata.set("component_id", component_id ? json::Value(*component_id) : json::Value());
  raw.metadata.set("component", component_path ? json::Value(*component_path) : json::Value());

  value::FieldMap event;
  event.emplace(value::FieldName::from_str("action"), value::QuorvaValue::string(raw.action));
  event.emplace(
      value::FieldName::from_str("metadata"),
      value::QuorvaValue(value::object_from_internal_json(json::Value(std::move(raw.metadata)))));
  namespace audit = model::deployment_audit_log;
  audit::DeploymentAuditLogEvent parsed =
      audit::DeploymentAuditLogEvent::try_from(value::QuorvaObject::try_from(std::move(event)));
  std::vector<audit::DeploymentAuditLogEvent> events;
  events.push_back(std::move(parsed));
  audit::RequestMetadata request;
  request.client_ip = p.client_ip();
  request.client_user_agent = p.client_user_agent();
  co_await audit::DeploymentAuditLogModel(tx).insert(std::move(events), std::move(request));
  co_return "null";
}

runtime::Future<std::string> create_function_handle(DatabaseUdfSyscallProvider& p,
                                                    json::Value args) {
  auto span = Span::enter_with_local_parent(
      "isolate::environment::udf::async_syscall::create_function_handle");
  syscall_args::CreateFunctionHandleArgs raw = with_argument_error(
      "createFunctionHandle", [&] { return syscall_args::read_create_function_handle_args(args); });
  if (raw.function_handle.has_value()) co_return json::to_string(json::Value(*raw.function_handle));
  common::components::Reference reference =
      parse_name_or_reference("createFunctionHandle", raw.name, raw.reference);
  const common::components::ComponentId component = p.component();
  database::Transaction& tx = p.tx();
  common::components::Resource resource = co_await model::components::ComponentsModel(tx).resolve(
      component, p.udf_path(), std::move(reference));
  const auto* function = resource.function();
  if (resource.value() != nullptr) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "InvalidResource", "Cannot create a function handle for a value resource"));
  }
  if (function == nullptr) throw errors::Error("Cannot create function handle for system UDF");
  common::components::FunctionHandle handle =
      co_await model::components::FunctionHandlesModel(tx).get_with_component_path(*function);
  co_return json::to_string(json::Value(handle.to_string()));
}

}  // namespace quorva::isolate::async_syscall
