#pragma once
// Index names and index ids.
//
// An index is named by its table and a descriptor, written "<table>.<descriptor>"
// (messages.by_channel). The table part is a `TableName` where developers, schemas and queries
// name tables (`IndexName`), or a `TabletId` where the index registry, the committer and the
// in-memory indexes key on the physical table (`TabletIndexName`); `map_table` converts one into
// the other through the table mapping.
//
// Descriptors follow the identifier rule. `by_id`, `by_creation_time` and every descriptor starting
// with "_" are reserved for indexes the system defines: `create` makes developer index names and
// refuses them, `create_reserved` makes system index names and accepts only them.
//
// Errors are thrown as `errors::Error`. Those a developer can fix carry BadRequest metadata (see
// index_validation_error.h); the others are plain (internal) errors.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/types/index_validation_error.h"
#include "common/types/indexed_fields.h"
#include "sync_types/timestamp.h"
#include "value/compact_string.h"
#include "value/document_id.h"
#include "value/internal_id.h"
#include "value/table_name.h"

namespace quorva::common::types {

// The index's name within its table. Up to 24 bytes are kept inline, so names over a tablet id
// allocate only for long descriptors. Compared, ordered and hashed by the text's bytes.
class IndexDescriptor {
 public:
  // The identifier rule; a violation is thrown with BadRequest "InvalidIndexName" metadata as its
  // outermost layer, the rule's own error beneath it.
  static IndexDescriptor try_from(std::string text);
  static IndexDescriptor try_from(std::string_view text) { return try_from(std::string(text)); }
  static IndexDescriptor try_from(const char* text) { return try_from(std::string(text)); }

  // The two descriptors every table has.
  static IndexDescriptor by_id();
  static IndexDescriptor by_creation_time();

  // "by_id", "by_creation_time", or non-empty and starting with "_".
  static bool is_reserved_text(std::string_view text) noexcept;
  bool is_reserved() const noexcept { return is_reserved_text(as_str()); }

  std::string_view as_str() const noexcept { return text_.view(); }
  std::string to_string() const { return std::string(as_str()); }
  uint64_t heap_size() const noexcept { return text_.heap_size(); }
  bool is_inline() const noexcept { return text_.is_inline(); }

  // Display: the text. Developer form: the text quoted and escaped like a string literal.
  std::string display() const { return to_string(); }
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const IndexDescriptor& d) {
    return os << d.as_str();
  }

  friend bool operator==(const IndexDescriptor& a, const IndexDescriptor& b) noexcept {
    return a.as_str() == b.as_str();
  }
  friend std::strong_ordering operator<=>(const IndexDescriptor& a,
                                          const IndexDescriptor& b) noexcept {
    return a.as_str().compare(b.as_str()) <=> 0;
  }
  friend bool operator==(const IndexDescriptor& a, std::string_view b) noexcept {
    return a.as_str() == b;
  }

 private:
  template <typename T>
  friend class GenericIndexName;
  // Unchecked: the caller has applied the identifier rule.
  explicit IndexDescriptor(std::string text) : text_(std::move(text)) {}
  value::CompactString text_;
};

template <typename T>
class GenericIndexName;
using IndexName = GenericIndexName<value::TableName>;

namespace detail {
IndexName parse_index_name(std::string_view text);
// The texts the index name constructors check a descriptor given as text against (each throws
// as its contract in GenericIndexName says).
void check_descriptor_identifier(std::string_view text);
[[noreturn]] void throw_not_reserved(std::string_view descriptor);
// "<table>.<descriptor>"
std::string index_name_text(std::string_view table, std::string_view descriptor);
}  // namespace detail

// `T` is `value::TableName` or `value::TabletId`.
template <typename T>
class GenericIndexName {
 public:
  using Table = T;

