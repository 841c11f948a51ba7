#include "common/bootstrap_model/database_index_backfill_state.h"

#include <fmt/format.h>

#include <array>

#include "base/json/record.h"
#include "common/bootstrap_model/record_reading.h"
#include "value/serde_error.h"

namespace quorva::common::bootstrap_model {

namespace {

constexpr std::string_view kRecord = "struct SerializedDatabaseIndexBackfillState";
constexpr std::array<std::string_view, 3> kKeys{"indexCreatedLowerBound", "retentionStarted",
                                                "staged"};

class BackfillStateVisitor final : public value::serde::Visitor {
 public:
  std::string expecting() const override { return std::string(kRecord); }

  void visit_map(value::serde::MapAccess& map) override {
    std::array<bool, 3> seen{};
    while (value::serde::Deserializer* k = map.next_key()) {
      std::string key = read_detail::read_key(*k);
      size_t i = 0;
      while (i < kKeys.size() && kKeys[i] != key) ++i;
      if (i == kKeys.size()) {
        value::serde::skip(map.next_value());
        continue;
      }
      if (seen[i]) value::de::fail_custom(json::duplicate_field(kKeys[i]));
      seen[i] = true;
      read_field(i, map.next_value());
    }
  }

  void visit_seq(value::serde::SeqAccess& seq) override {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      value::serde::Deserializer* d = seq.next_element();
      if (d == nullptr) read_detail::fail_length(i, fmt::format("{} with 3 elements", kRecord));
      read_field(i, *d);
    }
    read_detail::expect_end(seq, kKeys.size());
  }

  SerializedDatabaseIndexBackfillState out;

 private:
  void read_field(size_t i, value::serde::Deserializer& d) {
    switch (i) {
      case 0:
        out.index_created_lower_bound = value::read<std::optional<int64_t>>(d);
        break;
      case 1:
        out.retention_started = value::read<std::optional<bool>>(d);
        break;
      default:
        out.staged = value::read<std::optional<bool>>(d);
        break;
    }
  }
};

}  // namespace

SerializedDatabaseIndexBackfillState SerializedDatabaseIndexBackfillState::from(
    const DatabaseIndexBackfillState& s) {
  // A timestamp never exceeds 2^63 - 1, so the count is the same as a signed number.
  return {static_cast<int64_t>(s.index_created_lower_bound.nanos()), s.retention_started, s.staged};
}

DatabaseIndexBackfillState DatabaseIndexBackfillState::try_from(
    SerializedDatabaseIndexBackfillState s) {
  DatabaseIndexBackfillState out;
  if (s.index_created_lower_bound) {
    out.index_created_lower_bound = sync_types::Timestamp::from_i64(*s.index_created_lower_bound);
  }
  out.retention_started = s.retention_started.value_or(false);
  out.staged = s.staged.value_or(false);
  return out;
}

std::string DatabaseIndexBackfillState::debug_string() const {
  return fmt::format(
      "DatabaseIndexBackfillState {{ index_created_lower_bound: {}, retention_started: {}, "
      "staged: {} }}",
      index_created_lower_bound.debug_string(), retention_started, staged);
}

}  // namespace quorva::common::bootstrap_model

namespace quorva::value {

void Serde<common::bootstrap_model::SerializedDatabaseIndexBackfillState>::serialize(
    const common::bootstrap_model::SerializedDatabaseIndexBackfillState& v, serde::Serializer& s) {
  auto m = s.serialize_struct("SerializedDatabaseIndexBackfillState", 3);
  m->serialize_field("indexCreatedLowerBound",
                     Item<std::optional<int64_t>>(v.index_created_lower_bound));
  m->serialize_field("retentionStarted", Item<std::optional<bool>>(v.retention_started));
  m->serialize_field("staged", Item<std::optional<bool>>(v.staged));
  m->end();
}

common::bootstrap_model::SerializedDatabaseIndexBackfillState
Serde<common::bootstrap_model::SerializedDatabaseIndexBackfillState>::deserialize(
    serde::Deserializer& d) {
  common::bootstrap_model::BackfillStateVisitor v;
  d.deserialize_any(v);
  return std::move(v.out);
}

}  // namespace quorva::value
