#include "common/bootstrap_model/index_config.h"

#include <array>
#include <limits>

#include "base/error/error.h"
#include "base/json/record.h"
#include "common/bootstrap_model/record_reading.h"
#include "value/record.h"
#include "value/serde_error.h"

namespace quorva::common::bootstrap_model {

namespace {

namespace si = search_index;
using value::serde::Content;
using value::serde::ContentDeserializer;

constexpr std::array<std::string_view, 3> kTypes{"database", "search", "vector"};
constexpr std::array<std::string_view, 3> kVariantNames{"Database", "Search", "Vector"};
enum Type : size_t { kDatabase = 0, kSearch = 1, kVector = 2 };

// The entries of the config object other than the tag, split into the state (and, for a database
// index, the persistence index id), read as they are met, and the rest, left for the spec.
struct Entries {
  std::optional<Content> on_disk_state;
  std::optional<int64_t> persistence_index_id;
  Content::Map rest;
};

template <typename ReadState>
Entries split_entries(Content::Map entries, bool database, ReadState&& read_state) {
  Entries out;
  bool id_seen = false;
  for (auto& [key, val] : entries) {
    ContentDeserializer kd(key);
    std::string name = read_detail::read_key(kd);
    if (name == "onDiskState") {
      if (out.on_disk_state) value::de::fail_custom(json::duplicate_field(name));
      read_state(val);
      out.on_disk_state = std::move(val);
    } else if (database && name == "persistenceIndexId") {
      if (id_seen) value::de::fail_custom(json::duplicate_field(name));
      id_seen = true;
      ContentDeserializer vd(val);
      out.persistence_index_id = value::read<std::optional<int64_t>>(vd);
    } else {
      out.rest.emplace_back(std::move(key), std::move(val));
    }
  }
  if (!out.on_disk_state) value::de::fail_custom(json::missing_field("onDiskState"));
  return out;
}

SerializedIndexConfig read_variant(size_t type, Content::Map entries) {
  switch (type) {
    case kDatabase: {
      std::optional<SerializedDatabaseIndexState> state;
      Entries e = split_entries(std::move(entries), true, [&](const Content& c) {
        ContentDeserializer d(c);
        state = value::read<SerializedDatabaseIndexState>(d);
      });
      SerializedDatabaseIndexSpec spec = read_database_index_spec_flattened(e.rest);
      return {SerializedIndexConfig::Database{std::move(spec), std::move(*state),
                                              e.persistence_index_id}};
    }
    case kSearch: {
      std::optional<si::SerializedTextIndexState> state;
      Entries e = split_entries(std::move(entries), false,
                                [&](const Content& c) { state = si::read_text_index_state(c); });
      si::SerializedTextIndexSpec spec = si::read_text_index_spec_flattened(e.rest);
      return {SerializedIndexConfig::Search{std::move(spec), std::move(*state)}};
    }
    default: {
      std::optional<si::SerializedVectorIndexState> state;
      Entries e = split_entries(std::move(entries), false,
                                [&](const Content& c) { state = si::read_vector_index_state(c); });
      si::SerializedVectorIndexSpec spec = si::read_vector_index_spec_flattened(e.rest);
      return {SerializedIndexConfig::Vector{std::move(spec), std::move(*state)}};
    }
  }
}

class ConfigVisitor final : public value::serde::Visitor {
 public:
  std::string expecting() const override { return "internally tagged enum SerializedIndexConfig"; }

  void visit_map(value::serde::MapAccess& map) override {
    std::optional<size_t> type;
    Content::Map rest;
    while (value::serde::Deserializer* k = map.next_key()) {
      std::string key = read_detail::read_key(*k);
      if (key == "type") {
        if (type) value::de::fail_custom(json::duplicate_field("type"));
        type = read_detail::read_tag(map.next_value(), kTypes);
      } else {
        rest.emplace_back(Content(std::move(key)), map.next_value().deserialize_content());
      }
    }
    if (!type) value::de::fail_custom(json::missing_field("type"));
    out = read_variant(*type, std::move(rest));
  }

  void visit_seq(value::serde::SeqAccess& seq) override {
    value::serde::Deserializer* first = seq.next_element();
    if (first == nullptr) value::de::fail_custom(json::missing_field("type"));
    size_t type = read_detail::read_tag(*first, kTypes);
    // Specs stand flattened among the config's keys, which only an object can hold.
    value::serde::invalid_type(
        "sequence", "struct variant SerializedIndexConfig::" + std::string(kVariantNames[type]));
  }

