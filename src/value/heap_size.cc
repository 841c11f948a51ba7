#include "value/heap_size.h"

namespace quorva::value {

uint64_t btree_node_estimate(uint64_t entries, uint64_t leaf_size, uint64_t internal_size) {
  if (entries == 0) return 0;
  double n = static_cast<double>(entries);
  double height = std::floor(std::log1p(n) / std::log(12.0));
  auto complete = static_cast<uint64_t>(std::pow(12.0, height) - 1.0);
  QUORVA_CHECK(complete % 11 == 0, "complete B-tree part is not a multiple of 11 entries");
  uint64_t full = complete / 11;
  auto rest = static_cast<uint64_t>(std::ceil(static_cast<double>(entries - complete) / 11.0));
  return heap_detail::add(heap_detail::mul(full, internal_size), heap_detail::mul(rest, leaf_size));
}

uint64_t json_map_table_size(uint64_t entries) {
  if (entries == 0) return 0;
  uint64_t slots = heap_detail::mul(entries, 8) / 7;
  return heap_detail::add(heap_detail::mul(slots, 8), heap_detail::mul(entries, sizeof(json::Member)));
}

uint64_t json_heap_size(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
    case json::Kind::kBool:
    case json::Kind::kNumber: return 0;
    case json::Kind::kString: return string_heap_size(v.as_string());
    case json::Kind::kArray: return estimate_vec_size(v.as_array());
    case json::Kind::kObject: {
      const auto& members = v.as_object().members();
      uint64_t total = json_map_table_size(members.size());
      for (const auto& m : members) {
        total = heap_detail::add(total, string_heap_size(m.key));
        total = heap_detail::add(total, json_heap_size(m.value));
      }
      return total;
    }
  }
  return 0;
}

}  // namespace quorva::value
