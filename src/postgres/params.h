#pragma once
// Statement parameters of the Postgres driver. Every value is sent in the Postgres binary format;
// the builders turn the document log and index rows into parameters so that a row has the same
// bytes whichever statement writes it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/index/index_key.h"
#include "common/persistence/global_key.h"
#include "common/persistence/rows.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"
#include "value/table_name.h"

namespace quorva::postgres {

using Oid = uint32_t;

// Type OIDs the driver binds to.
namespace oid {
inline constexpr Oid kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kText = 25, kJson = 114,
                     kUnknown = 705, kBpchar = 1042, kVarchar = 1043, kJsonb = 3802;
inline constexpr Oid kBoolArray = 1000, kByteaArray = 1001, kNameArray = 1003, kTextArray = 1009,
                     kBpcharArray = 1014, kVarcharArray = 1015, kInt8Array = 1016, kJsonArray = 199,
                     kJsonbArray = 3807;
}  // namespace oid

struct Param {
  enum class Kind {
    None,
    Ts,
    Limit,
    TableId,
    JsonValue,
    Deleted,
    Bytes,
    PersistenceGlobalKey,
    Text
  };
  struct NoneT {
    friend bool operator==(NoneT, NoneT) = default;
  };
  struct Ts {
    int64_t v;
    friend bool operator==(Ts, Ts) = default;
  };
  struct Limit {
    int64_t v;
    friend bool operator==(Limit, Limit) = default;
  };
  struct JsonValue {
    std::string v;
    friend bool operator==(const JsonValue&, const JsonValue&) = default;
  };
  struct Deleted {
    bool v;
    friend bool operator==(Deleted, Deleted) = default;
  };
  struct Bytes {
    std::vector<uint8_t> v;
    friend bool operator==(const Bytes&, const Bytes&) = default;
  };
  struct Text {
    std::string v;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // Order follows `Kind`.
  std::variant<NoneT, Ts, Limit, value::TabletId, JsonValue, Deleted, Bytes,
               common::persistence::PersistenceGlobalKey, Text>
      v;

  static Param none() { return Param{NoneT{}}; }
  static Param ts(int64_t n) { return Param{Ts{n}}; }
  static Param ts(sync_types::Timestamp t) { return Param{Ts{static_cast<int64_t>(t.nanos())}}; }
  static Param limit(int64_t n) { return Param{Limit{n}}; }
  static Param table_id(value::TabletId t) { return Param{t}; }
  static Param json(std::string s) { return Param{JsonValue{std::move(s)}}; }
  static Param deleted(bool b) { return Param{Deleted{b}}; }
  static Param bytes(std::vector<uint8_t> b) { return Param{Bytes{std::move(b)}}; }
  static Param global_key(common::persistence::PersistenceGlobalKey k) { return Param{k}; }
  static Param text(std::string s) { return Param{Text{std::move(s)}}; }

  Kind kind() const { return static_cast<Kind>(v.index()); }
  // The binary wire value; none for SQL NULL.
  std::optional<std::string> encode() const;
  // "Ts(5)", "Bytes([1, 2])", "None", ...
  std::string debug_string() const;

  friend bool operator==(const Param&, const Param&) = default;
};

// One bound statement argument: a single parameter or a list bound to an array parameter.
using Arg = std::variant<Param, std::vector<Param>>;

// Whether a single parameter may be bound to a parameter of this declared type.
bool accepts_scalar(Oid declared);
// The element type of an accepted array type, else none.
std::optional<Oid> accepted_array_element(Oid declared);

// Encodes argument `index` (from 0) for a parameter of the declared type. A type outside the
// accepted set fails with "error serializing parameter {index}: cannot bind {what} to a parameter
// of type {oid}" and nothing is sent.
std::optional<std::string> encode_arg(const Arg& arg, Oid declared, size_t index);

// The six parameters of one `documents` row: id, ts, table_id, json_value, deleted, prev_ts.
std::vector<Param> document_params(
    sync_types::Timestamp ts, const value::InternalDocumentId& id,
    const std::optional<common::document::ResolvedDocument>& document,
    std::optional<sync_types::Timestamp> prev_ts);
// The eight parameters of one `indexes` row: index_id, ts, key_prefix, key_suffix, key_sha256,
// deleted, table_id, document_id.
std::vector<Param> index_params(const common::persistence::PersistenceIndexEntry& entry);
// index_id, key_prefix, key_sha256, ts of a stored index row (empty bytes and ts 0 without one).
std::vector<Param> index_cursor_params(const std::optional<common::index::IndexEntry>& row);
// table_id, id, ts of one document revision.
std::vector<Param> document_cursor_params(sync_types::Timestamp ts,
                                          const value::InternalDocumentId& id);

}  // namespace quorva::postgres
