#include "model/log_sinks/types/stored.h"

#include "base/error/error.h"

namespace quorva::model::log_sinks {

std::optional<std::vector<std::string>> serialize_topics(const std::optional<TopicSet>& topics) {
  if (!topics) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(topics->size());
  // The set is ordered by the enumeration, which is the order a subscription is written in.
  for (LogTopic t : *topics) names.emplace_back(events::log_streaming::to_string(t));
  return names;
}

std::optional<TopicSet> deserialize_topics(const std::optional<std::vector<std::string>>& names) {
  if (!names) return std::nullopt;
  TopicSet out;
  for (const std::string& name : *names) {
    bool found = false;
    for (size_t i = 0; i < events::log_streaming::kLogTopicCount; ++i) {
      const auto topic = static_cast<LogTopic>(i);
      if (events::log_streaming::to_string(topic) == name) {
        out.insert(topic);
        found = true;
        break;
      }
    }
    if (!found) throw errors::Error("Matching variant not found");
  }
  return out;
}

}  // namespace quorva::model::log_sinks