  // A developer index name: the identifier rule (its plain error, no metadata), then refusal of a
  // reserved descriptor with BadRequest "IndexNameReserved" naming the table's display text.
  static GenericIndexName create(T table, IndexDescriptor descriptor) {
    detail::check_descriptor_identifier(descriptor.as_str());
    if (descriptor.is_reserved()) {
      throw index_validation_error::name_reserved(table.display(), descriptor.as_str());
    }
    return GenericIndexName(std::move(table), std::move(descriptor));
  }
  static GenericIndexName create(T table, std::string descriptor) {
    detail::check_descriptor_identifier(descriptor);
    return create(std::move(table), IndexDescriptor(std::move(descriptor)));
  }
  static GenericIndexName create(T table, std::string_view descriptor) {
    return create(std::move(table), std::string(descriptor));
  }
  static GenericIndexName create(T table, const char* descriptor) {
    return create(std::move(table), std::string(descriptor));
  }

  // A system index name: the identifier rule (its plain error), then an unreserved descriptor
  // fails with the plain error "Index descriptor is not reserved: {descriptor}".
  static GenericIndexName create_reserved(T table, IndexDescriptor descriptor) {
    detail::check_descriptor_identifier(descriptor.as_str());
    if (!descriptor.is_reserved()) detail::throw_not_reserved(descriptor.as_str());
    return GenericIndexName(std::move(table), std::move(descriptor));
  }
  static GenericIndexName create_reserved(T table, std::string descriptor) {
    detail::check_descriptor_identifier(descriptor);
    return create_reserved(std::move(table), IndexDescriptor(std::move(descriptor)));
  }
  static GenericIndexName create_reserved(T table, std::string_view descriptor) {
    return create_reserved(std::move(table), std::string(descriptor));
  }
  static GenericIndexName create_reserved(T table, const char* descriptor) {
    return create_reserved(std::move(table), std::string(descriptor));
  }

  // The two system indexes of a table.
  static GenericIndexName by_id(T table) {
    return GenericIndexName(std::move(table), IndexDescriptor::by_id());
  }
  static GenericIndexName by_creation_time(T table) {
    return GenericIndexName(std::move(table), IndexDescriptor::by_creation_time());
  }

  // Reads "<table>.<descriptor>" (names over a table name only). Splits at every ".":
  //   1. the first piece must be a table name, else BadRequest "InvalidTableName" (quoting it);
  //   2. no second piece: BadRequest "IndexNotEnoughNameComponents" (the whole text);
  //   3. the second piece must be a descriptor, else BadRequest "InvalidIndexName";
  //   4. any further piece, even empty: BadRequest "IndexTooManyNameComponents" (the whole text).
  // Reserved descriptors are not refused here: messages.by_id parses.
  static GenericIndexName from_str(
      std::string_view text) requires std::is_same_v<T, value::TableName>;

  const T& table() const noexcept { return table_; }
  const IndexDescriptor& descriptor() const noexcept { return descriptor_; }
  bool is_by_id() const noexcept { return descriptor_.as_str() == "by_id"; }
  bool is_creation_time_index() const noexcept {
    return descriptor_.as_str() == "by_creation_time";
  }
  bool is_by_id_or_creation_time() const noexcept { return is_by_id() || is_creation_time_index(); }
  bool is_reserved() const noexcept { return descriptor_.is_reserved(); }

  // Owned by the system: a system table (name starting with "_"), or a reserved descriptor.
  bool is_system_owned() const noexcept requires std::is_same_v<T, value::TableName> {
    return table_.is_system() || descriptor_.is_reserved();
  }

  // The same descriptor over `f(table())`; whatever `f` throws passes through unchanged.
  template <typename F>
  auto map_table(
      F&& f) const& -> GenericIndexName<std::decay_t<std::invoke_result_t<F, const T&>>> {
    using U = std::decay_t<std::invoke_result_t<F, const T&>>;
    return GenericIndexName<U>(std::forward<F>(f)(table_), descriptor_);
  }
  template <typename F>
  auto map_table(F&& f) && -> GenericIndexName<std::decay_t<std::invoke_result_t<F, T&&>>> {
    using U = std::decay_t<std::invoke_result_t<F, T&&>>;
    return GenericIndexName<U>(std::forward<F>(f)(std::move(table_)), std::move(descriptor_));
  }

