#include "value/table_name.h"

#include "base/error/error.h"
#include "base/json/json.h"
#include "value/identifier.h"

namespace quorva::value {

TableName TableName::from_str(std::string_view text) {
  check_valid_identifier(text);
  return TableName(CompactString(text));
}

std::string TableName::debug_string() const { return quote_text(as_str()); }

TableNumber TableNumber::try_from(uint32_t value) {
  if (value == 0) throw errors::Error("Condition failed: `value > 0` (0 vs 0)");
  return TableNumber(value);
}

TableNumber TableNumber::increment() const {
  if (value_ == UINT32_MAX) throw errors::Error("Table number overflow");
  return TableNumber(value_ + 1);
}

// The text forms of `TabletId` are those of internal ids and live beside them (tablet_id.cc).

std::string table_number_map_to_json(const std::map<TableNumber, TableName>& map) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& [number, name] : map) w.key(number.display()).string(name.as_str());
  w.end_object();
  return out;
}

}  // namespace quorva::value
