#include "model/snapshot_imports/types.h"

#include <fmt/format.h>

#include <utility>

#include "base/error/error.h"
#include "base/text/quote.h"
#include "value/internal_id.h"
#include "value/object_fields.h"

namespace quorva::model::snapshot_imports {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quote(items[i]);
  }
  return out + "]";
}

std::string found_form(const std::optional<value::QuorvaValue>& v) {
  return v.has_value() ? "Some(" + v->debug_string() + ")" : "None";
}

value::QuorvaObject remove_object_field(value::FieldMap& fields, std::string_view name) {
  std::optional<value::QuorvaValue> v = value::remove_field(fields, name);
  if (!v.has_value() || v->as_object() == nullptr) {
    throw errors::Error(fmt::format("expected object for {}, got {}", name, found_form(v)));
  }
  return *v->as_object();
}

std::optional<std::string> serialize_path(const ComponentPath& path) { return path.serialize(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// State

SerializedImportState ImportState::to_serialized() const {
  return std::visit(
      Overloaded{
          [](const Uploaded&) -> SerializedImportState { return SerializedUploaded{}; },
          [](const WaitingForConfirmation& w) -> SerializedImportState {
            return SerializedWaitingForConfirmation{w.info_message, w.require_manual_confirmation};
          },
          [](const InProgress& p) -> SerializedImportState {
            return SerializedInProgress{p.progress_message, p.checkpoint_messages};
          },
          [](const Completed& c) -> SerializedImportState {
            return SerializedCompleted{static_cast<int64_t>(c.ts.nanos()), c.num_rows_written};
          },
          [](const Failed& f) -> SerializedImportState { return SerializedFailed{f.error_message}; },
      },
      v);
}

ImportState ImportState::from_serialized(SerializedImportState s) {
  return std::visit(
      Overloaded{
          [](SerializedUploaded&) -> ImportState { return {Uploaded{}}; },
          [](SerializedWaitingForConfirmation& w) -> ImportState {
            return {WaitingForConfirmation{std::move(w.message_to_confirm).value_or(""),
                                           w.require_manual_confirmation.value_or(true)}};
          },
          [](SerializedInProgress& p) -> ImportState {
            return {InProgress{std::move(p.progress_message).value_or("Importing"),
                               std::move(p.checkpoint_messages)}};
          },
          [](SerializedCompleted& c) -> ImportState {
            return {Completed{Timestamp::from_i64(c.timestamp), c.num_rows_written}};
          },
          [](SerializedFailed& f) -> ImportState { return {Failed{std::move(f.error_message)}}; },
      },
      static_cast<SerializedImportState::variant&>(s));
}

value::QuorvaObject ImportState::to_object() const { return value::to_object(to_serialized()); }

ImportState ImportState::from_object(const value::QuorvaObject& object) {
  return from_serialized(value::from_value<SerializedImportState>(value::QuorvaValue(object)));
}

std::string_view ImportState::tag() const { return SerializedImportState::kVariantNames[v.index()]; }

std::string ImportState::debug_string() const {
  return std::visit(
      Overloaded{
          [](const Uploaded&) -> std::string { return "Uploaded"; },
          [](const WaitingForConfirmation& w) {
            return fmt::format(
                "WaitingForConfirmation {{ info_message: {}, require_manual_confirmation: {} }}",
                text::debug_quote(w.info_message), w.require_manual_confirmation);
          },
          [](const InProgress& p) {
            return fmt::format("InProgress {{ progress_message: {}, checkpoint_messages: {} }}",
                               text::debug_quote(p.progress_message),
                               debug_list(p.checkpoint_messages));
          },
          [](const Completed& c) {
            return fmt::format("Completed {{ ts: {}, num_rows_written: {} }}", c.ts.debug_string(),
                               c.num_rows_written);
          },
          [](const Failed& f) { return fmt::format("Failed({})", text::debug_quote(f.error_message)); },
      },
      v);
}

bool is_allowed_transition(const ImportState& current, const ImportState& next) {
  using S = ImportState;
  const auto is = [](const ImportState& s, auto tag) {
    return std::holds_alternative<decltype(tag)>(s.v);
  };
  if (is(current, S::Uploaded{})) {
    return is(next, S::WaitingForConfirmation{}) || is(next, S::Failed{});
  }
  if (is(current, S::WaitingForConfirmation{})) {
    return is(next, S::InProgress{}) || is(next, S::Failed{});
  }
  if (is(current, S::InProgress{})) {
    return is(next, S::InProgress{}) || is(next, S::Completed{}) || is(next, S::Failed{});
  }
  return false;
}

void check_transition(const ImportState& current, const ImportState& next) {
  if (!is_allowed_transition(current, next)) {
    throw errors::Error(fmt::format("invalid import state transition {} -> {}",
                                    current.debug_string(), next.debug_string()));
  }
}

// ---------------------------------------------------------------------------------------------
// Format

SerializedImportFormat ImportFormat::to_serialized() const {
  return std::visit(Overloaded{
                        [](const Csv& c) -> SerializedImportFormat {
                          SerializedCsv s;
                          s.table = c.table.to_string();
                          return s;
                        },
                        [](const JsonLines& c) -> SerializedImportFormat {
                          SerializedJsonLines s;
                          s.table = c.table.to_string();
                          return s;
                        },
                        [](const JsonArray& c) -> SerializedImportFormat {
                          SerializedJsonArray s;
                          s.table = c.table.to_string();
                          return s;
                        },
                        [](const Zip&) -> SerializedImportFormat { return SerializedZip{}; },
                    },
                    v);
}

ImportFormat ImportFormat::from_serialized(SerializedImportFormat s) {
  return std::visit(Overloaded{
                        [](SerializedCsv& c) -> ImportFormat {
                          return {Csv{TableName::from_str(c.table)}};
                        },
                        [](SerializedJsonLines& c) -> ImportFormat {
                          return {JsonLines{TableName::from_str(c.table)}};
                        },
                        [](SerializedJsonArray& c) -> ImportFormat {
                          return {JsonArray{TableName::from_str(c.table)}};
                        },
                        [](SerializedZip&) -> ImportFormat { return {Zip{}}; },
                    },
                    static_cast<SerializedImportFormat::variant&>(s));
}

value::QuorvaObject ImportFormat::to_object() const { return value::to_object(to_serialized()); }

ImportFormat ImportFormat::from_object(const value::QuorvaObject& object) {
  return from_serialized(value::from_value<SerializedImportFormat>(value::QuorvaValue(object)));
}

std::string ImportFormat::debug_string() const {
  return std::visit(
      Overloaded{
          [](const Csv& c) { return "Csv(" + c.table.debug_string() + ")"; },
          [](const JsonLines& c) { return "JsonLines(" + c.table.debug_string() + ")"; },
          [](const JsonArray& c) { return "JsonArray(" + c.table.debug_string() + ")"; },
          [](const Zip&) -> std::string { return "Zip"; },
      },
      v);
}

// ---------------------------------------------------------------------------------------------
// Requestor

SerializedImportRequestor ImportRequestor::to_serialized() const {
  return std::visit(Overloaded{
                        [](const SnapshotImport&) -> SerializedImportRequestor {
                          return SerializedSnapshotImportRequestor{};
                        },
                        [](const CloudRestore& c) -> SerializedImportRequestor {
                          return SerializedCloudRestore{
                              static_cast<int64_t>(c.source_cloud_backup_id)};
                        },
                        [](const StreamingImport&) -> SerializedImportRequestor {
                          return SerializedStreamingImportRequestor{};
                        },
                    },
                    v);
}

ImportRequestor ImportRequestor::from_serialized(SerializedImportRequestor s) {
  return std::visit(Overloaded{
                        [](SerializedSnapshotImportRequestor&) -> ImportRequestor {
                          return {SnapshotImport{}};
                        },
                        [](SerializedCloudRestore& c) -> ImportRequestor {
                          return {CloudRestore{static_cast<uint64_t>(c.source_cloud_backup_id)}};
                        },
                        [](SerializedStreamingImportRequestor&) -> ImportRequestor {
                          return {StreamingImport{}};
                        },
                    },
                    static_cast<SerializedImportRequestor::variant&>(s));
}

value::QuorvaObject ImportRequestor::to_object() const { return value::to_object(to_serialized()); }

ImportRequestor ImportRequestor::from_object(const value::QuorvaObject& object) {
  return from_serialized(value::from_value<SerializedImportRequestor>(value::QuorvaValue(object)));
}

std::string ImportRequestor::debug_string() const {
  return std::visit(Overloaded{
                        [](const SnapshotImport&) -> std::string { return "SnapshotImport"; },
                        [](const CloudRestore& c) {
                          return fmt::format("CloudRestore {{ source_cloud_backup_id: {} }}",
                                             c.source_cloud_backup_id);
                        },
                        [](const StreamingImport&) -> std::string { return "StreamingImport"; },
                    },
                    v);
}

ImportFormat remove_import_format(value::FieldMap& fields, std::string_view name) {
  return ImportFormat::from_object(remove_object_field(fields, name));
}
ImportRequestor remove_import_requestor(value::FieldMap& fields, std::string_view name) {
  return ImportRequestor::from_object(remove_object_field(fields, name));
}

// ---------------------------------------------------------------------------------------------
// Mode

namespace {
constexpr std::array<std::string_view, 4> kModeTexts{"Append", "Replace", "ReplaceAll",
                                                     "RequireEmpty"};
constexpr std::array<std::string_view, 4> kModeRequestTexts{"append", "replace", "replaceAll",
                                                            "requireEmpty"};
}  // namespace

std::string_view to_string(ImportMode mode) noexcept {
  return kModeTexts[static_cast<size_t>(mode)];
}

ImportMode import_mode_from_str(std::string_view text) {
  for (size_t i = 0; i < kModeTexts.size(); ++i) {
    if (kModeTexts[i] == text) return static_cast<ImportMode>(i);
  }
  throw errors::Error("Matching variant not found");
}

ImportMode import_mode_from_request(std::string_view text) {
  for (size_t i = 0; i < kModeRequestTexts.size(); ++i) {
    if (kModeRequestTexts[i] == text) return static_cast<ImportMode>(i);
  }
  throw errors::Error(fmt::format(
      "unknown variant `{}`, expected one of `append`, `replace`, `replaceAll`, `requireEmpty`",
      text));
}

// ---------------------------------------------------------------------------------------------
// Checkpoints and the record

SerializedImportTableCheckpoint ImportTableCheckpoint::to_serialized() const {
  SerializedImportTableCheckpoint s;
  s.component_path = serialize_path(component_path);
  s.display_table_name = display_table_name.to_string();
  if (tablet_id.has_value()) s.tablet_id = tablet_id->to_string();
  s.total_num_rows_to_write = total_num_rows_to_write;
  s.num_rows_written = num_rows_written;
  s.existing_rows_in_table = existing_rows_in_table;
  s.existing_rows_to_delete = existing_rows_to_delete;
  s.is_missing_id_field = is_missing_id_field;
  return s;
}

ImportTableCheckpoint ImportTableCheckpoint::from_serialized(SerializedImportTableCheckpoint s) {
  ComponentPath path = ComponentPath::deserialize(s.component_path);
  TableName table = TableName::from_str(s.display_table_name);
  std::optional<value::TabletId> tablet;
  if (s.tablet_id.has_value()) {
    tablet = value::TabletId{value::InternalId::from_str(*s.tablet_id).bytes()};
  }
  return ImportTableCheckpoint{std::move(path),
                               std::move(table),
                               tablet,
                               s.total_num_rows_to_write,
                               s.num_rows_written,
                               s.existing_rows_in_table,
                               s.existing_rows_to_delete,
                               s.is_missing_id_field};
}

SerializedSnapshotImport SnapshotImport::to_serialized() const {
  SerializedSnapshotImport s;
  s.state = state.to_serialized();
  s.format = format.to_serialized();
  s.mode = std::string(to_string(mode));
  s.component_path = serialize_path(component_path);
  if (const auto* fq = std::get_if<FullyQualifiedObjectKey>(&object_key)) {
    s.fq_object_key = fq->as_str();
  } else {
    s.object_key = std::get<ObjectKey>(object_key).as_str();
  }
  if (member_id.has_value()) s.member_id = static_cast<int64_t>(*member_id);
  if (checkpoints.has_value()) {
    std::vector<SerializedImportTableCheckpoint> list;
    list.reserve(checkpoints->size());
    for (const auto& c : *checkpoints) list.push_back(c.to_serialized());
    s.checkpoints = std::move(list);
  }
  s.requestor = requestor.to_serialized();
  return s;
}

SnapshotImport SnapshotImport::from_serialized(SerializedSnapshotImport s) {
  std::variant<FullyQualifiedObjectKey, ObjectKey> key = FullyQualifiedObjectKey("");
  if (!s.object_key.has_value() && !s.fq_object_key.has_value()) {
    throw errors::Error("missing object key");
  }
  if (s.object_key.has_value() && s.fq_object_key.has_value()) {
    throw errors::Error("can't have both unqualified and fq object key");
  }
  if (s.object_key.has_value()) {
    key = ObjectKey::try_from(std::move(*s.object_key));
  } else {
    key = FullyQualifiedObjectKey(std::move(*s.fq_object_key));
  }
  ImportState state = ImportState::from_serialized(std::move(s.state));
  ImportFormat format = ImportFormat::from_serialized(std::move(s.format));
  ImportMode mode = import_mode_from_str(s.mode);
  ComponentPath path = ComponentPath::deserialize(s.component_path);
  std::optional<std::vector<ImportTableCheckpoint>> checkpoints;
  if (s.checkpoints.has_value()) {
    std::vector<ImportTableCheckpoint> list;
    list.reserve(s.checkpoints->size());
    for (auto& c : *s.checkpoints) {
      list.push_back(ImportTableCheckpoint::from_serialized(std::move(c)));
    }
    checkpoints = std::move(list);
  }
  std::optional<uint64_t> member;
  if (s.member_id.has_value()) member = static_cast<uint64_t>(*s.member_id);
  return SnapshotImport{std::move(state),
                        std::move(format),
                        mode,
                        std::move(path),
                        std::move(key),
                        member,
                        std::move(checkpoints),
                        ImportRequestor::from_serialized(std::move(s.requestor))};
}

value::QuorvaObject SnapshotImport::to_object() const { return value::to_object(to_serialized()); }

SnapshotImport SnapshotImport::from_object_value(const value::QuorvaObject& object) {
  return from_serialized(value::from_value<SerializedSnapshotImport>(value::QuorvaValue(object)));
}

}  // namespace quorva::model::snapshot_imports