  // Heap bytes held: the table's (none for a tablet id) and a long descriptor's.
  uint64_t heap_size() const noexcept {
    if constexpr (std::is_same_v<T, value::TableName>) {
      return table_.heap_size() + descriptor_.heap_size();
    } else {
      return descriptor_.heap_size();
    }
  }

  // "<table>.<descriptor>", the table in its display form; the developer form is the same text.
  std::string to_string() const {
    return detail::index_name_text(table_.display(), descriptor_.as_str());
  }
  std::string display() const { return to_string(); }
  std::string debug_string() const { return to_string(); }
  friend std::ostream& operator<<(std::ostream& os, const GenericIndexName& n) {
    return os << n.to_string();
  }

  // By table, then by descriptor bytes: the indexes of one table lie together.
  friend bool operator==(const GenericIndexName& a, const GenericIndexName& b) noexcept {
    return a.table_ == b.table_ && a.descriptor_ == b.descriptor_;
  }
  friend std::strong_ordering operator<=>(const GenericIndexName& a,
                                          const GenericIndexName& b) noexcept {
    if (auto c = a.table_ <=> b.table_; c != 0) return c;
    return a.descriptor_ <=> b.descriptor_;
  }

 private:
  template <typename U>
  friend class GenericIndexName;
  friend IndexName detail::parse_index_name(std::string_view text);
  GenericIndexName(T table, IndexDescriptor descriptor)
      : table_(std::move(table)), descriptor_(std::move(descriptor)) {}

  T table_;
  IndexDescriptor descriptor_;
};

using TabletIndexName = GenericIndexName<value::TabletId>;

template <typename T>
GenericIndexName<T> GenericIndexName<T>::from_str(
    std::string_view text) requires std::is_same_v<T, value::TableName> {
  return detail::parse_index_name(text);
}

// "(<name>, Timestamp(<n>))" and "(<name>, [\"a.b\", \"c\"])": the developer forms of the pairs
// the index registry logs.
std::string debug_pair(const TabletIndexName& name, sync_types::Timestamp ts);
std::string debug_pair(const TabletIndexName& name, const IndexedFields& fields);

// The id of an index: the internal id of its metadata document in the indexes table. Text,
// parsing and string conversion are the internal id's.
class IndexId {
 public:
  constexpr IndexId() = default;
  constexpr explicit IndexId(value::InternalId id) : id_(id) {}

  // As `InternalId::from_str`, with its errors.
  static IndexId from_str(std::string_view text) {
    return IndexId(value::InternalId::from_str(text));
  }

  const value::InternalId& internal_id() const noexcept { return id_; }
  const std::array<uint8_t, value::InternalId::kLen>& bytes() const noexcept { return id_.bytes(); }

  std::string to_string() const { return id_.to_string(); }
  std::string display() const { return to_string(); }
  // IndexId(InternalId(<text>))
  std::string debug_string() const { return "IndexId(" + id_.debug_string() + ")"; }
  friend std::ostream& operator<<(std::ostream& os, const IndexId& id) {
    return os << id.debug_string();
  }

  friend constexpr bool operator==(const IndexId&, const IndexId&) = default;
  friend constexpr std::strong_ordering operator<=>(const IndexId&, const IndexId&) = default;

 private:
  value::InternalId id_;
};

// The non-zero number under which an index's rows are stored in persistence.
class PersistenceIndexId {
 public:
  // 0 fails with the plain error "persistence index IDs must be nonzero".
  static PersistenceIndexId try_from(uint32_t value);

