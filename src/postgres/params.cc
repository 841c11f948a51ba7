#include "postgres/params.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "value/value_json.h"

namespace quorva::postgres {

namespace {

void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::string be64(int64_t v) {
  std::string out;
  const auto u = static_cast<uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((u >> shift) & 0xff));
  return out;
}

template <typename Bytes>
std::string as_string(const Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::vector<uint8_t> to_vec(const std::array<uint8_t, 16>& a) { return {a.begin(), a.end()}; }

std::string bytes_debug(const std::vector<uint8_t>& b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(b[i]);
  }
  return out + "]";
}

}  // namespace

std::optional<std::string> Param::encode() const {
  using common::persistence::PersistenceGlobalKey;
  return std::visit(
      [](const auto& x) -> std::optional<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NoneT>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, Ts> || std::is_same_v<T, Limit>) {
          return be64(x.v);
        } else if constexpr (std::is_same_v<T, value::TabletId>) {
          return as_string(x.bytes);
        } else if constexpr (std::is_same_v<T, JsonValue> || std::is_same_v<T, Text>) {
          return x.v;
        } else if constexpr (std::is_same_v<T, Deleted>) {
          return std::string(1, x.v ? '\1' : '\0');
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return as_string(x.v);
        } else {
          static_assert(std::is_same_v<T, PersistenceGlobalKey>);
          return std::string(common::persistence::stored_text(x));
        }
      },
      v);
}

std::string Param::debug_string() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NoneT>) {
          return "None";
        } else if constexpr (std::is_same_v<T, Ts>) {
          return fmt::format("Ts({})", x.v);
        } else if constexpr (std::is_same_v<T, Limit>) {
          return fmt::format("Limit({})", x.v);
        } else if constexpr (std::is_same_v<T, value::TabletId>) {
          return fmt::format("TableId({})", x.debug_string());
        } else if constexpr (std::is_same_v<T, JsonValue>) {
          return fmt::format("JsonValue(\"{}\")", x.v);
        } else if constexpr (std::is_same_v<T, Deleted>) {
          return fmt::format("Deleted({})", x.v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return fmt::format("Bytes({})", bytes_debug(x.v));
        } else if constexpr (std::is_same_v<T, Text>) {
          return fmt::format("Text(\"{}\")", x.v);
        } else {
          return fmt::format("PersistenceGlobalKey({})", common::persistence::debug_name(x));
        }
      },
      v);
}

bool accepts_scalar(Oid t) {
  switch (t) {
    case oid::kBool:
    case oid::kBytea:
    case oid::kInt8:
    case oid::kJson:
    case oid::kJsonb:
    case oid::kText:
    case oid::kVarchar:
    case oid::kBpchar:
    case oid::kName:
    case oid::kUnknown:
      return true;
    default:
      return false;
  }
}

std::optional<Oid> accepted_array_element(Oid t) {
  switch (t) {
    case oid::kBoolArray:
      return oid::kBool;
    case oid::kByteaArray:
      return oid::kBytea;
    case oid::kInt8Array:
      return oid::kInt8;
    case oid::kJsonArray:
      return oid::kJson;
    case oid::kJsonbArray:
      return oid::kJsonb;
    case oid::kTextArray:
      return oid::kText;
    case oid::kVarcharArray:
      return oid::kVarchar;
    case oid::kBpcharArray:
      return oid::kBpchar;
    case oid::kNameArray:
      return oid::kName;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> encode_arg(const Arg& arg, Oid declared, size_t index) {
  if (const auto* p = std::get_if<Param>(&arg)) {
    if (!accepts_scalar(declared)) {
      throw errors::Error(
          fmt::format("error serializing parameter {}: cannot bind {} to a parameter of type {}",
                      index, p->debug_string(), declared));
    }
    return p->encode();
  }
  const auto& list = std::get<std::vector<Param>>(arg);
  auto element = accepted_array_element(declared);
  if (!element) {
    throw errors::Error(
        fmt::format("error serializing parameter {}: cannot bind a list of {} parameters to a "
                    "parameter of type {}",
                    index, list.size(), declared));
  }
  bool has_nulls = false;
  for (const auto& p : list) has_nulls |= p.kind() == Param::Kind::None;
  std::string out;
  put_be32(out, 1);
  put_be32(out, has_nulls ? 1 : 0);
  put_be32(out, *element);
  put_be32(out, static_cast<uint32_t>(list.size()));
  put_be32(out, 1);
  for (const auto& p : list) {
    auto bytes = p.encode();
    if (!bytes) {
      put_be32(out, 0xffffffffu);
      continue;
    }
    put_be32(out, static_cast<uint32_t>(bytes->size()));
    out += *bytes;
  }
  return out;
}

std::vector<Param> document_params(
    sync_types::Timestamp ts, const value::InternalDocumentId& id,
    const std::optional<common::document::ResolvedDocument>& document,
    std::optional<sync_types::Timestamp> prev_ts) {
  std::string json = document ? value::json_serialize(document->value()) : std::string("null");
  std::vector<Param> out;
  out.reserve(6);
  out.push_back(Param::bytes(to_vec(id.internal_id().bytes())));
  out.push_back(Param::ts(ts));
  out.push_back(Param::table_id(id.table()));
  out.push_back(Param::json(std::move(json)));
  out.push_back(Param::deleted(!document.has_value()));
  out.push_back(prev_ts ? Param::ts(*prev_ts) : Param::none());
  return out;
}

std::vector<Param> index_params(const common::persistence::PersistenceIndexEntry& entry) {
  auto row = common::index::IndexEntry::from_key(entry.index_id, entry.key, entry.ts,
                                                 !entry.value.has_value());
  std::vector<Param> out;
  out.reserve(8);
  out.push_back(Param::bytes(to_vec(entry.index_id.internal_id().bytes())));
  out.push_back(Param::ts(entry.ts));
  out.push_back(Param::bytes(std::move(row.key_prefix)));
  out.push_back(row.key_suffix ? Param::bytes(std::move(*row.key_suffix)) : Param::none());
  out.push_back(Param::bytes(std::move(row.key_sha256)));
  out.push_back(Param::deleted(!entry.value.has_value()));
  if (entry.value) {
    out.push_back(Param::table_id(entry.value->table()));
    out.push_back(Param::bytes(to_vec(entry.value->internal_id().bytes())));
  } else {
    out.push_back(Param::none());
    out.push_back(Param::none());
  }
  return out;
}

std::vector<Param> index_cursor_params(const std::optional<common::index::IndexEntry>& row) {
  if (!row) return {Param::bytes({}), Param::bytes({}), Param::bytes({}), Param::ts(int64_t{0})};
  return {Param::bytes(to_vec(row->index_id.internal_id().bytes())), Param::bytes(row->key_prefix),
          Param::bytes(row->key_sha256), Param::ts(row->ts)};
}

std::vector<Param> document_cursor_params(sync_types::Timestamp ts,
                                          const value::InternalDocumentId& id) {
  return {Param::bytes(to_vec(id.table().bytes)), Param::bytes(to_vec(id.internal_id().bytes())),
          Param::ts(ts)};
}

}  // namespace quorva::postgres
