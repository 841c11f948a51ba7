#include "model/deployment_audit_log/push_diffs.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::model::deployment_audit_log {

PushMessage PushMessage::try_from(std::string text) {
  if (text.size() > kMaxPushMessageBytes) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "PushMessageTooLong",
        fmt::format("Push messages can be at most {} bytes long", kMaxPushMessageBytes)));
  }
  return PushMessage(std::move(text));
}

PushComponentDiffs PushComponentDiffs::try_from(const value::QuorvaObject& object) {
  return value::from_value<SerializedPushComponentDiffs>(value::QuorvaValue(object)).into_diffs();
}

SerializedPushComponentDiffs SerializedPushComponentDiffs::try_from(
    const PushComponentDiffs& diffs) {
  SerializedPushComponentDiffs out;
  out.component_diffs.reserve(diffs.component_diffs.size());
  for (const auto& [path, diff] : diffs.component_diffs) {
    out.component_diffs.push_back(ComponentPathAndDiff{
        path.serialize(), components::SerializedComponentDiff::try_from(diff)});
  }
  if (diffs.node_version_diff.has_value()) {
    out.node_version_diff = diffs.node_version_diff->to_serialized();
  }
  out.auth_diff = diffs.auth_diff;
  if (diffs.message.has_value()) out.message = diffs.message->as_str();
  return out;
}

PushComponentDiffs SerializedPushComponentDiffs::into_diffs() && {
  // Every element is converted before duplicates are dropped, so a broken earlier duplicate
  // still fails the read.
  std::vector<std::pair<common::components::ComponentPath, components::ComponentDiff>> converted;
  converted.reserve(component_diffs.size());
  for (ComponentPathAndDiff& element : component_diffs) {
    common::components::ComponentPath path =
        common::components::ComponentPath::deserialize(element.component_path);
    converted.emplace_back(std::move(path), element.component_diff.to_diff());
  }
  PushComponentDiffs out;
  for (auto& [path, diff] : converted) out.component_diffs.insert_or_assign(path, std::move(diff));
  if (auth_diff.has_value()) out.auth_diff = std::move(*auth_diff);
  if (message.has_value()) out.message = PushMessage::try_from(std::move(*message));
  if (node_version_diff.has_value()) {
    out.node_version_diff = source_packages::NodeVersionDiff::try_from(*node_version_diff);
  }
  return out;
}

}  // namespace quorva::model::deployment_audit_log
