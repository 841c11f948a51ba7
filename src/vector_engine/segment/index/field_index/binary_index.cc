#include "vector_engine/segment/index/field_index/binary_index.h"

#include <fmt/format.h>

#include <bit>

#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/index/field_index/key_encoding.h"

namespace quorva::segment {

namespace {

constexpr uint8_t kTrue = 1;
constexpr uint8_t kFalse = 2;

// The boolean of a value condition, if it is one.
const bool* boolean_match(const FieldCondition& c) {
  if (!c.match || c.match->kind != Match::Kind::kValue) return nullptr;
  return std::get_if<bool>(&c.match->value);
}

}  // namespace

bool BinaryMemory::put(std::vector<uint64_t>& bits, PointOffsetType p, bool on) {
  uint64_t& word = bits[p / 64];
  const uint64_t mask = uint64_t{1} << (p % 64);
  const bool was = word & mask;
  word = on ? (word | mask) : (word & ~mask);
  return was != on;
}

void BinaryMemory::set_or_insert(PointOffsetType p, uint8_t flags) {
  if (p >= len_) {
    len_ = size_t{p} + 1;
    trues_.resize((len_ + 63) / 64);
    falses_.resize((len_ + 63) / 64);
  }
  const bool t = flags & kTrue, f = flags & kFalse;
  if (put(trues_, p, t)) t ? ++trues_count_ : --trues_count_;
  if (put(falses_, p, f)) f ? ++falses_count_ : --falses_count_;
  indexed_count_ += 1;
}

void BinaryMemory::remove(PointOffsetType p) {
  if (p >= len_) return;
  const bool t = put(trues_, p, false);
  const bool f = put(falses_, p, false);
  if (t) --trues_count_;
  if (f) --falses_count_;
  if (t || f) --indexed_count_;
}

std::vector<PointOffsetType> BinaryMemory::ones(const std::vector<uint64_t>& bits) const {
  std::vector<PointOffsetType> out;
  for (size_t w = 0; w < bits.size(); ++w) {
    for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
      out.push_back(static_cast<PointOffsetType>(w * 64 + std::countr_zero(word)));
    }
  }
  return out;
}

PointIter BinaryMemory::lazy_ones(bool value) const {
  const std::vector<uint64_t>* bits = value ? &trues_ : &falses_;
  return PointIter::of_fn([bits, w = size_t{0}, word = uint64_t{0},
                           started = false]() mutable -> std::optional<PointOffsetType> {
    if (!started) {
      started = true;
      if (!bits->empty()) word = (*bits)[0];
    }
    while (word == 0) {
      if (++w >= bits->size()) return std::nullopt;
      word = (*bits)[w];
    }
    const auto bit = static_cast<size_t>(std::countr_zero(word));
    word &= word - 1;
    return static_cast<PointOffsetType>(w * 64 + bit);
  });
}

bool BinaryIndex::load() {
  if (!column_.has_column_family()) return false;
  BinaryMemory loaded;
  DatabaseColumnIterator it(column_.database(), column_.column_name());
  while (auto record = it.next()) {
    const auto& [key, value] = *record;
    auto fail = [&](std::string_view what) {
      throw OperationError::service_error(
          fmt::format("Corrupt record in column {}: {}", column_.column_name(), what));
    };
    if (key.size() != 4) fail("the point offset is not 4 bytes");
    if (value.empty()) fail("a record without flags");
    const auto flags = static_cast<uint8_t>(value[0]);
    if ((flags & (kTrue | kFalse)) == 0) fail("a record without flags");
    PointOffsetType p = 0;
    for (char c : key) p = (p << 8) | static_cast<uint8_t>(c);
    loaded.set_or_insert(p, flags);
  }
  memory_ = std::move(loaded);
  return true;
}

void BinaryIndex::add_point(PointOffsetType id, std::span<const json::Value* const> payload) {
  remove_point(id);
  const auto values =
      collect_values<bool>(payload, [](const json::Value& v) -> std::optional<bool> {
        if (!v.is_bool()) return std::nullopt;
        return v.as_bool();
      });
  if (values.empty()) return;
  uint8_t flags = 0;
  for (bool b : values) flags |= b ? kTrue : kFalse;
  memory_.set_or_insert(id, flags);
  column_.put(key_encoding::be32(id), std::string(1, static_cast<char>(flags)));
}

void BinaryIndex::remove_point(PointOffsetType id) {
  memory_.remove(id);
  column_.remove(key_encoding::be32(id));
}

PointIter BinaryIndex::filter(const FieldCondition& condition) const {
  const bool* b = boolean_match(condition);
  if (b == nullptr) throw OperationError::service_error("failed to filter");
  return memory_.lazy_ones(*b);
}

CardinalityEstimation BinaryIndex::estimate_cardinality(const FieldCondition& condition) const {
  const bool* b = boolean_match(condition);
  if (b == nullptr) throw OperationError::service_error("failed to estimate cardinality");
  return CardinalityEstimation::exact(*b ? memory_.trues_count() : memory_.falses_count())
      .with_primary_clause(PrimaryCondition::of(condition));
}

std::vector<PayloadBlockCondition> BinaryIndex::payload_blocks(size_t threshold,
                                                               const JsonPathV2& key) const {
  std::vector<PayloadBlockCondition> out;
  for (const bool value : {true, false}) {
    const size_t count = value ? memory_.trues_count() : memory_.falses_count();
    if (count <= threshold) continue;
    FieldCondition c;
    c.key = key;
    c.match = Match::boolean(value);
    out.push_back({std::move(c), count});
  }
  return out;
}

PayloadIndexTelemetry BinaryIndex::get_telemetry_data() const {
  PayloadIndexTelemetry t;
  t.points_values_count = memory_.trues_count() + memory_.falses_count();
  t.points_count = memory_.indexed_count();
  return t;
}

std::optional<PointChecker> BinaryIndex::match_checker(const Match& match) const {
  if (match.kind != Match::Kind::kValue) return std::nullopt;
  const bool* b = std::get_if<bool>(&match.value);
  if (b == nullptr) return std::nullopt;
  if (*b) return PointChecker([this](PointOffsetType p) { return memory_.has_true(p); });
  return PointChecker([this](PointOffsetType p) { return memory_.has_false(p); });
}

}  // namespace quorva::segment
