#include "model/config/config_diff.h"

#include <utility>

#include "base/json/json.h"

namespace quorva::model::config {

CronDiff CronDiff::make(std::vector<std::string> added, std::vector<std::string> updated,
                        std::vector<std::string> deleted) {
  return CronDiff{std::move(added), std::move(updated), std::move(deleted)};
}

std::string CronDiff::to_json() const { return json::to_string(value::to_json(*this)); }

ConfigIndexDiff ConfigIndexDiff::from_index_diff(database::bootstrap_model::IndexDiff diff) {
  ConfigIndexDiff out;
  out.added.reserve(diff.added.size());
  for (const auto& index : diff.added) out.added.push_back(index.name.to_string());
  out.dropped.reserve(diff.dropped.size());
  for (const auto& index : diff.dropped) out.dropped.push_back(index->name.to_string());
  return out;
}

SerializedConfigDiff SerializedConfigDiff::from_diff(ConfigDiff diff) {
  SerializedConfigDiff out;
  out.auth = std::move(diff.auth);
  out.server_version = std::move(diff.server_version);
  out.modules = std::move(diff.modules);
  out.crons = std::move(diff.crons);
  out.indexes = std::move(diff.indexes);
  if (diff.schema) {
    out.schema = database::bootstrap_model::SerializedSchemaDiff::from_diff(*diff.schema);
  }
  return out;
}

ConfigDiff SerializedConfigDiff::to_diff() && {
  ConfigDiff out;
  out.crons = crons ? std::move(*crons) : CronDiff{};
  out.indexes = indexes ? std::move(*indexes) : ConfigIndexDiff{};
  if (schema) out.schema = schema->to_diff();
  out.server_version = std::move(server_version);
  out.auth = std::move(auth);
  out.modules = std::move(modules);
  return out;
}

value::QuorvaObject config_diff_to_object(ConfigDiff diff) {
  return SerializedConfigDiff::from_diff(std::move(diff)).to_object();
}

ConfigDiff config_diff_from_value(const value::QuorvaValue& v) {
  return SerializedConfigDiff::from_value(v).to_diff();
}

}  // namespace quorva::model::config
