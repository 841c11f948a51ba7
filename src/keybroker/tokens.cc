#include "keybroker/tokens.h"

#include <fmt/format.h>

#include "base/error/panic.h"
#include "common/component_refs/component_id_text.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "pb/actions.pb.h"
#include "pb/keys.pb.h"

namespace quorva::keybroker {

namespace {

namespace cc = common::components;

uint64_t now_secs(runtime::Runtime& rt) { return rt.unix_timestamp().seconds(); }

// Whether `now` has reached `issued + period` (whole seconds; never overflows).
bool expired(uint64_t now, uint64_t issued, std::chrono::seconds period) {
  const auto secs = static_cast<uint64_t>(std::max<int64_t>(period.count(), 0));
  return now >= issued && now - issued >= secs;
}

errors::Error storage_error(std::string tag, std::string msg) {
  return errors::into_error(errors::ErrorMetadata::unauthenticated(std::move(tag), std::move(msg)));
}

std::optional<std::string> component_text(const cc::ComponentId& component) {
  return cc::serialize_to_string(component);
}

}  // namespace

StoreFileAuthorization issue_store_file_authorization(const FunctionRunnerKeyBroker& broker,
                                                      runtime::Runtime& rt,
                                                      runtime::UnixTimestamp issued,
                                                      const cc::ComponentId& component) {
  const runtime::UnixTimestamp now = rt.unix_timestamp();
  if (now > issued && now.as_nanos() - issued.as_nanos() > int64_t{15'000'000'000}) {
    throw errors::Error("Could not issue authorization. Issued TS too far in past.");
  }
  quorva_keys::StorageToken proto;
  proto.set_instance_name(broker.instance_name());
  proto.set_issued_s(issued.seconds());
  proto.mutable_store_file();
  if (std::optional<std::string> id = component_text(component)) proto.set_component_id(*id);
  return StoreFileAuthorization{
      broker.store_file_encryptor().encrypt_proto(kStoreFileVersion, proto)};
}

cc::ComponentId check_store_file_authorization(const KeyBroker& broker, runtime::Runtime& rt,
                                               std::string_view token,
                                               std::chrono::seconds validity) {
  quorva_keys::StorageToken proto;
  try {
    proto = broker.store_file_encryptor().decrypt_proto<quorva_keys::StorageToken>(
        kStoreFileVersion, token);
  } catch (errors::Error& e) {
    throw std::move(e).context(errors::ErrorMetadata::unauthenticated(
        "StorageTokenInvalid", "Couldn't decode the StoreFileAuthorization token"));
  }
  auto invalid_instance = [&] {
    return storage_error(
        "InvalidStorageToken",
        fmt::format("Storage token is for invalid instance {}", proto.instance_name()));
  };
  if (proto.instance_name() != broker.instance_name()) throw invalid_instance();
  if (proto.issued_s() == 0) throw errors::Error("Proto missing issued_s");
  if (expired(now_secs(rt), proto.issued_s(), validity)) {
    metrics::log_counter(*KEYBROKER_STORE_FILE_EXPIRED_TOTAL, 1);
    throw storage_error("StorageTokenExpired", "Store File Authorization expired");
  }
  if (!proto.has_store_file()) throw invalid_instance();
  if (!proto.has_component_id()) return cc::ComponentId::root();
  try {
    return cc::deserialize_from_string(proto.component_id());
  } catch (errors::Error& e) {
    throw std::move(e).context(
        errors::ErrorMetadata::unauthenticated("InvalidStorageToken", "Invalid component ID"));
  }
}

std::string issue_action_token(const KeyBroker& broker, runtime::Runtime& rt,
                               const cc::ComponentId& component) {
  quorva_actions::ActionCallbackToken proto;
  proto.set_issued_s(now_secs(rt));
  if (std::optional<std::string> id = component_text(component)) proto.set_component_id(*id);
  return broker.action_callback_encryptor().encrypt_proto(kActionCallbackVersion, proto);
}

std::pair<runtime::UnixTimestamp, cc::ComponentId> check_action_token(
    const KeyBroker& broker, runtime::Runtime& rt, std::string_view token,
    std::chrono::seconds max_age) {
  quorva_actions::ActionCallbackToken proto;
  try {
    proto = broker.action_callback_encryptor().decrypt_proto<quorva_actions::ActionCallbackToken>(
        kActionCallbackVersion, token);
  } catch (errors::Error& e) {
    throw std::move(e).context("Couldn't decode ActionCallbackTokenProto");
  }
  if (proto.issued_s() == 0) throw errors::Error("ActionCallbackTokenProto missing issued_s");
  if (expired(now_secs(rt), proto.issued_s(), max_age)) {
    metrics::log_counter(*KEYBROKER_ACTIONS_TOKEN_EXPIRED_TOTAL, 1);
    throw errors::Error("Action callback token expired");
  }
  cc::ComponentId component = proto.has_component_id()
                                  ? cc::deserialize_from_string(proto.component_id())
                                  : cc::ComponentId::root();
  return {runtime::UnixTimestamp::from_secs(proto.issued_s()), component};
}

std::string issue_export_download_token(const KeyBroker& broker, runtime::Runtime& rt,
                                        std::string_view snapshot_id,
                                        std::optional<uint64_t> member_id,
                                        std::optional<uint64_t> token_id) {
  quorva_keys::ExportDownloadToken proto;
  proto.set_issued_s(now_secs(rt));
  proto.set_snapshot_id(std::string(snapshot_id));
  if (member_id) proto.set_member_id(*member_id);
  if (token_id) proto.set_token_id(*token_id);
  return broker.export_download_encryptor().encrypt_proto(kExportDownloadVersion, proto);
}

std::pair<std::optional<uint64_t>, std::optional<uint64_t>> check_export_download_token(
    const KeyBroker& broker, runtime::Runtime& rt, std::string_view token,
    std::string_view snapshot_id, std::chrono::seconds validity) {
  auto invalid = [] {
    return errors::ErrorMetadata::forbidden("InvalidExportDownloadToken",
                                            "Invalid export download token");
  };
  quorva_keys::ExportDownloadToken proto;
  try {
    proto = broker.export_download_encryptor().decrypt_proto<quorva_keys::ExportDownloadToken>(
        kExportDownloadVersion, token);
  } catch (errors::Error& e) {
    throw std::move(e).context(invalid());
  }
  if (proto.issued_s() == 0 || proto.snapshot_id() != snapshot_id) {
    throw errors::into_error(invalid());
  }
  if (expired(now_secs(rt), proto.issued_s(), validity)) {
    throw errors::into_error(errors::ErrorMetadata::forbidden(
        "ExportDownloadTokenExpired",
        "This download link has expired. Please retry the download."));
  }
  std::optional<uint64_t> member;
  std::optional<uint64_t> token_id;
  if (proto.has_member_id()) member = proto.member_id();
  if (proto.has_token_id()) token_id = proto.token_id();
  return {member, token_id};
}

}  // namespace quorva::keybroker
