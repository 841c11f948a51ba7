#pragma once
// The record of one snapshot export (`Export`): five states, each with exactly its own fields,
// moved on only by the transitions below, and its stored `_exports` document.
//
// Stored document, tagged by "state" ("requested", "in_progress", "completed", "failed",
// "canceled"; "cancelled" and `cancelled_ts` are read too), beside the state's fields:
//   format            {"format": "zip", "include_storage": bool}     every state
//   component         the child component's public id, Null for the root
//   requestor         "snapshotExport" | "cloudBackup"
//   expiration_ts     Int64 (the unsigned value's 64 bits)         requested, in_progress, completed
//   start_ts          Int64 >= 0 (Null allowed only when canceled)  all but requested
//   progress_message  String or Null                                in_progress
//   resumption_token  Object, left out when there is none           in_progress
//   complete_ts, zip_object_key, size (missing reads 0)            completed
//   failed_ts                                                       failed
//   canceled_ts                                                     canceled
// Fields of other states are skipped when read.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/json/json.h"
#include "common/components/component_id.h"
#include "common/types/object_key.h"
#include "sync_types/timestamp.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::model::exports {

using common::components::ComponentId;
using common::types::ObjectKey;
using sync_types::Timestamp;

enum class ExportRequestor : uint8_t { SnapshotExport, CloudBackup };
// "snapshotExport", "cloudBackup".
std::string_view to_string(ExportRequestor r) noexcept;
// "SnapshotExport", "CloudBackup".
std::string_view debug_string(ExportRequestor r) noexcept;
// Exactly the text form; anything else fails with "Matching variant not found".
ExportRequestor export_requestor_from_str(std::string_view text);

// The only format: a ZIP archive, with or without the deployment's file storage.
struct ExportFormat {
  bool include_storage = false;
  friend bool operator==(const ExportFormat&, const ExportFormat&) = default;
};