  std::optional<SerializedIndexConfig> out;
};

std::optional<types::PersistenceIndexId> persistence_index_id_from(std::optional<int64_t> stored) {
  if (!stored) return std::nullopt;
  if (*stored < 0 || *stored > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    throw errors::Error("out of range integral type conversion attempted");
  }
  return types::PersistenceIndexId::try_from(static_cast<uint32_t>(*stored));
}

template <typename State>
bool search_state_staged(const State& s) {
  if (const auto* b = std::get_if<typename State::Backfilling>(&s.v)) {
    return b->backfill_state.staged;
  }
  if (const auto* b = std::get_if<typename State::Backfilled>(&s.v)) return b->staged;
  return false;
}

// The snapshot whose segments are priced, if the state has one that counts.
template <typename State>
const auto* priced_snapshot(const State& s) {
  using Snapshot = decltype(std::get<typename State::SnapshottedAt>(s.v).snapshot);
  const Snapshot* out = nullptr;
  if (const auto* b = std::get_if<typename State::Backfilled>(&s.v)) {
    // An unstaged backfilled index is not billed until it is enabled.
    if (b->staged) out = &b->snapshot;
  } else if (const auto* snap = std::get_if<typename State::SnapshottedAt>(&s.v)) {
    out = &snap->snapshot;
  }
  return out;
}

uint64_t vector_segment_bytes(const si::FragmentedVectorSegment& segment, uint32_t dimensions) {
  // dimensions and live counts are 32-bit, so their product fits 64 bits; times 4 may not.
  uint64_t product = static_cast<uint64_t>(dimensions) * segment.non_deleted_vectors();
  if (product >= (uint64_t{1} << 62)) throw errors::Error("Overflowed size calculation!");
  return product * 4;
}

}  // namespace

SerializedIndexConfig SerializedIndexConfig::try_from(const IndexConfig& config) {
  if (const auto* d = std::get_if<IndexConfig::Database>(&config.v)) {
    std::optional<int64_t> id;
    if (d->persistence_index_id) id = static_cast<int64_t>(d->persistence_index_id->value());
    return {Database{SerializedDatabaseIndexSpec::from(d->spec),
                     SerializedDatabaseIndexState::from(d->on_disk_state), id}};
  }
  if (const auto* t = std::get_if<IndexConfig::Text>(&config.v)) {
    return {Search{si::SerializedTextIndexSpec::from(t->spec),
                   si::SerializedTextIndexState::try_from(t->on_disk_state)}};
  }
  const auto& vec = std::get<IndexConfig::Vector>(config.v);
  return {Vector{si::SerializedVectorIndexSpec::from(vec.spec),
                 si::SerializedVectorIndexState::try_from(vec.on_disk_state)}};
}

IndexConfig IndexConfig::try_from(SerializedIndexConfig s) {
  if (auto* d = std::get_if<SerializedIndexConfig::Database>(&s.v)) {
    DatabaseIndexSpec spec = DatabaseIndexSpec::try_from(std::move(d->spec));
    DatabaseIndexState state = DatabaseIndexState::try_from(std::move(d->on_disk_state));
    auto id = persistence_index_id_from(d->persistence_index_id);
    return {Database{std::move(spec), std::move(state), id}};
  }
  if (auto* t = std::get_if<SerializedIndexConfig::Search>(&s.v)) {
    si::TextIndexSpec spec = si::TextIndexSpec::try_from(std::move(t->spec));
    si::TextIndexState state = si::TextIndexState::try_from(std::move(t->on_disk_state));
    return {Text{std::move(spec), std::move(state)}};
  }
  auto& vec = std::get<SerializedIndexConfig::Vector>(s.v);
  si::VectorIndexSpec spec = si::VectorIndexSpec::try_from(std::move(vec.spec));
  si::VectorIndexState state = si::VectorIndexState::try_from(std::move(vec.on_disk_state));
  return {Vector{std::move(spec), std::move(state)}};
}

value::QuorvaValue IndexConfig::to_value() const {
  return value::QuorvaValue(value::to_object(SerializedIndexConfig::try_from(*this)));
}

bool IndexConfig::same_spec(const IndexConfig& other) const {
  if (v.index() != other.v.index()) return false;
  if (const auto* d = std::get_if<Database>(&v)) {
    return d->spec.fields == std::get<Database>(other.v).spec.fields;
  }
  if (const auto* t = std::get_if<Text>(&v)) {
    const auto& o = std::get<Text>(other.v).spec;
    return t->spec.search_field == o.search_field && t->spec.filter_fields == o.filter_fields;
  }
  const auto& a = std::get<Vector>(v).spec;
  const auto& b = std::get<Vector>(other.v).spec;
  return a.dimensions == b.dimensions && a.vector_field == b.vector_field &&
         a.filter_fields == b.filter_fields;
}

bool IndexConfig::is_staged() const {
  if (const auto* d = std::get_if<Database>(&v)) return d->on_disk_state.is_staged();
  if (const auto* t = std::get_if<Text>(&v)) return search_state_staged(t->on_disk_state);
  return search_state_staged(std::get<Vector>(v).on_disk_state);
}

uint64_t IndexConfig::estimate_pricing_size_bytes() const {
  if (std::holds_alternative<Database>(v)) {
    throw errors::Error("Not supported for database indexes!");
  }
  if (const auto* t = std::get_if<Text>(&v)) {
    const auto* snapshot = priced_snapshot(t->on_disk_state);
    if (snapshot == nullptr || snapshot->data.segments() == nullptr) return 0;
    uint64_t total = 0;
    for (const auto& segment : *snapshot->data.segments()) total += segment.size_bytes_total;
    return total;
  }
  const auto& vec = std::get<Vector>(v);
  const auto* snapshot = priced_snapshot(vec.on_disk_state);
  if (snapshot == nullptr || snapshot->data.segments() == nullptr) return 0;
  uint64_t total = 0;
  for (const auto& segment : *snapshot->data.segments()) {
    total += vector_segment_bytes(segment, vec.spec.dimensions.get());
  }
  return total;
}

std::string IndexConfig::debug_string() const {
  if (const auto* d = std::get_if<Database>(&v)) {
    std::string id = d->persistence_index_id
                         ? "Some(" + d->persistence_index_id->debug_string() + ")"
                         : std::string("None");
    return "Database { spec: " + d->spec.debug_string() +
           ", on_disk_state: " + d->on_disk_state.debug_string() + ", persistence_index_id: " + id +
           " }";
  }
  if (const auto* t = std::get_if<Text>(&v)) {
    return "Text { spec: " + t->spec.debug_string() +
           ", on_disk_state: " + t->on_disk_state.debug_string() + " }";
  }
  const auto& vec = std::get<Vector>(v);
  return "Vector { spec: " + vec.spec.debug_string() +
         ", on_disk_state: " + vec.on_disk_state.debug_string() + " }";
}

}  // namespace quorva::common::bootstrap_model

