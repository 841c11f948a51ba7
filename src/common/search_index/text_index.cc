#include "common/search_index/text_index.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "value/record.h"

namespace quorva::common::search_index {

namespace {

using stored::Content;
using stored::FieldSpec;
using value::Item;
namespace serde = value::serde;

constexpr std::array<FieldSpec, 2> kSpecFields{{{"searchField"}, {"filterFields"}}};
constexpr std::array<std::string_view, 5> kStateTags{"backfilling", "backfilling2", "backfilled",
                                                     "backfilled2", "snapshotted"};
constexpr std::array<FieldSpec, 1> kBackfillingFields{{{"staged", false}}};
constexpr std::array<FieldSpec, 2> kBackfilled2Fields{{{"snapshot"}, {"staged"}}};

void read_spec_field(SerializedTextIndexSpec& out, size_t i, const Content& v) {
  if (i == 0) {
    out.search_field = stored::read_string(v);
  } else {
    out.filter_fields = stored::read_list<std::string>(v, stored::read_string);
  }
}

std::string paths_debug(const std::set<value::FieldPath>& paths) {
  std::vector<std::string> texts;
  for (const auto& p : paths) texts.push_back(p.to_string());
  return fmt::format("{{{}}}", fmt::join(texts, ", "));
}

}  // namespace

SerializedTextIndexSpec SerializedTextIndexSpec::from(const TextIndexSpec& s) {
  SerializedTextIndexSpec out;
  out.search_field = s.search_field.to_string();
  for (const value::FieldPath& p : s.filter_fields) out.filter_fields.push_back(p.to_string());
  return out;
}

TextIndexSpec TextIndexSpec::try_from(SerializedTextIndexSpec s) {
  value::FieldPath search_field = value::FieldPath::from_str(s.search_field);
  std::set<value::FieldPath> filter_fields;
  for (const std::string& text : s.filter_fields)
    filter_fields.insert(value::FieldPath::from_str(text));
  return TextIndexSpec{std::move(search_field), std::move(filter_fields)};
}

std::string TextIndexSpec::debug_string() const {
  return fmt::format("TextIndexSpec {{ search_field: {}, filter_fields: {} }}",
                     search_field.to_string(), paths_debug(filter_fields));
}

SerializedTextIndexSpec read_text_index_spec_flattened(const Content::Map& entries) {
  SerializedTextIndexSpec out;
  stored::read_flattened(entries, kSpecFields,
                         [&](size_t i, const Content& v) { read_spec_field(out, i, v); });
  return out;
}

SerializedTextIndexSpec read_text_index_spec(const Content& c) {
  SerializedTextIndexSpec out;
  stored::read_struct(c, "struct SerializedTextIndexSpec", kSpecFields,
                      [&](size_t i, const Content& v) { read_spec_field(out, i, v); });
  return out;
}

void write_text_index_spec_fields(const SerializedTextIndexSpec& s, serde::SerializeMap& m) {
  m.serialize_field("searchField", Item<std::string>(s.search_field));
  m.serialize_field("filterFields", Item<std::vector<std::string>>(s.filter_fields));
}

SerializedTextIndexState SerializedTextIndexState::try_from(const TextIndexState& s) {
  using S = SerializedTextIndexState;
  if (const auto* b = std::get_if<TextIndexState::Backfilling>(&s.v)) {
    const TextBackfillState& state = b->backfill_state;
    if (state.segments.empty() && !state.cursor) return S{S::Backfilling{state.staged}};
    return S{S::Backfilling2{SerializedTextIndexBackfillState::try_from(state)}};
  }
  if (const auto* b = std::get_if<TextIndexState::Backfilled>(&s.v)) {
    return S{S::Backfilled2{SerializedTextIndexSnapshot::from(b->snapshot), b->staged}};
  }
  return S{S::Snapshotted{
      SerializedTextIndexSnapshot::from(std::get<TextIndexState::SnapshottedAt>(s.v).snapshot)}};
}

TextIndexState TextIndexState::try_from(SerializedTextIndexState s) {
  using S = SerializedTextIndexState;
  using T = TextIndexState;
  switch (s.v.index()) {
    case 0: {
      TextBackfillState state;
      state.staged = std::get<S::Backfilling>(s.v).staged.value_or(false);
      return T{T::Backfilling{std::move(state)}};
    }
    case 1:
      return T{T::Backfilling{
          backfill_state_try_from(std::move(std::get<S::Backfilling2>(s.v).backfill_state))}};
    case 2:
      return T{T::Backfilled{
          TextIndexSnapshot::try_from(std::move(std::get<S::Backfilled>(s.v).snapshot)), false}};
    case 3: {
      auto& b = std::get<S::Backfilled2>(s.v);
      return T{T::Backfilled{TextIndexSnapshot::try_from(std::move(b.snapshot)), b.staged}};
    }
    default:
      return T{T::SnapshottedAt{
          TextIndexSnapshot::try_from(std::move(std::get<S::Snapshotted>(s.v).snapshot))}};
  }
}

std::string TextIndexState::debug_string() const {
  if (const auto* b = std::get_if<Backfilling>(&v))
    return "Backfilling(" + b->backfill_state.debug_string() + ")";
  if (const auto* b = std::get_if<Backfilled>(&v)) {
    return fmt::format("Backfilled {{ snapshot: {}, staged: {} }}", b->snapshot.debug_string(),
                       b->staged);
  }
  return "SnapshottedAt(" + std::get<SnapshottedAt>(v).snapshot.debug_string() + ")";
}

SerializedTextIndexState read_text_index_state(const Content& c) {
  using S = SerializedTextIndexState;
  stored::Tagged tagged = stored::read_tagged(c, "internally tagged enum SerializedTextIndexState",
                                              "state", kStateTags);
  switch (tagged.variant) {
    case 0: {
      S::Backfilling out;
      stored::read_struct(tagged.body, "struct variant SerializedTextIndexState::Backfilling",
                          kBackfillingFields, [&](size_t, const Content& v) {
                            out.staged = stored::read_optional(v, stored::read_bool);
                          });
      return S{out};
    }
    case 1:
      return S{S::Backfilling2{read_text_backfill_state(tagged.body)}};
    case 2:
      return S{S::Backfilled{read_text_snapshot(tagged.body)}};
    case 3: {
      S::Backfilled2 out;
      stored::read_struct(tagged.body, "struct variant SerializedTextIndexState::Backfilled2",
                          kBackfilled2Fields, [&](size_t i, const Content& v) {
                            if (i == 0) {
                              out.snapshot = read_text_snapshot(v);
                            } else {
                              out.staged = stored::read_bool(v);
                            }
                          });
      return S{std::move(out)};
    }
    default:
      return S{S::Snapshotted{read_text_snapshot(tagged.body)}};
  }
}

void write_text_index_state(const SerializedTextIndexState& s, serde::Serializer& out) {
  using S = SerializedTextIndexState;
  auto m = out.serialize_struct("SerializedTextIndexState", 4);
  m->serialize_field("state", serde::Str(kStateTags[s.v.index()]));
  std::visit(
      [&](const auto& form) {
        using F = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<F, S::Backfilling>) {
          m->serialize_field("staged", Item<std::optional<bool>>(form.staged));
        } else if constexpr (std::is_same_v<F, S::Backfilling2>) {
          write_text_backfill_fields(form.backfill_state, *m);
        } else if constexpr (std::is_same_v<F, S::Backfilled2>) {
          m->serialize_field("snapshot", serde::serialize_with([&](serde::Serializer& snapshot) {
                               write_text_snapshot(form.snapshot, snapshot);
                             }));
          m->serialize_field("staged", Item<bool>(form.staged));
        } else {
          write_text_snapshot_fields(form.snapshot, *m);
        }
      },
      s.v);
  m->end();
}

}  // namespace quorva::common::search_index

namespace quorva::value {

void Serde<common::search_index::SerializedTextIndexSpec>::serialize(
    const common::search_index::SerializedTextIndexSpec& v, serde::Serializer& s) {
  auto m = s.serialize_struct("SerializedTextIndexSpec", 2);
  common::search_index::write_text_index_spec_fields(v, *m);
  m->end();
}

}  // namespace quorva::value
