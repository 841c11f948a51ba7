#pragma once
// What one finished push changed, as the audit log keeps it in the metadata of its
// "push_config_with_components" event (`PushComponentDiffs`), and the free-text message that may
// come with a push (`PushMessage`).
//
// Stored form (`SerializedPushComponentDiffs`), fields written in this order:
//   auth_diff          {"added", "removed"}: arrays of strings (missing or Null reads as empty)
//   component_diffs    [{"component_path": text or Null (the root), "component_diff": {...}}],
//                      in component path order (required)
//   message            text or Null
//   node_version_diff  {"previous_version", "next_version"} (each text or Null) or Null
// Reading skips fields of other names; elements come back in component path order, the last of
// several with one path winning (every element is converted all the same).
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/components/component_path.h"
#include "model/auth/types.h"
#include "model/components/config/component_diff.h"
#include "model/source_packages/types.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::model::deployment_audit_log {

inline constexpr size_t kMaxPushMessageBytes = 1024;

class PushMessage {
 public:
  // At most 1024 bytes of UTF-8 (the empty text included), else BadRequest
  // "PushMessageTooLong", "Push messages can be at most 1024 bytes long".
  static PushMessage try_from(std::string text);

  const std::string& as_str() const { return text_; }
  std::string into_string() && { return std::move(text_); }
  friend bool operator==(const PushMessage&, const PushMessage&) = default;

 private:
  explicit PushMessage(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct PushComponentDiffs {
  auth::AuthDiff auth_diff;
  std::map<common::components::ComponentPath, components::ComponentDiff> component_diffs;
  std::optional<PushMessage> message;
  std::optional<source_packages::NodeVersionDiff> node_version_diff;

  // Reads the stored object (record rules, then `SerializedPushComponentDiffs::into_diffs`).
  static PushComponentDiffs try_from(const value::QuorvaObject& object);

  friend bool operator==(const PushComponentDiffs&, const PushComponentDiffs&) = default;
};

struct ComponentPathAndDiff {
  std::optional<std::string> component_path;
  components::SerializedComponentDiff component_diff;

  static constexpr std::string_view kRecordName = "ComponentPathAndDiff";
  static constexpr auto record_fields() {
    return std::tuple(value::field("component_path", &ComponentPathAndDiff::component_path),
                      value::field("component_diff", &ComponentPathAndDiff::component_diff));
  }
};

struct SerializedPushComponentDiffs {
  std::optional<auth::AuthDiff> auth_diff;
  std::vector<ComponentPathAndDiff> component_diffs;
  std::optional<std::string> message;
  std::optional<source_packages::SerializedNodeVersionDiff> node_version_diff;

  static constexpr std::string_view kRecordName = "SerializedPushComponentDiffs";
  static constexpr auto record_fields() {
    using S = SerializedPushComponentDiffs;
    return std::tuple(value::field("auth_diff", &S::auth_diff),
                      value::field("component_diffs", &S::component_diffs),
                      value::field("message", &S::message),
                      value::field("node_version_diff", &S::node_version_diff));
  }

  // The component diffs in path order (the first that has no stored form fails), the Node
  // versions as texts; `auth_diff` always written.
  static SerializedPushComponentDiffs try_from(const PushComponentDiffs& diffs);
  // Each element's path, then its diff, in stored order; then the auth diff, the message (too
  // long: "PushMessageTooLong"), the Node versions. The first failure is thrown unchanged.
  PushComponentDiffs into_diffs() &&;

  value::QuorvaObject to_object() const { return value::to_object(*this); }
};

}  // namespace quorva::model::deployment_audit_log
