#include "common/types/team_ids.h"

namespace quorva::common::types {

json::Value TeamId::schema() {
  json::Object o;
  o.push_back("type", json::Value("integer"));
  o.push_back("format", json::Value("int64"));
  o.push_back("minimum", json::Value(uint64_t{0}));
  return json::Value(std::move(o));
}

json::Value to_json(const std::optional<MemberId>& id) {
  return id ? id->to_json() : json::Value(nullptr);
}

json::Value to_json(const std::optional<RegionName>& region) {
  return region ? region->to_json() : json::Value(nullptr);
}

const RegionName& TEST_REGION_NAME() {
  // A function-local static: built once under the language's one-time initialiser, then read
  // without locks.
  static const RegionName kName("local");
  return kName;
}

}  // namespace quorva::common::types