  uint32_t value() const noexcept { return value_; }
  // PersistenceIndexId(<n>)
  std::string debug_string() const { return "PersistenceIndexId(" + std::to_string(value_) + ")"; }
  friend std::ostream& operator<<(std::ostream& os, const PersistenceIndexId& id) {
    return os << id.debug_string();
  }
  friend constexpr auto operator<=>(const PersistenceIndexId&, const PersistenceIndexId&) = default;

 private:
  constexpr explicit PersistenceIndexId(uint32_t value) : value_(value) {}
  uint32_t value_;
};

// The value of one entry of a database index: removed, or pointing at a document.
class DatabaseIndexValue {
 public:
  static DatabaseIndexValue deleted() noexcept { return DatabaseIndexValue(); }
  static DatabaseIndexValue non_clustered(value::ResolvedDocumentId id) noexcept {
    return DatabaseIndexValue(id);
  }

  bool is_deleted() const noexcept { return !id_.has_value(); }
  // The document the entry points at; none for `Deleted`.
  const std::optional<value::ResolvedDocumentId>& document_id() const noexcept { return id_; }

  // "Deleted" or "NonClustered(<id developer form>)".
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const DatabaseIndexValue& v) {
    return os << v.debug_string();
  }
  friend bool operator==(const DatabaseIndexValue&, const DatabaseIndexValue&) = default;

 private:
  DatabaseIndexValue() noexcept = default;
  explicit DatabaseIndexValue(value::ResolvedDocumentId id) noexcept : id_(id) {}
  std::optional<value::ResolvedDocumentId> id_;
};

// Where an index name given on a table name points, as the system metadata model decides:
// - Physical: the table is a real table of the namespace; the index is that tablet's.
// - Virtual: the table is a virtual table; the index is the system table's behind it.
// - Missing: no table of that name exists in the namespace.
class StableIndexName {
 public:
  struct Physical {
    TabletIndexName name;
  };
  struct Virtual {
    IndexName name;
    TabletIndexName tablet_name;
  };
  struct Missing {
    IndexName name;
  };
  using Variant = std::variant<Physical, Virtual, Missing>;

  static StableIndexName physical(TabletIndexName name) {
    return StableIndexName(Physical{std::move(name)});
  }
  static StableIndexName virtual_(IndexName name, TabletIndexName tablet_name) {
    return StableIndexName(Virtual{std::move(name), std::move(tablet_name)});
  }
  static StableIndexName missing(IndexName name) {
    return StableIndexName(Missing{std::move(name)});
  }

  const Variant& variant() const noexcept { return v_; }
  // The name over the tablet whose rows serve the index: Physical's, or Virtual's system table;
  // null for Missing.
  const TabletIndexName* tablet_index_name() const noexcept;

  // "Physical(<name>)", "Virtual(<name>, <tablet name>)", "Missing(<name>)".
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const StableIndexName& n) {
    return os << n.debug_string();
  }

 private:
  explicit StableIndexName(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

}  // namespace quorva::common::types

template <>
struct std::hash<quorva::common::types::IndexDescriptor> {
  size_t operator()(const quorva::common::types::IndexDescriptor& d) const noexcept {
    return std::hash<std::string_view>()(d.as_str());
  }
};

template <typename T>
struct std::hash<quorva::common::types::GenericIndexName<T>> {
  size_t operator()(const quorva::common::types::GenericIndexName<T>& n) const noexcept {
    size_t h;
    if constexpr (std::is_same_v<T, quorva::value::TableName>) {
      h = std::hash<std::string_view>()(n.table().as_str());
    } else {
      h = std::hash<std::string_view>()(std::string_view(
          reinterpret_cast<const char*>(n.table().bytes.data()), n.table().bytes.size()));
    }
    return h ^ (std::hash<std::string_view>()(n.descriptor().as_str()) + 0x9E3779B97F4A7C15ULL +
                (h << 6) + (h >> 2));
  }
};

template <>
struct std::hash<quorva::common::types::IndexId> {
  size_t operator()(const quorva::common::types::IndexId& id) const noexcept {
    return std::hash<quorva::value::InternalId>()(id.internal_id());
  }
};
