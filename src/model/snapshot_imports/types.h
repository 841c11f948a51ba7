#pragma once
// The record of one snapshot import in `_snapshot_imports`: its state, file format, requestor,
// mode and per-table checkpoints, each with its stored form.
//
// Stored forms (objects, internally tagged):
//   state      {"state": "uploaded" | "waiting_for_confirmation" (message_to_confirm,
//              require_manual_confirmation) | "in_progress" (progress_message,
//              checkpoint_messages) | "completed" (timestamp, num_rows_written) | "failed"
//              (error_message)}
//   format     {"format": "csv" | "jsonl" | "json_array" (table) | "zip"}
//   requestor  {"type": "snapshotImport" | "cloudRestore" (sourceCloudBackupId) |
//              "streamingImport"}
//   record     state, format, mode ("Append", "Replace", "ReplaceAll", "RequireEmpty"),
//              component_path (Null for the root), object_key or fq_object_key (exactly one is
//              written, the other left out), member_id, checkpoints (Null when none), requestor.
// Typed forms are built from stored forms by validating conversions; the debug texts of the
// typed values are the ones error messages quote (`Completed { ts: Timestamp(5),
// num_rows_written: 42 }`, `Failed("x")`).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/components/component_path.h"
#include "common/types/object_key.h"
#include "sync_types/timestamp.h"
#include "value/record.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::model::snapshot_imports {

using common::components::ComponentPath;
using common::types::FullyQualifiedObjectKey;
using common::types::ObjectKey;
using sync_types::Timestamp;
using value::TableName;

// ---------------------------------------------------------------------------------------------
// State

struct SerializedUploaded {
  friend bool operator==(const SerializedUploaded&, const SerializedUploaded&) = default;
};
struct SerializedWaitingForConfirmation {
  std::optional<std::string> message_to_confirm;
  std::optional<bool> require_manual_confirmation;
  static constexpr std::string_view kRecordName =
      "variant SerializedImportState::WaitingForConfirmation";
  static constexpr auto record_fields() {
    using S = SerializedWaitingForConfirmation;
    return std::tuple(value::field("message_to_confirm", &S::message_to_confirm),
                      value::field("require_manual_confirmation", &S::require_manual_confirmation));
  }
  friend bool operator==(const SerializedWaitingForConfirmation&,
                         const SerializedWaitingForConfirmation&) = default;
};
struct SerializedInProgress {
  std::optional<std::string> progress_message;
  std::vector<std::string> checkpoint_messages;
  static constexpr std::string_view kRecordName = "variant SerializedImportState::InProgress";
  static constexpr auto record_fields() {
    using S = SerializedInProgress;
    return std::tuple(value::field("progress_message", &S::progress_message),
                      value::field("checkpoint_messages", &S::checkpoint_messages));
  }
  friend bool operator==(const SerializedInProgress&, const SerializedInProgress&) = default;
};
struct SerializedCompleted {
  int64_t timestamp = 0;
  int64_t num_rows_written = 0;
  static constexpr std::string_view kRecordName = "variant SerializedImportState::Completed";
  static constexpr auto record_fields() {
    using S = SerializedCompleted;
    return std::tuple(value::field("timestamp", &S::timestamp),
                      value::field("num_rows_written", &S::num_rows_written));
  }
  friend bool operator==(const SerializedCompleted&, const SerializedCompleted&) = default;
};
struct SerializedFailed {
  std::string error_message;
  static constexpr std::string_view kRecordName = "variant SerializedImportState::Failed";
  static constexpr auto record_fields() {
    return std::tuple(value::field("error_message", &SerializedFailed::error_message));
  }
  friend bool operator==(const SerializedFailed&, const SerializedFailed&) = default;
};