struct SerializedZipExportFormat {
  bool include_storage = false;
  static constexpr std::string_view kRecordName = "variant SerializedExportFormat::Zip";
  static constexpr bool kDenyUnknownFields = true;
  static constexpr auto record_fields() {
    return std::tuple(value::field("include_storage", &SerializedZipExportFormat::include_storage));
  }
  friend bool operator==(const SerializedZipExportFormat&,
                         const SerializedZipExportFormat&) = default;
};
struct SerializedExportFormat : std::variant<SerializedZipExportFormat> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "SerializedExportFormat";
  static constexpr std::string_view kTagKey = "format";
  static constexpr std::array<std::string_view, 1> kVariantNames{"zip"};
  friend bool operator==(const SerializedExportFormat& a, const SerializedExportFormat& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

class Export {
 public:
  struct Requested {
    ExportFormat format;
    ComponentId component = ComponentId::root();
    ExportRequestor requestor = ExportRequestor::SnapshotExport;
    uint64_t expiration_ts = 0;
    friend bool operator==(const Requested&, const Requested&) = default;
  };
  struct InProgress {
    Timestamp start_ts = Timestamp::min();
    ExportFormat format;
    ComponentId component = ComponentId::root();
    ExportRequestor requestor = ExportRequestor::SnapshotExport;
    uint64_t expiration_ts = 0;
    std::optional<std::string> progress_message;
    std::optional<json::Object> resumption_token;
    friend bool operator==(const InProgress&, const InProgress&) = default;
  };
  struct Completed {
    Timestamp start_ts = Timestamp::min();
    Timestamp complete_ts = Timestamp::min();
    uint64_t expiration_ts = 0;
    ObjectKey zip_object_key = ObjectKey::try_from("export.zip");
    ExportFormat format;
    ComponentId component = ComponentId::root();
    ExportRequestor requestor = ExportRequestor::SnapshotExport;
    uint64_t size = 0;
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Failed {
    Timestamp start_ts = Timestamp::min();
    Timestamp failed_ts = Timestamp::min();
    ExportFormat format;
    ComponentId component = ComponentId::root();
    ExportRequestor requestor = ExportRequestor::SnapshotExport;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Canceled {
    std::optional<Timestamp> start_ts;
    Timestamp canceled_ts = Timestamp::min();
    ExportFormat format;
    ComponentId component = ComponentId::root();
    ExportRequestor requestor = ExportRequestor::SnapshotExport;
    friend bool operator==(const Canceled&, const Canceled&) = default;
  };
  using State = std::variant<Requested, InProgress, Completed, Failed, Canceled>;

  Export(State state) : state_(std::move(state)) {}  // NOLINT(google-explicit-constructor)
  static Export requested(ExportFormat format, ComponentId component, ExportRequestor requestor,
                          uint64_t expiration_ts) {
    return Export(Requested{format, component, requestor, expiration_ts});
  }

  const State& state() const noexcept { return state_; }
  State& state_mut() noexcept { return state_; }

  // The transitions: each returns the record of the next state or fails with its message
  // (plain errors), leaving this record as it was.
  // Requested -> InProgress: "Can only begin an export that is requested".
  Export in_progress(Timestamp start_ts) const;
  // InProgress -> InProgress: "Can only update progress on an export that is InProgress".
  Export update_progress(std::string message) const;
  // InProgress -> InProgress, the token replaced whole: "Can only set resumption token on an
  // export that is InProgress".
  Export update_resumption_token(json::Object token) const;
  // Requested | InProgress -> Canceled: "Can only cancel an export that hasn't completed or
  // failed".
  Export canceled(Timestamp canceled_ts) const;
  // InProgress -> Completed with `start_ts` = `snapshot_ts`: "Can only complete an export that is
  // in_progress"; then "Condition failed: `snapshot_ts <= complete_ts` (Timestamp(a) vs
  // Timestamp(b))" when the snapshot is later than the completion.
  Export completed(Timestamp snapshot_ts, Timestamp complete_ts, ObjectKey zip_object_key,
                   uint64_t size) const;

  // "requested", "in_progress", "completed", "failed", "canceled".
  std::string_view state_name() const;
  const ExportRequestor& requestor() const;
  const ComponentId& component() const;
  const ExportFormat& format() const;

  // The stored document. Fails only on the value model's limits (a resumption token member
  // name that is no field name, a string too large).
  value::QuorvaObject to_object() const;
  // The reading and conversion rules above; every failure is a plain error.
  static Export from_document_object(value::QuorvaObject object);

  // Read straight from a stored form (the packed reader reads the same way).
  struct Serialized;
  static Export from_serialized(Serialized s);

  friend bool operator==(const Export&, const Export&) = default;

 private:
  State state_;
};

// The stored record: one variant per state, "cancelled" as a sixth name of the canceled state.
namespace stored {

struct Requested {
  SerializedExportFormat format;
  std::optional<std::string> component;
  std::string requestor;
  int64_t expiration_ts = 0;
  static constexpr std::string_view kRecordName = "variant SerializedExport::Requested";
  static constexpr auto record_fields() {
    return std::tuple(value::field("format", &Requested::format),
                      value::field("component", &Requested::component),
                      value::field("requestor", &Requested::requestor),
                      value::field("expiration_ts", &Requested::expiration_ts));
  }
};
struct InProgress {
  uint64_t start_ts = 0;
  SerializedExportFormat format;
  std::optional<std::string> component;
  std::string requestor;
  int64_t expiration_ts = 0;
  std::optional<std::string> progress_message;
  std::optional<json::Value> resumption_token;
  static constexpr std::string_view kRecordName = "variant SerializedExport::InProgress";
  static constexpr auto record_fields() {
    return std::tuple(value::field("start_ts", &InProgress::start_ts),
                      value::field("format", &InProgress::format),
                      value::field("component", &InProgress::component),
                      value::field("requestor", &InProgress::requestor),
                      value::field("expiration_ts", &InProgress::expiration_ts),
                      value::field("progress_message", &InProgress::progress_message),
                      value::field("resumption_token", &InProgress::resumption_token).omit_if_none());
  }
};
struct Completed {
  uint64_t start_ts = 0;
  uint64_t complete_ts = 0;
  int64_t expiration_ts = 0;
  std::string zip_object_key;
  SerializedExportFormat format;
  std::optional<std::string> component;
  std::string requestor;
  int64_t size = 0;
  static constexpr std::string_view kRecordName = "variant SerializedExport::Completed";
  static constexpr auto record_fields() {
    return std::tuple(value::field("start_ts", &Completed::start_ts),
                      value::field("complete_ts", &Completed::complete_ts),
                      value::field("expiration_ts", &Completed::expiration_ts),
                      value::field("zip_object_key", &Completed::zip_object_key),
                      value::field("format", &Completed::format),
                      value::field("component", &Completed::component),
                      value::field("requestor", &Completed::requestor),
                      value::field("size", &Completed::size).or_default());
  }
};
struct Failed {
  uint64_t start_ts = 0;
  uint64_t failed_ts = 0;
  SerializedExportFormat format;
  std::optional<std::string> component;
  std::string requestor;
  static constexpr std::string_view kRecordName = "variant SerializedExport::Failed";
  static constexpr auto record_fields() {
    return std::tuple(value::field("start_ts", &Failed::start_ts),
                      value::field("failed_ts", &Failed::failed_ts),
                      value::field("format", &Failed::format),
                      value::field("component", &Failed::component),
                      value::field("requestor", &Failed::requestor));
  }
};
// `canceled_ts` and `cancelled_ts` are one field; with `format` and `requestor` they are
// checked for presence in writing order after the read (see `Export::from_serialized`).
struct Canceled {
  std::optional<uint64_t> start_ts;
  std::optional<uint64_t> canceled_ts;
  std::optional<uint64_t> cancelled_ts;
  std::optional<SerializedExportFormat> format;
  std::optional<std::string> component;
  std::optional<std::string> requestor;
  static constexpr std::string_view kRecordName = "variant SerializedExport::Canceled";
  static constexpr auto record_fields() {
    return std::tuple(value::field("start_ts", &Canceled::start_ts),
                      value::field("canceled_ts", &Canceled::canceled_ts),
                      value::field("cancelled_ts", &Canceled::cancelled_ts).omit_if_none(),
                      value::field("format", &Canceled::format),
                      value::field("component", &Canceled::component),
                      value::field("requestor", &Canceled::requestor));
  }
};
struct Cancelled : Canceled {
  static constexpr std::string_view kRecordName = "variant SerializedExport::Canceled";
};

}  // namespace stored

struct Export::Serialized
    : std::variant<stored::Requested, stored::InProgress, stored::Completed, stored::Failed,
                   stored::Canceled, stored::Cancelled> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "SerializedExport";
  static constexpr std::string_view kTagKey = "state";
  static constexpr std::array<std::string_view, 6> kVariantNames{
      "requested", "in_progress", "completed", "failed", "canceled", "cancelled"};
};
using SerializedExport = Export::Serialized;

// Typed to stored; never fails.
SerializedExport to_serialized(const Export& e);

}  // namespace quorva::model::exports
