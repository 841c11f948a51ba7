#include "sync_types/protocol_versions.h"

namespace quorva::sync_types {

std::string StateVersion::debug_string() const {
  return "StateVersion { query_set: " + query_set.debug_string() + ", identity: " + identity.debug_string() +
         ", ts: " + ts.debug_string() + " }";
}

json::Value to_json(const StateVersion& v) {
  json::Object o;
  o.reserve(3);
  o.push_back("querySet", json::Value(v.query_set.value));
  o.push_back("identity", json::Value(v.identity.value));
  o.push_back("ts", json::Value(u64_to_string(v.ts.nanos())));
  return json::Value(std::move(o));
}

void write_json(const StateVersion& v, json::Writer& w) {
  w.begin_object();
  w.key("querySet").uint64(v.query_set.value);
  w.key("identity").uint64(v.identity.value);
  w.key("ts").string(u64_to_string(v.ts.nanos()));
  w.end_object();
}

}  // namespace quorva::sync_types
