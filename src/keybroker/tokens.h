#pragma once
// The server's own short-lived tokens, each a Protocol Buffers message sealed (randomised) under
// its own key of the broker:
//
// - store-file authorizations, the token of a file-upload URL: bound to the instance, issued for a
//   component, valid for a period from their issue time;
// - action callback tokens, with which an action running in another process calls back into the
//   server: issued for a component, valid up to a maximum age;
// - export download tokens, the token of a snapshot-export download link: bound to the snapshot.
//
// Times come from the runtime's wall clock, in whole seconds since the Unix epoch. Refusals never
// show the token's contents beyond the instance name a store-file authorization names.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/components/component_id.h"
#include "common/runtime/runtime.h"
#include "keybroker/broker.h"
#include "metrics/reporting.h"

namespace quorva::keybroker {

inline constexpr uint8_t kStoreFileVersion = 1;
inline constexpr uint8_t kActionCallbackVersion = 2;
inline constexpr uint8_t kExportDownloadVersion = 1;

inline constinit metrics::Lazy<metrics::Counter> KEYBROKER_ACTIONS_TOKEN_EXPIRED_TOTAL{[] {
  return metrics::register_counter(
      "keybroker_actions_token_expired_total",
      "Number of times an action token was rejected because it was expired");
}};
inline constinit metrics::Lazy<metrics::Counter> KEYBROKER_STORE_FILE_EXPIRED_TOTAL{[] {
  return metrics::register_counter(
      "keybroker_store_file_expired_total",
      "Number of times a store file authorization was rejected because it was expired");
}};

// The token of an upload URL; its text form is the token itself.
struct StoreFileAuthorization {
  std::string token;
  const std::string& display() const { return token; }
};

// Refuses an issue time more than 15 seconds before the runtime's clock ("Could not issue
// authorization. Issued TS too far in past."); one after it is taken as issued now.
StoreFileAuthorization issue_store_file_authorization(
    const FunctionRunnerKeyBroker& broker, runtime::Runtime& rt, runtime::UnixTimestamp issued,
    const common::components::ComponentId& component);

// The component the upload is for. Unauthenticated "StorageTokenInvalid" for a token that does
// not open, "InvalidStorageToken" for another instance or a bad component id, "StorageTokenExpired"
// from `issued_s + validity` on (counted).
common::components::ComponentId check_store_file_authorization(const KeyBroker& broker,
                                                               runtime::Runtime& rt,
                                                               std::string_view token,
                                                               std::chrono::seconds validity);

std::string issue_action_token(const KeyBroker& broker, runtime::Runtime& rt,
                               const common::components::ComponentId& component);

// The issue time and the component. Fails (without an error code) for a token that does not open
// ("Couldn't decode ActionCallbackTokenProto"), without an issue time, or from `issued_s +
// max_age` on ("Action callback token expired", counted).
std::pair<runtime::UnixTimestamp, common::components::ComponentId> check_action_token(
    const KeyBroker& broker, runtime::Runtime& rt, std::string_view token,
    std::chrono::seconds max_age);

std::string issue_export_download_token(const KeyBroker& broker, runtime::Runtime& rt,
                                        std::string_view snapshot_id,
                                        std::optional<uint64_t> member_id,
                                        std::optional<uint64_t> token_id);

// The member and token that asked for the link. Forbidden "InvalidExportDownloadToken" for a
// token that does not open or is for another snapshot, "ExportDownloadTokenExpired" from
// `issued_s + validity` on.
std::pair<std::optional<uint64_t>, std::optional<uint64_t>> check_export_download_token(
    const KeyBroker& broker, runtime::Runtime& rt, std::string_view token,
    std::string_view snapshot_id, std::chrono::seconds validity);

}  // namespace quorva::keybroker