namespace quorva::value {

void Serde<common::bootstrap_model::SerializedIndexConfig>::serialize(
    const common::bootstrap_model::SerializedIndexConfig& v, serde::Serializer& s) {
  namespace bm = common::bootstrap_model;
  namespace si = common::search_index;
  auto m = s.serialize_struct("SerializedIndexConfig", 5);
  m->serialize_field("type", serde::Str(bm::kTypes[v.v.index()]));
  if (const auto* d = std::get_if<bm::SerializedIndexConfig::Database>(&v.v)) {
    bm::write_database_index_spec_fields(d->spec, *m);
    m->serialize_field("onDiskState", Item<bm::SerializedDatabaseIndexState>(d->on_disk_state));
    if (d->persistence_index_id) {
      m->serialize_field("persistenceIndexId", Item<int64_t>(*d->persistence_index_id));
    }
  } else if (const auto* t = std::get_if<bm::SerializedIndexConfig::Search>(&v.v)) {
    si::write_text_index_spec_fields(t->spec, *m);
    m->serialize_field("onDiskState", serde::serialize_with([&](serde::Serializer& out) {
                         si::write_text_index_state(t->on_disk_state, out);
                       }));
  } else {
    const auto& vec = std::get<bm::SerializedIndexConfig::Vector>(v.v);
    si::write_vector_index_spec_fields(vec.spec, *m);
    m->serialize_field("onDiskState", serde::serialize_with([&](serde::Serializer& out) {
                         si::write_vector_index_state(vec.on_disk_state, out);
                       }));
  }
  m->end();
}

common::bootstrap_model::SerializedIndexConfig
Serde<common::bootstrap_model::SerializedIndexConfig>::deserialize(serde::Deserializer& d) {
  common::bootstrap_model::ConfigVisitor v;
  d.deserialize_any(v);
  return std::move(*v.out);
}

}  // namespace quorva::value
