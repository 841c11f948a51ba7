#include "common/search_index/backfill_state.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "base/error/error.h"
#include "value/record.h"

namespace quorva::common::search_index {

namespace {

using stored::Content;
using stored::FieldSpec;
using value::Item;
namespace serde = value::serde;

constexpr std::array<FieldSpec, 3> kTextFields{
    {{"segments", false}, {"cursor", false}, {"staged", false}}};
constexpr std::array<FieldSpec, 2> kCursorFields{
    {{"table_scan_cursor", false}, {"last_segment_ts", false}}};
constexpr std::array<FieldSpec, 4> kVectorFields{{{"segments", false},
                                                  {"table_scan_cursor", false},
                                                  {"last_segment_ts", false},
                                                  {"staged", false}}};

std::string bytes_debug(const std::vector<uint8_t>& bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

// The cursor's two halves: a timestamp first (so a negative one fails whatever the bytes hold),
// then both or neither.
std::optional<SearchBackfillCursor> make_cursor(std::optional<std::vector<uint8_t>> bytes,
                                                std::optional<int64_t> last_segment_ts,
                                                std::string_view record) {
  std::optional<sync_types::Timestamp> ts;
  if (last_segment_ts) ts = sync_types::Timestamp::from_i64(*last_segment_ts);
  if (ts.has_value() != bytes.has_value()) {
    throw errors::Error(
        fmt::format("{} must have both table_scan_cursor and last_segment_ts", record));
  }
  if (!ts) return std::nullopt;
  return SearchBackfillCursor{*ts, std::move(*bytes)};
}

template <typename To, typename From, typename Convert>
std::vector<To> convert_all(std::optional<std::vector<From>> from, Convert convert) {
  std::vector<To> out;
  if (!from) return out;
  out.reserve(from->size());
  for (From& s : *from) out.push_back(convert(std::move(s)));
  return out;
}

template <typename Segment, typename Write>
void write_segment_list(serde::SerializeMap& m, const std::optional<std::vector<Segment>>& segments,
                        Write write) {
  m.serialize_field("segments", serde::serialize_with([&](serde::Serializer& s) {
                      if (!segments) {
                        s.serialize_none();
                        return;
                      }
                      auto seq = s.serialize_seq(segments->size());
                      for (const Segment& segment : *segments) {
                        seq->serialize_element(serde::serialize_with(
                            [&](serde::Serializer& e) { write(segment, e); }));
                      }
                      seq->end();
                    }));
}

}  // namespace

std::string SearchBackfillCursor::debug_string() const {
  return fmt::format("SearchBackfillCursor {{ last_segment_ts: {}, table_scan_cursor: {} }}",
                     last_segment_ts.debug_string(), bytes_debug(table_scan_cursor));
}

template <typename Segment>
std::string BackfillState<Segment>::debug_string() const {
  std::vector<std::string> parts;
  parts.reserve(segments.size());
  for (const Segment& s : segments) parts.push_back(s.debug_string());
  return fmt::format("BackfillState {{ segments: [{}], cursor: {}, staged: {} }}",
                     fmt::join(parts, ", "),
                     cursor ? "Some(" + cursor->debug_string() + ")" : std::string("None"), staged);
}

template struct BackfillState<FragmentedTextSegment>;
template struct BackfillState<FragmentedVectorSegment>;

SerializedTextIndexBackfillState SerializedTextIndexBackfillState::try_from(
    const TextBackfillState& s) {
  SerializedTextIndexBackfillState out;
  out.segments.emplace();
  for (const FragmentedTextSegment& seg : s.segments) {
    out.segments->push_back(SerializedFragmentedTextSegment::from(seg));
  }
  if (s.cursor) {
    out.cursor = SerializedTextBackfillCursor{
        s.cursor->table_scan_cursor, static_cast<int64_t>(s.cursor->last_segment_ts.nanos())};
  }
  out.staged = s.staged;
  return out;
}

SerializedVectorIndexBackfillState SerializedVectorIndexBackfillState::try_from(
    const VectorBackfillState& s) {
  SerializedVectorIndexBackfillState out;
  out.segments.emplace();
  for (const FragmentedVectorSegment& seg : s.segments) {
    out.segments->push_back(SerializedFragmentedVectorSegment::from(seg));
  }
  if (s.cursor) {
    out.table_scan_cursor = s.cursor->table_scan_cursor;
    out.last_segment_ts = static_cast<int64_t>(s.cursor->last_segment_ts.nanos());
  }
  out.staged = s.staged;
  return out;
}

TextBackfillState backfill_state_try_from(SerializedTextIndexBackfillState s) {
  TextBackfillState out;
  if (s.cursor) {
    out.cursor = make_cursor(std::move(s.cursor->table_scan_cursor), s.cursor->last_segment_ts,
                             "TextIndexBackfillState");
  }
  out.segments = convert_all<FragmentedTextSegment>(std::move(s.segments), [](auto seg) {
    return FragmentedTextSegment::try_from(std::move(seg));
  });
  out.staged = s.staged.value_or(false);
  return out;
}

VectorBackfillState backfill_state_try_from(SerializedVectorIndexBackfillState s) {
  VectorBackfillState out;
  out.cursor =
      make_cursor(std::move(s.table_scan_cursor), s.last_segment_ts, "VectorIndexBackfillState");
  out.segments = convert_all<FragmentedVectorSegment>(std::move(s.segments), [](auto seg) {
    return FragmentedVectorSegment::try_from(std::move(seg));
  });
  out.staged = s.staged.value_or(false);
  return out;
}

SerializedTextBackfillCursor read_text_backfill_cursor(const Content& c) {
  SerializedTextBackfillCursor out;
  stored::read_struct(c, "struct SerializedTextBackfillCursor", kCursorFields,
                      [&](size_t i, const Content& v) {
                        if (i == 0) {
                          out.table_scan_cursor = stored::read_optional(v, stored::read_byte_list);
                        } else {
                          out.last_segment_ts = stored::read_optional(v, stored::read_i64);
                        }
                      });
  return out;
}

SerializedTextIndexBackfillState read_text_backfill_state(const Content& c) {
  SerializedTextIndexBackfillState out;
  stored::read_struct(
      c, "struct SerializedTextIndexBackfillState", kTextFields, [&](size_t i, const Content& v) {
        switch (i) {
          case 0:
            out.segments = stored::read_optional(v, [](const Content& list) {
              return stored::read_list<SerializedFragmentedTextSegment>(list, read_text_segment);
            });
            break;
          case 1:
            out.cursor = stored::read_optional(v, read_text_backfill_cursor);
            break;
          default:
            out.staged = stored::read_optional(v, stored::read_bool);
            break;
        }
      });
  return out;
}

SerializedVectorIndexBackfillState read_vector_backfill_state(const Content& c) {
  SerializedVectorIndexBackfillState out;
  stored::read_struct(c, "struct SerializedVectorIndexBackfillState", kVectorFields,
                      [&](size_t i, const Content& v) {
                        switch (i) {
                          case 0:
                            out.segments = stored::read_optional(v, [](const Content& list) {
                              return stored::read_list<SerializedFragmentedVectorSegment>(
                                  list, read_vector_segment);
                            });
                            break;
                          case 1:
                            out.table_scan_cursor =
                                stored::read_optional(v, stored::read_byte_list);
                            break;
                          case 2:
                            out.last_segment_ts = stored::read_optional(v, stored::read_i64);
                            break;
                          default:
                            out.staged = stored::read_optional(v, stored::read_bool);
                            break;
                        }
                      });
  return out;
}

void write_text_backfill_fields(const SerializedTextIndexBackfillState& s, serde::SerializeMap& m) {
  write_segment_list(m, s.segments, write_text_segment);
  m.serialize_field("cursor", serde::serialize_with([&](serde::Serializer& out) {
                      if (!s.cursor) {
                        out.serialize_none();
                        return;
                      }
                      auto c = out.serialize_struct("SerializedTextBackfillCursor", 2);
                      c->serialize_field(
                          "table_scan_cursor",
                          Item<std::optional<std::vector<uint8_t>>>(s.cursor->table_scan_cursor));
                      c->serialize_field("last_segment_ts",
                                         Item<std::optional<int64_t>>(s.cursor->last_segment_ts));
                      c->end();
                    }));
  m.serialize_field("staged", Item<std::optional<bool>>(s.staged));
}

void write_vector_backfill_fields(const SerializedVectorIndexBackfillState& s,
                                  serde::SerializeMap& m) {
  write_segment_list(m, s.segments, write_vector_segment);
  m.serialize_field("table_scan_cursor",
                    Item<std::optional<std::vector<uint8_t>>>(s.table_scan_cursor));
  m.serialize_field("last_segment_ts", Item<std::optional<int64_t>>(s.last_segment_ts));
  m.serialize_field("staged", Item<std::optional<bool>>(s.staged));
}

}  // namespace quorva::common::search_index
