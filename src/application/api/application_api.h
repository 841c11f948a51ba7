#pragma once
// `ApplicationApi` over a running `Application`: the entries check the caller, fix the inputs and
// hand the call to the application's run roads, file members and database.
#include "application/api/api.h"
#include "application/application.h"

namespace quorva::application::api {

class ApplicationApiImpl final : public ApplicationApi {
 public:
  explicit ApplicationApiImpl(Application app) : app_(std::move(app)) {}

  runtime::Future<Identity> authenticate(const ResolvedHostname& host, RequestContext request,
                                         sync_types::AuthenticationToken token) override;

  runtime::Future<RedactedQueryReturn> execute_public_query(
      const ResolvedHostname& host, RequestContext request, Identity identity, ExportPath path,
      sync_types::SerializedArgs args, FunctionCaller caller, QueryTimestamp ts,
      std::optional<std::string> journal, std::optional<uint8_t> run_reason) override;
  runtime::Future<RedactedQueryReturn> execute_admin_query(
      const ResolvedHostname& host, RequestContext request, Identity identity,
      CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args,
      FunctionCaller caller, QueryTimestamp ts, std::optional<std::string> journal,
      std::optional<uint8_t> run_reason) override;

  runtime::Future<MutationOutcome> execute_public_mutation(
      const ResolvedHostname& host, RequestContext request, Identity identity, ExportPath path,
      sync_types::SerializedArgs args, FunctionCaller caller,
      std::optional<model::session_requests::types::SessionRequestIdentifier> mutation_identifier,
      std::optional<uint64_t> mutation_queue_length) override;
  runtime::Future<MutationOutcome> execute_admin_mutation(
      const ResolvedHostname& host, RequestContext request, Identity identity,
      CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args,
      FunctionCaller caller,
      std::optional<model::session_requests::types::SessionRequestIdentifier> mutation_identifier,
      std::optional<uint64_t> mutation_queue_length) override;

  runtime::Future<ActionOutcome> execute_public_action(const ResolvedHostname& host,
                                                       RequestContext request, Identity identity,
                                                       ExportPath path,
                                                       sync_types::SerializedArgs args,
                                                       FunctionCaller caller) override;
  runtime::Future<ActionOutcome> execute_admin_action(const ResolvedHostname& host,
                                                      RequestContext request, Identity identity,
                                                      CanonicalizedComponentFunctionPath path,
                                                      sync_types::SerializedArgs args,
                                                      FunctionCaller caller) override;

  runtime::Future<void> execute_http_action(
      const ResolvedHostname& host, RequestContext request, udf::HttpActionRequest http_request,
      Identity identity, FunctionCaller caller,
      udf::HttpActionResponseStreamer response_streamer) override;

  runtime::Future<FunctionOutcome> execute_any_function(const ResolvedHostname& host,
                                                        RequestContext request, Identity identity,
                                                        CanonicalizedComponentFunctionPath path,
                                                        sync_types::SerializedArgs args,
                                                        FunctionCaller caller) override;

  runtime::Future<common::types::RepeatableTimestamp> latest_timestamp(
      const ResolvedHostname& host, RequestId request_id) override;

  runtime::Future<ComponentId> check_store_file_authorization(const ResolvedHostname& host,
                                                              RequestId request_id,
                                                              std::string token,
                                                              runtime::Duration validity) override;
  runtime::Future<value::DeveloperDocumentId> store_file(
      const ResolvedHostname& host, RequestId request_id, std::string origin, ComponentId component,
      std::optional<uint64_t> content_length, std::optional<std::string> content_type,
      std::optional<value::Sha256Digest> expected_sha256, storage::ByteStreamPtr body) override;
  runtime::Future<file_storage::FileStream> get_file_range(
      const ResolvedHostname& host, RequestId request_id, std::string origin, ComponentId component,
      model::file_storage::types::FileStorageId storage_id, file_storage::FileRange range) override;
  runtime::Future<file_storage::FileStream> get_file(
      const ResolvedHostname& host, RequestId request_id, std::string origin, ComponentId component,
      model::file_storage::types::FileStorageId storage_id) override;

  std::unique_ptr<SubscriptionClient> subscription_client() override;
  uint64_t partition_id() override { return 0; }

  const Application& application() const { return app_; }

 private:
  runtime::Future<RedactedQueryReturn> run_query(RequestContext request, PublicFunctionPath path,
                                                 sync_types::SerializedArgs args, Identity identity,
                                                 FunctionCaller caller, QueryTimestamp ts,
                                                 std::optional<std::string> journal,
                                                 std::optional<uint8_t> run_reason);

  runtime::Future<MutationOutcome> run_mutation(
      RequestContext request, PublicFunctionPath path, sync_types::SerializedArgs args,
      Identity identity,
      std::optional<model::session_requests::types::SessionRequestIdentifier> mutation_identifier,
      FunctionCaller caller, std::optional<uint64_t> mutation_queue_length);

  Application app_;
};

}  // namespace quorva::application::api
