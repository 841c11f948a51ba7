#pragma once
// Function handles: the text that names one function of one component ("function://<id>" with an
// optional "#<short path>" hint), and the record of its `_function_handles` document.
//
// Stored record (all three keys written, null for an absent value):
//   component? (child component id text; null for the root), path (canonical function path
//   text), deletedTs? (Int64 timestamp of the deletion)
#include <optional>
#include <string>
#include <string_view>

#include "common/components/component_id.h"
#include "sync_types/timestamp.h"
#include "sync_types/udf_path.h"
#include "value/id_v6.h"
#include "value/record.h"

namespace quorva::common::components {

class FunctionHandle {
 public:
  FunctionHandle(value::DeveloperDocumentId id,
                 std::optional<sync_types::CanonicalizedUdfPath> path)
      : id_(id), path_(std::move(path)) {}

  // Throws "Invalid function handle {}" without the "function://" prefix, and the id's decoding
  // error; a fragment that is no function path leaves the handle without a path.
  static FunctionHandle from_str(std::string_view text);
  std::string to_string() const;

  const value::DeveloperDocumentId& id() const { return id_; }
  const std::optional<sync_types::CanonicalizedUdfPath>& path() const { return path_; }
  friend bool operator==(const FunctionHandle&, const FunctionHandle&) = default;

 private:
  value::DeveloperDocumentId id_;
  std::optional<sync_types::CanonicalizedUdfPath> path_;
};

struct SerializedFunctionHandleMetadata {
  std::optional<std::string> component;
  std::string path;
  std::optional<int64_t> deleted_ts;

  static constexpr std::string_view kRecordName = "SerializedFunctionHandleMetadata";
  static constexpr auto record_fields() {
    using S = SerializedFunctionHandleMetadata;
    return std::tuple(value::field("component", &S::component), value::field("path", &S::path),
                      value::field("deletedTs", &S::deleted_ts));
  }
  friend bool operator==(const SerializedFunctionHandleMetadata&,
                         const SerializedFunctionHandleMetadata&) = default;
};

struct FunctionHandleMetadata {
  ComponentId component = ComponentId::root();
  sync_types::CanonicalizedUdfPath path;
  std::optional<sync_types::Timestamp> deleted_ts;

  using Serialized = SerializedFunctionHandleMetadata;
  // In order: the component id, the path, the timestamp (negative refused).
  static FunctionHandleMetadata from_serialized(SerializedFunctionHandleMetadata s);
  SerializedFunctionHandleMetadata to_serialized() const;
  value::QuorvaObject to_object() const;
  friend bool operator==(const FunctionHandleMetadata&, const FunctionHandleMetadata&) = default;
};

value::QuorvaObject to_object(const SerializedFunctionHandleMetadata& s);

}  // namespace quorva::common::components
