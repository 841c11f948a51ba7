#pragma once
// `Document`: the field values handed to the index writer, in the order added; a field may occur
// any number of times.
//
// Stored form (what the document store keeps per document): VInt n, the number of values of
// stored fields, then for each, in document order: the field id as u32 little-endian and the
// value as a code byte and its payload (0 text, 1 u64, 2 i64, 3 facet, 4 bytes, 5 date, 6 f64
// image, 7 extended (0: pre-tokenized JSON), 8 JSON object text, 9 bool, 10 IPv6).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "lumivar/schema/date_time.h"
#include "lumivar/schema/facet.h"
#include "lumivar/schema/schema.h"
#include "lumivar/tokenizer/pre_tokenized.h"

namespace quorva::lumivar {

struct Bytes {
  std::vector<uint8_t> bytes;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};
// An IPv6 address: 16 octets in network order.
struct IpAddr {
  std::array<uint8_t, 16> octets{};
  // The octets read as one big-endian 128-bit number.
  unsigned __int128 to_u128() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// The variants in their order: Str, PreTokStr, U64, I64, F64, Bool, Date, Facet, Bytes,
// JsonObject, IpAddr.
using Value = std::variant<std::string, PreTokenizedString, uint64_t, int64_t, double, bool,
                           DateTime, Facet, Bytes, json::Object, IpAddr>;

// "U64(5)", "Str(\"a\")", ...
std::string value_debug_string(const Value& v);
// The code byte and payload of a value (a pre-tokenized string as its JSON form).
void serialize_value(const Value& v, std::vector<uint8_t>& out);

struct FieldValue {
  Field field;
  Value value;
};

class Document {
 public:
  void add(Field f, Value v) { values_.push_back(FieldValue{f, std::move(v)}); }
  void add_text(Field f, std::string s) { add(f, std::move(s)); }
  void add_u64(Field f, uint64_t v) { add(f, v); }
  void add_i64(Field f, int64_t v) { add(f, v); }
  void add_f64(Field f, double v) { add(f, v); }
  void add_bool(Field f, bool v) { add(f, v); }
  void add_date(Field f, DateTime v) { add(f, v); }
  void add_facet(Field f, Facet v) { add(f, std::move(v)); }
  void add_bytes(Field f, std::vector<uint8_t> v) { add(f, Bytes{std::move(v)}); }
  void add_json_object(Field f, json::Object v) { add(f, std::move(v)); }
  void add_ip_addr(Field f, IpAddr v) { add(f, v); }
  void add_pre_tokenized_text(Field f, PreTokenizedString v) { add(f, std::move(v)); }

  // The first value of the field, or null.
  const Value* get_first(Field f) const;
  const std::vector<FieldValue>& field_values() const { return values_; }
  size_t len() const { return values_.size(); }

  // Appends the stored form. Every value must name a field of the schema.
  void serialize_stored(const Schema& schema, std::vector<uint8_t>& out) const;

 private:
  std::vector<FieldValue> values_;
};

}  // namespace quorva::lumivar