struct SerializedImportState
    : std::variant<SerializedUploaded, SerializedWaitingForConfirmation, SerializedInProgress,
                   SerializedCompleted, SerializedFailed> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "SerializedImportState";
  static constexpr std::string_view kTagKey = "state";
  static constexpr std::array<std::string_view, 5> kVariantNames{
      "uploaded", "waiting_for_confirmation", "in_progress", "completed", "failed"};
  friend bool operator==(const SerializedImportState& a, const SerializedImportState& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

struct ImportState {
  struct Uploaded {
    friend bool operator==(const Uploaded&, const Uploaded&) = default;
  };
  struct WaitingForConfirmation {
    std::string info_message;
    bool require_manual_confirmation = true;
    friend bool operator==(const WaitingForConfirmation&, const WaitingForConfirmation&) = default;
  };
  struct InProgress {
    std::string progress_message;
    std::vector<std::string> checkpoint_messages;
    friend bool operator==(const InProgress&, const InProgress&) = default;
  };
  struct Completed {
    Timestamp ts = Timestamp::min();
    int64_t num_rows_written = 0;
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Failed {
    std::string error_message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using Variant = std::variant<Uploaded, WaitingForConfirmation, InProgress, Completed, Failed>;
  Variant v;

  // The stored form with every optional field filled.
  SerializedImportState to_serialized() const;
  // Absent texts become "" ("message_to_confirm") and "Importing" ("progress_message"), an
  // absent flag true; a negative "timestamp" fails with "out of range integral type conversion
  // attempted".
  static ImportState from_serialized(SerializedImportState s);
  // The stored form as an object; fails only on the value model's limits.
  value::QuorvaObject to_object() const;
  static ImportState from_object(const value::QuorvaObject& object);

  // The stored tag: "uploaded", "waiting_for_confirmation", ...
  std::string_view tag() const;
  // Uploaded | WaitingForConfirmation { info_message: "..", require_manual_confirmation: true }
  // | InProgress { progress_message: "..", checkpoint_messages: ["..", ".."] }
  // | Completed { ts: Timestamp(n), num_rows_written: n } | Failed("..").
  std::string debug_string() const;

  friend bool operator==(const ImportState&, const ImportState&) = default;
};

// Whether `next` may follow `current`: Uploaded -> WaitingForConfirmation | Failed;
// WaitingForConfirmation -> InProgress | Failed; InProgress -> InProgress | Completed | Failed.
bool is_allowed_transition(const ImportState& current, const ImportState& next);
// The same check, failing with "invalid import state transition {} -> {}" (both debug texts).
void check_transition(const ImportState& current, const ImportState& next);

// ---------------------------------------------------------------------------------------------
// Format

struct SerializedTableFormat {
  std::string table;
  static constexpr std::string_view kRecordName = "variant SerializedImportFormat";
  static constexpr auto record_fields() {
    return std::tuple(value::field("table", &SerializedTableFormat::table));
  }
  friend bool operator==(const SerializedTableFormat&, const SerializedTableFormat&) = default;
};
struct SerializedCsv : SerializedTableFormat {
  static constexpr std::string_view kRecordName = "variant SerializedImportFormat::Csv";
};
struct SerializedJsonLines : SerializedTableFormat {
  static constexpr std::string_view kRecordName = "variant SerializedImportFormat::JsonLines";
};
struct SerializedJsonArray : SerializedTableFormat {
  static constexpr std::string_view kRecordName = "variant SerializedImportFormat::JsonArray";
};
struct SerializedZip {
  friend bool operator==(const SerializedZip&, const SerializedZip&) = default;
};

struct SerializedImportFormat
    : std::variant<SerializedCsv, SerializedJsonLines, SerializedJsonArray, SerializedZip> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "SerializedImportFormat";
  static constexpr std::string_view kTagKey = "format";
  static constexpr std::array<std::string_view, 4> kVariantNames{"csv", "jsonl", "json_array",
                                                                 "zip"};
  friend bool operator==(const SerializedImportFormat& a, const SerializedImportFormat& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

struct ImportFormat {
  struct Csv {
    TableName table;
    friend bool operator==(const Csv&, const Csv&) = default;
  };
  struct JsonLines {
    TableName table;
    friend bool operator==(const JsonLines&, const JsonLines&) = default;
  };
  struct JsonArray {
    TableName table;
    friend bool operator==(const JsonArray&, const JsonArray&) = default;
  };
  struct Zip {
    friend bool operator==(const Zip&, const Zip&) = default;
  };
  using Variant = std::variant<Csv, JsonLines, JsonArray, Zip>;
  Variant v = Zip{};

  SerializedImportFormat to_serialized() const;
  // The table name under the identifier rule (its error passes unchanged).
  static ImportFormat from_serialized(SerializedImportFormat s);
  value::QuorvaObject to_object() const;
  static ImportFormat from_object(const value::QuorvaObject& object);
  // Csv("t"), JsonLines("t"), JsonArray("t"), Zip.
  std::string debug_string() const;

  friend bool operator==(const ImportFormat&, const ImportFormat&) = default;
};

// ---------------------------------------------------------------------------------------------
// Requestor

struct SerializedSnapshotImportRequestor {
  friend bool operator==(const SerializedSnapshotImportRequestor&,
                         const SerializedSnapshotImportRequestor&) = default;
};
struct SerializedCloudRestore {
  // The unsigned id's 64 bits, read and written unchanged.
  int64_t source_cloud_backup_id = 0;
  static constexpr std::string_view kRecordName = "variant SerializedImportRequestor::CloudRestore";
  static constexpr auto record_fields() {
    return std::tuple(
        value::field("sourceCloudBackupId", &SerializedCloudRestore::source_cloud_backup_id));
  }
  friend bool operator==(const SerializedCloudRestore&, const SerializedCloudRestore&) = default;
};
struct SerializedStreamingImportRequestor {
  friend bool operator==(const SerializedStreamingImportRequestor&,
                         const SerializedStreamingImportRequestor&) = default;
};

struct SerializedImportRequestor
    : std::variant<SerializedSnapshotImportRequestor, SerializedCloudRestore,
                   SerializedStreamingImportRequestor> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "SerializedImportRequestor";
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::array<std::string_view, 3> kVariantNames{"snapshotImport", "cloudRestore",
                                                                 "streamingImport"};
  friend bool operator==(const SerializedImportRequestor& a, const SerializedImportRequestor& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

struct ImportRequestor {
  struct SnapshotImport {
    friend bool operator==(const SnapshotImport&, const SnapshotImport&) = default;
  };
  struct CloudRestore {
    uint64_t source_cloud_backup_id = 0;
    friend bool operator==(const CloudRestore&, const CloudRestore&) = default;
  };
  struct StreamingImport {
    friend bool operator==(const StreamingImport&, const StreamingImport&) = default;
  };
  using Variant = std::variant<SnapshotImport, CloudRestore, StreamingImport>;
  Variant v = SnapshotImport{};

  SerializedImportRequestor to_serialized() const;
  static ImportRequestor from_serialized(SerializedImportRequestor s);
  value::QuorvaObject to_object() const;
  static ImportRequestor from_object(const value::QuorvaObject& object);
  // SnapshotImport, CloudRestore { source_cloud_backup_id: n }, StreamingImport.
  std::string debug_string() const;

  friend bool operator==(const ImportRequestor&, const ImportRequestor&) = default;
};

// Takes `name` out of `fields` and reads it as a format (or requestor): absent or not an object
// fails with "expected object for {name}, got {None | Some(..)}".
ImportFormat remove_import_format(value::FieldMap& fields, std::string_view name);
ImportRequestor remove_import_requestor(value::FieldMap& fields, std::string_view name);

// ---------------------------------------------------------------------------------------------
// Mode

enum class ImportMode : uint8_t { Append, Replace, ReplaceAll, RequireEmpty };
// "Append", "Replace", "ReplaceAll", "RequireEmpty": the stored and display text.
std::string_view to_string(ImportMode mode) noexcept;
// The stored text, exactly; anything else fails with "Matching variant not found".
ImportMode import_mode_from_str(std::string_view text);
// The request text ("append", "replace", "replaceAll", "requireEmpty"); anything else fails with
// "unknown variant `{}`, expected one of `append`, `replace`, `replaceAll`, `requireEmpty`".
ImportMode import_mode_from_request(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Checkpoints and the record

struct SerializedImportTableCheckpoint {
  std::optional<std::string> component_path;
  std::string display_table_name;
  std::optional<std::string> tablet_id;
  int64_t total_num_rows_to_write = 0;
  int64_t num_rows_written = 0;
  int64_t existing_rows_in_table = 0;
  int64_t existing_rows_to_delete = 0;
  bool is_missing_id_field = false;
  static constexpr std::string_view kRecordName = "SerializedImportTableCheckpoint";
  static constexpr auto record_fields() {
    using S = SerializedImportTableCheckpoint;
    return std::tuple(value::field("component_path", &S::component_path),
                      value::field("display_table_name", &S::display_table_name),
                      value::field("tablet_id", &S::tablet_id),
                      value::field("total_num_rows_to_write", &S::total_num_rows_to_write),
                      value::field("num_rows_written", &S::num_rows_written),
                      value::field("existing_rows_in_table", &S::existing_rows_in_table),
                      value::field("existing_rows_to_delete", &S::existing_rows_to_delete),
                      value::field("is_missing_id_field", &S::is_missing_id_field));
  }
};

struct ImportTableCheckpoint {
  ComponentPath component_path = ComponentPath::root();
  TableName display_table_name;
  std::optional<value::TabletId> tablet_id;
  int64_t total_num_rows_to_write = 0;
  int64_t num_rows_written = 0;
  int64_t existing_rows_in_table = 0;
  int64_t existing_rows_to_delete = 0;
  bool is_missing_id_field = false;

  SerializedImportTableCheckpoint to_serialized() const;
  // The component path, the table name, then the tablet id text; the first failure is thrown.
  static ImportTableCheckpoint from_serialized(SerializedImportTableCheckpoint s);

  friend bool operator==(const ImportTableCheckpoint&, const ImportTableCheckpoint&) = default;
};

struct SerializedSnapshotImport {
  SerializedImportState state;
  SerializedImportFormat format;
  std::string mode;
  std::optional<std::string> component_path;
  std::optional<std::string> object_key;
  std::optional<std::string> fq_object_key;
  std::optional<int64_t> member_id;
  std::optional<std::vector<SerializedImportTableCheckpoint>> checkpoints;
  SerializedImportRequestor requestor;
  static constexpr std::string_view kRecordName = "SerializedSnapshotImport";
  static constexpr auto record_fields() {
    using S = SerializedSnapshotImport;
    return std::tuple(value::field("state", &S::state), value::field("format", &S::format),
                      value::field("mode", &S::mode),
                      value::field("component_path", &S::component_path),
                      value::field("object_key", &S::object_key).omit_if_none(),
                      value::field("fq_object_key", &S::fq_object_key).omit_if_none(),
                      value::field("member_id", &S::member_id),
                      value::field("checkpoints", &S::checkpoints),
                      value::field("requestor", &S::requestor));
  }
};

struct SnapshotImport {
  ImportState state;
  ImportFormat format;
  ImportMode mode = ImportMode::Append;
  ComponentPath component_path = ComponentPath::root();
  // Fully qualified for every new record; an unqualified key is still read and written back.
  std::variant<FullyQualifiedObjectKey, ObjectKey> object_key = FullyQualifiedObjectKey("");
  std::optional<uint64_t> member_id;
  std::optional<std::vector<ImportTableCheckpoint>> checkpoints;
  ImportRequestor requestor;

  using Serialized = SerializedSnapshotImport;
  SerializedSnapshotImport to_serialized() const;
  // In order: the object key ("missing object key", "can't have both unqualified and fq object
  // key", the object-key rule), state, format, mode, component path, checkpoints; the first
  // failure is thrown.
  static SnapshotImport from_serialized(SerializedSnapshotImport s);
  value::QuorvaObject to_object() const;
  static SnapshotImport from_object_value(const value::QuorvaObject& object);

  friend bool operator==(const SnapshotImport&, const SnapshotImport&) = default;
};

}  // namespace quorva::model::snapshot_imports
