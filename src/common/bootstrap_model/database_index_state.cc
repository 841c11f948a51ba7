#include "common/bootstrap_model/database_index_state.h"

#include <array>

#include "base/json/record.h"
#include "common/bootstrap_model/record_reading.h"
#include "value/serde_error.h"

namespace quorva::common::bootstrap_model {

namespace {

constexpr std::array<std::string_view, 4> kTags{"Backfilling", "Backfilled2", "Enabled",
                                                "Disabled"};
enum Tag : size_t { kBackfilling = 0, kBackfilled2 = 1, kEnabled = 2, kDisabled = 3 };

using Serialized = SerializedDatabaseIndexState;

std::string variant_with_one_element(size_t tag) {
  return "struct variant SerializedDatabaseIndexState::" + std::string(kTags[tag]) +
         " with 1 element";
}

Serialized::Backfilling read_backfilling(value::serde::Deserializer& d) {
  return {value::read<SerializedDatabaseIndexBackfillState>(d)};
}

Serialized::Backfilled2 read_backfilled2(value::serde::Deserializer& d) {
  return {value::read<std::optional<bool>>(d)};
}

// The variant's fields out of the entries that came with the tag, in their order.
Serialized variant_from_entries(size_t tag, const value::serde::Content::Map& entries) {
  std::string_view field = tag == kBackfilling ? "backfillState" : "staged";
  std::optional<Serialized> out;
  if (tag == kEnabled) return {Serialized::Enabled{}};
  if (tag == kDisabled) return {Serialized::Disabled{}};
  for (const auto& [key, val] : entries) {
    value::serde::ContentDeserializer kd(key);
    if (read_detail::read_key(kd) != field) continue;
    if (out) value::de::fail_custom(json::duplicate_field(field));
    value::serde::ContentDeserializer vd(val);
    if (tag == kBackfilling) {
      out.emplace(Serialized{read_backfilling(vd)});
    } else {
      out.emplace(Serialized{read_backfilled2(vd)});
    }
  }
  if (out) return std::move(*out);
  if (tag == kBackfilling) value::de::fail_custom(json::missing_field(field));
  // "staged" may be missing: no value.
  return {Serialized::Backfilled2{}};
}

class StateVisitor final : public value::serde::Visitor {
 public:
  std::string expecting() const override {
    return "internally tagged enum SerializedDatabaseIndexState";
  }

  void visit_map(value::serde::MapAccess& map) override {
    std::optional<size_t> tag;
    value::serde::Content::Map rest;
    while (value::serde::Deserializer* k = map.next_key()) {
      std::string key = read_detail::read_key(*k);
      if (key == "type") {
        if (tag) value::de::fail_custom(json::duplicate_field("type"));
        tag = read_detail::read_tag(map.next_value(), kTags);
      } else {
        rest.emplace_back(value::serde::Content(std::move(key)),
                          map.next_value().deserialize_content());
      }
    }
    if (!tag) value::de::fail_custom(json::missing_field("type"));
    out = variant_from_entries(*tag, rest);
  }

  void visit_seq(value::serde::SeqAccess& seq) override {
    value::serde::Deserializer* first = seq.next_element();
    if (first == nullptr) value::de::fail_custom(json::missing_field("type"));
    size_t tag = read_detail::read_tag(*first, kTags);
    if (tag == kEnabled || tag == kDisabled) {
      read_detail::expect_end(seq, 0);
      out =
          tag == kEnabled ? Serialized{Serialized::Enabled{}} : Serialized{Serialized::Disabled{}};
      return;
    }
    value::serde::Deserializer* field = seq.next_element();
    if (field == nullptr) read_detail::fail_length(0, variant_with_one_element(tag));
    if (tag == kBackfilling) {
      out = Serialized{read_backfilling(*field)};
    } else {
      out = Serialized{read_backfilled2(*field)};
    }
    read_detail::expect_end(seq, 1);
  }

  Serialized out;
};

}  // namespace

SerializedDatabaseIndexState SerializedDatabaseIndexState::from(const DatabaseIndexState& s) {
  if (const auto* b = std::get_if<DatabaseIndexState::Backfilling>(&s.v)) {
    return {Backfilling{SerializedDatabaseIndexBackfillState::from(b->backfill_state)}};
  }
  if (const auto* b = std::get_if<DatabaseIndexState::Backfilled>(&s.v)) {
    return {Backfilled2{b->staged}};
  }
  return {Enabled{}};
}

DatabaseIndexState DatabaseIndexState::try_from(SerializedDatabaseIndexState s) {
  if (auto* b = std::get_if<Serialized::Backfilling>(&s.v)) {
    return backfilling(DatabaseIndexBackfillState::try_from(std::move(b->backfill_state)));
  }
  if (const auto* b = std::get_if<Serialized::Backfilled2>(&s.v)) {
    return backfilled(b->staged.value_or(false));
  }
  if (std::holds_alternative<Serialized::Enabled>(s.v)) return enabled();
  // A stored "Disabled" index is built again from the start.
  return backfilling(DatabaseIndexBackfillState::zero());
}

bool DatabaseIndexState::is_staged() const noexcept {
  if (const auto* b = std::get_if<Backfilling>(&v)) return b->backfill_state.staged;
  if (const auto* b = std::get_if<Backfilled>(&v)) return b->staged;
  return false;
}

std::string DatabaseIndexState::debug_string() const {
  if (const auto* b = std::get_if<Backfilling>(&v)) {
    return "Backfilling(" + b->backfill_state.debug_string() + ")";
  }
  if (const auto* b = std::get_if<Backfilled>(&v)) {
    return std::string("Backfilled { staged: ") + (b->staged ? "true" : "false") + " }";
  }
  return "Enabled";
}

}  // namespace quorva::common::bootstrap_model

namespace quorva::value {

void Serde<common::bootstrap_model::SerializedDatabaseIndexState>::serialize(
    const common::bootstrap_model::SerializedDatabaseIndexState& v, serde::Serializer& s) {
  using S = common::bootstrap_model::SerializedDatabaseIndexState;
  using common::bootstrap_model::kTags;
  auto m = s.serialize_struct("SerializedDatabaseIndexState", 2);
  m->serialize_field("type", serde::Str(kTags[v.v.index()]));
  if (const auto* b = std::get_if<S::Backfilling>(&v.v)) {
    m->serialize_field(
        "backfillState",
        Item<common::bootstrap_model::SerializedDatabaseIndexBackfillState>(b->backfill_state));
  } else if (const auto* b = std::get_if<S::Backfilled2>(&v.v)) {
    m->serialize_field("staged", Item<std::optional<bool>>(b->staged));
  }
  m->end();
}

common::bootstrap_model::SerializedDatabaseIndexState
Serde<common::bootstrap_model::SerializedDatabaseIndexState>::deserialize(serde::Deserializer& d) {
  common::bootstrap_model::StateVisitor v;
  d.deserialize_any(v);
  return std::move(v.out);
}

}  // namespace quorva::value
