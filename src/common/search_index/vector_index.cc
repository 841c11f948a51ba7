#include "common/search_index/vector_index.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <limits>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "value/record.h"

namespace quorva::common::search_index {

namespace {

using stored::Content;
using stored::FieldSpec;
using value::Item;
namespace serde = value::serde;

constexpr std::array<FieldSpec, 3> kSpecFields{
    {{"dimensions", true, "dimension"}, {"vectorField"}, {"filterFields"}}};
constexpr std::array<std::string_view, 4> kStateTags{"backfilling", "backfilled", "backfilled2",
                                                     "snapshotted"};
constexpr std::array<FieldSpec, 2> kBackfilled2Fields{{{"snapshot"}, {"staged"}}};

void read_spec_field(SerializedVectorIndexSpec& out, size_t i, const Content& v) {
  switch (i) {
    case 0:
      out.dimensions = stored::read_i64(v);
      break;
    case 1:
      out.vector_field = stored::read_string(v);
      break;
    default:
      out.filter_fields = stored::read_list<std::string>(v, stored::read_string);
      break;
  }
}

}  // namespace

VectorDimensions VectorDimensions::try_from(uint32_t n) {
  if (n < kMin || n > kMax) throw invalid_vector_dimension_error(n);
  return VectorDimensions(n);
}

VectorDimensions VectorDimensions::try_from_i64(int64_t n) {
  if (n < 0 || n > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    throw errors::Error("out of range integral type conversion attempted");
  }
  return try_from(static_cast<uint32_t>(n));
}

std::string VectorDimensions::debug_string() const {
  return fmt::format("VectorDimensions({})", n_);
}

errors::Error invalid_vector_dimension_error(int64_t n) {
  return errors::into_error(errors::ErrorMetadata::bad_request(
      "InvalidVectorDimensionError", fmt::format("Dimensions {} must be between {} and {}.", n,
                                                 VectorDimensions::kMin, VectorDimensions::kMax)));
}

SerializedVectorIndexSpec SerializedVectorIndexSpec::from(const VectorIndexSpec& s) {
  SerializedVectorIndexSpec out;
  out.dimensions = s.dimensions.get();
  out.vector_field = s.vector_field.to_string();
  for (const value::FieldPath& p : s.filter_fields) out.filter_fields.push_back(p.to_string());
  return out;
}

VectorIndexSpec VectorIndexSpec::try_from(SerializedVectorIndexSpec s) {
  VectorDimensions dimensions = VectorDimensions::try_from_i64(s.dimensions);
  value::FieldPath vector_field = value::FieldPath::from_str(s.vector_field);
  std::set<value::FieldPath> filter_fields;
  for (const std::string& text : s.filter_fields)
    filter_fields.insert(value::FieldPath::from_str(text));
  return VectorIndexSpec{dimensions, std::move(vector_field), std::move(filter_fields)};
}

std::string VectorIndexSpec::debug_string() const {
  std::vector<std::string> texts;
  for (const auto& p : filter_fields) texts.push_back(p.to_string());
  return fmt::format(
      "VectorIndexSpec {{ dimensions: {}, vector_field: {}, filter_fields: {{{}}} }}",
      dimensions.debug_string(), vector_field.to_string(), fmt::join(texts, ", "));
}

uint64_t total_size_bytes(const FragmentedVectorSegment& segment, const VectorIndexSpec& spec) {
  return segment.total_size_bytes(spec.dimensions.get());
}

SerializedVectorIndexSpec read_vector_index_spec_flattened(const Content::Map& entries) {
  SerializedVectorIndexSpec out;
  stored::read_flattened(entries, kSpecFields,
                         [&](size_t i, const Content& v) { read_spec_field(out, i, v); });
  return out;
}

SerializedVectorIndexSpec read_vector_index_spec(const Content& c) {
  SerializedVectorIndexSpec out;
  stored::read_struct(c, "struct SerializedVectorIndexSpec", kSpecFields,
                      [&](size_t i, const Content& v) { read_spec_field(out, i, v); });
  return out;
}

void write_vector_index_spec_fields(const SerializedVectorIndexSpec& s, serde::SerializeMap& m) {
  m.serialize_field("dimensions", Item<int64_t>(s.dimensions));
  m.serialize_field("vectorField", Item<std::string>(s.vector_field));
  m.serialize_field("filterFields", Item<std::vector<std::string>>(s.filter_fields));
}

SerializedVectorIndexState SerializedVectorIndexState::try_from(const VectorIndexState& s) {
  using S = SerializedVectorIndexState;
  if (const auto* b = std::get_if<VectorIndexState::Backfilling>(&s.v)) {
    return S{S::Backfilling{SerializedVectorIndexBackfillState::try_from(b->backfill_state)}};
  }
  if (const auto* b = std::get_if<VectorIndexState::Backfilled>(&s.v)) {
    return S{S::Backfilled2{SerializedVectorIndexSnapshot::from(b->snapshot), b->staged}};
  }
  return S{S::Snapshotted{SerializedVectorIndexSnapshot::from(
      std::get<VectorIndexState::SnapshottedAt>(s.v).snapshot)}};
}

VectorIndexState VectorIndexState::try_from(SerializedVectorIndexState s) {
  using S = SerializedVectorIndexState;
  using T = VectorIndexState;
  switch (s.v.index()) {
    case 0:
      return T{T::Backfilling{
          backfill_state_try_from(std::move(std::get<S::Backfilling>(s.v).backfill_state))}};
    case 1:
      return T{T::Backfilled{
          VectorIndexSnapshot::try_from(std::move(std::get<S::Backfilled>(s.v).snapshot)), false}};
    case 2: {
      auto& b = std::get<S::Backfilled2>(s.v);
      return T{T::Backfilled{VectorIndexSnapshot::try_from(std::move(b.snapshot)), b.staged}};
    }
    default:
      return T{T::SnapshottedAt{
          VectorIndexSnapshot::try_from(std::move(std::get<S::Snapshotted>(s.v).snapshot))}};
  }
}

std::string VectorIndexState::debug_string() const {
  if (const auto* b = std::get_if<Backfilling>(&v))
    return "Backfilling(" + b->backfill_state.debug_string() + ")";
  if (const auto* b = std::get_if<Backfilled>(&v)) {
    return fmt::format("Backfilled {{ snapshot: {}, staged: {} }}", b->snapshot.debug_string(),
                       b->staged);
  }
  return "SnapshottedAt(" + std::get<SnapshottedAt>(v).snapshot.debug_string() + ")";
}

SerializedVectorIndexState read_vector_index_state(const Content& c) {
  using S = SerializedVectorIndexState;
  stored::Tagged tagged = stored::read_tagged(
      c, "internally tagged enum SerializedVectorIndexState", "state", kStateTags);
  switch (tagged.variant) {
    case 0:
      return S{S::Backfilling{read_vector_backfill_state(tagged.body)}};
    case 1:
      return S{S::Backfilled{read_vector_snapshot(tagged.body)}};
    case 2: {
      S::Backfilled2 out;
      stored::read_struct(tagged.body, "struct variant SerializedVectorIndexState::Backfilled2",
                          kBackfilled2Fields, [&](size_t i, const Content& v) {
                            if (i == 0) {
                              out.snapshot = read_vector_snapshot(v);
                            } else {
                              out.staged = stored::read_bool(v);
                            }
                          });
      return S{std::move(out)};
    }
    default:
      return S{S::Snapshotted{read_vector_snapshot(tagged.body)}};
  }
}

void write_vector_index_state(const SerializedVectorIndexState& s, serde::Serializer& out) {
  using S = SerializedVectorIndexState;
  auto m = out.serialize_struct("SerializedVectorIndexState", 5);
  m->serialize_field("state", serde::Str(kStateTags[s.v.index()]));
  std::visit(
      [&](const auto& form) {
        using F = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<F, S::Backfilling>) {
          write_vector_backfill_fields(form.backfill_state, *m);
        } else if constexpr (std::is_same_v<F, S::Backfilled2>) {
          m->serialize_field("snapshot", serde::serialize_with([&](serde::Serializer& snapshot) {
                               write_vector_snapshot(form.snapshot, snapshot);
                             }));
          m->serialize_field("staged", Item<bool>(form.staged));
        } else {
          write_vector_snapshot_fields(form.snapshot, *m);
        }
      },
      s.v);
  m->end();
}

}  // namespace quorva::common::search_index

namespace quorva::value {

void Serde<common::search_index::SerializedVectorIndexSpec>::serialize(
    const common::search_index::SerializedVectorIndexSpec& v, serde::Serializer& s) {
  auto m = s.serialize_struct("SerializedVectorIndexSpec", 3);
  common::search_index::write_vector_index_spec_fields(v, *m);
  m->end();
}

}  // namespace quorva::value
