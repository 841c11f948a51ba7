#include "common/search_index/snapshots.h"

#include <fmt/format.h>

#include <array>

#include "base/error/error.h"
#include "value/record.h"
#include "value/value_serde.h"

namespace quorva::common::search_index {

namespace {

using stored::Content;
using stored::FieldSpec;
using value::Item;
namespace serde = value::serde;

constexpr std::string_view kDataTag = "data_type";
constexpr std::string_view kMultiSegment = "MultiSegment";
constexpr std::array<std::string_view, 1> kDataVariants{kMultiSegment};
constexpr std::array<FieldSpec, 1> kMultiSegmentFields{{{"segments"}}};
constexpr std::array<FieldSpec, 3> kTextSnapshotFields{{{"data"}, {"ts"}, {"version"}}};
constexpr std::array<FieldSpec, 2> kVectorSnapshotFields{{{"data"}, {"ts"}}};

bool is_known_tag(const Content& c) {
  if (const auto* s = std::get_if<std::string>(&c.variant())) return *s == kMultiSegment;
  if (const auto* b = std::get_if<std::vector<uint8_t>>(&c.variant())) {
    return std::string_view(reinterpret_cast<const char*>(b->data()), b->size()) == kMultiSegment;
  }
  return false;
}

// Whether the data names the written kind: then it must read as that kind.
bool names_known_kind(const Content& c) {
  if (const auto* map = std::get_if<Content::Map>(&c.variant())) {
    for (const auto& [key, value] : *map) {
      const auto* name = std::get_if<std::string>(&key.variant());
      if (name != nullptr && *name == kDataTag) return is_known_tag(value);
    }
    return false;
  }
  if (const auto* seq = std::get_if<Content::Seq>(&c.variant())) {
    return !seq->empty() && is_known_tag(seq->front());
  }
  return false;
}

template <typename Segment, typename ReadSegment>
SnapshotData<Segment> read_data(const Content& c, std::string_view enum_name,
                                ReadSegment read_segment) {
  if (names_known_kind(c)) {
    stored::Tagged tagged = stored::read_tagged(
        c, fmt::format("internally tagged enum {}", enum_name), kDataTag, kDataVariants);
    std::vector<Segment> segments;
    stored::read_struct(
        tagged.body, fmt::format("struct variant {}::MultiSegment", enum_name), kMultiSegmentFields,
        [&](size_t, const Content& v) { segments = stored::read_list<Segment>(v, read_segment); });
    return SnapshotData<Segment>::multi_segment(std::move(segments));
  }
  if (std::holds_alternative<Content::Map>(c.variant())) {
    try {
      serde::ContentDeserializer d(c);
      return SnapshotData<Segment>::unknown(value::deserialize_object(d));
    } catch (const errors::Error&) {
      // An object beyond the object rules is not data either.
    }
  }
  stored::fail("data did not match any variant of untagged enum WithUnknown");
}

template <typename Segment, typename WriteSegment>
void write_data(const SnapshotData<Segment>& data, serde::Serializer& out,
                WriteSegment write_segment) {
  if (const value::QuorvaObject* object = data.unknown_object()) {
    // Kept exactly as it was read.
    Item<value::QuorvaObject>(*object).serialize(out);
    return;
  }
  const std::vector<Segment>& segments = *data.segments();
  auto m = out.serialize_struct("SnapshotData", 2);
  m->serialize_field(kDataTag, serde::Str(kMultiSegment));
  m->serialize_field("segments", serde::serialize_with([&](serde::Serializer& s) {
                       auto seq = s.serialize_seq(segments.size());
                       for (const Segment& segment : segments) {
                         seq->serialize_element(serde::serialize_with(
                             [&](serde::Serializer& e) { write_segment(segment, e); }));
                       }
                       seq->end();
                     }));
  m->end();
}

template <typename Segment>
std::string data_debug(const SnapshotData<Segment>& d) {
  if (const value::QuorvaObject* object = d.unknown_object()) {
    return "Unknown(" + object->debug_string() + ")";
  }
  std::string out = "MultiSegment([";
  bool first = true;
  for (const Segment& s : *d.segments()) {
    if (!first) out += ", ";
    first = false;
    out += s.debug_string();
  }
  return out + "])";
}

template <typename To, typename From, typename Convert>
SnapshotData<To> convert_data(SnapshotData<From> d, Convert convert) {
  if (d.is_unknown()) return SnapshotData<To>::unknown(std::move(std::get<1>(d.v)));
  std::vector<To> out;
  out.reserve(d.segments()->size());
  for (From& s : std::get<0>(d.v)) out.push_back(convert(std::move(s)));
  return SnapshotData<To>::multi_segment(std::move(out));
}

}  // namespace

std::string_view version_name(TextSnapshotVersion v) {
  switch (v) {
    case TextSnapshotVersion::V0:
      return "V0";
    case TextSnapshotVersion::V1MissingAsUndefined:
      return "V1MissingAsUndefined";
    case TextSnapshotVersion::V2UseStringIds:
      return "V2UseStringIds";
  }
  return "V0";
}

std::string debug_string(const TextIndexSnapshotData& d) { return data_debug(d); }
std::string debug_string(const VectorIndexSnapshotData& d) { return data_debug(d); }

SerializedTextIndexSnapshot SerializedTextIndexSnapshot::from(const TextIndexSnapshot& s) {
  SerializedTextIndexSnapshot out;
  out.data = convert_data<SerializedFragmentedTextSegment>(
      s.data, [](FragmentedTextSegment seg) { return SerializedFragmentedTextSegment::from(seg); });
  out.ts = static_cast<int64_t>(s.ts.nanos());
  out.version = static_cast<int64_t>(s.version);
  return out;
}

TextIndexSnapshot TextIndexSnapshot::try_from(SerializedTextIndexSnapshot s) {
  TextIndexSnapshotData data = convert_data<FragmentedTextSegment>(
      std::move(s.data), [](SerializedFragmentedTextSegment seg) {
        return FragmentedTextSegment::try_from(std::move(seg));
      });
  sync_types::Timestamp ts = sync_types::Timestamp::from_i64(s.ts);
  TextSnapshotVersion version;
  switch (s.version) {
    case 0:
      version = TextSnapshotVersion::V0;
      break;
    case 1:
      version = TextSnapshotVersion::V1MissingAsUndefined;
      break;
    case 2:
      version = TextSnapshotVersion::V2UseStringIds;
      break;
    default:
      throw errors::Error(fmt::format("unrecognized search snapshot version {}", s.version));
  }
  return TextIndexSnapshot{std::move(data), ts, version};
}

std::string TextIndexSnapshot::debug_string() const {
  return fmt::format("TextIndexSnapshot {{ data: {}, ts: {}, version: {} }}", data_debug(data),
                     ts.debug_string(), version_name(version));
}

SerializedVectorIndexSnapshot SerializedVectorIndexSnapshot::from(const VectorIndexSnapshot& s) {
  SerializedVectorIndexSnapshot out;
  out.data = convert_data<SerializedFragmentedVectorSegment>(
      s.data,
      [](FragmentedVectorSegment seg) { return SerializedFragmentedVectorSegment::from(seg); });
  out.ts = static_cast<int64_t>(s.ts.nanos());
  return out;
}

VectorIndexSnapshot VectorIndexSnapshot::try_from(SerializedVectorIndexSnapshot s) {
  sync_types::Timestamp ts = sync_types::Timestamp::from_i64(s.ts);
  VectorIndexSnapshotData data = convert_data<FragmentedVectorSegment>(
      std::move(s.data), [](SerializedFragmentedVectorSegment seg) {
        return FragmentedVectorSegment::try_from(std::move(seg));
      });
  return VectorIndexSnapshot{std::move(data), ts};
}

std::string VectorIndexSnapshot::debug_string() const {
  return fmt::format("VectorIndexSnapshot {{ data: {}, ts: {} }}", data_debug(data),
                     ts.debug_string());
}

SerializedTextIndexSnapshot read_text_snapshot(const Content& c) {
  SerializedTextIndexSnapshot out;
  stored::read_struct(c, "struct SerializedTextIndexSnapshot", kTextSnapshotFields,
                      [&](size_t i, const Content& v) {
                        switch (i) {
                          case 0:
                            out.data = read_data<SerializedFragmentedTextSegment>(
                                v, "SerializedTextIndexSnapshotData", read_text_segment);
                            break;
                          case 1:
                            out.ts = stored::read_i64(v);
                            break;
                          default:
                            out.version = stored::read_i64(v);
                            break;
                        }
                      });
  return out;
}

SerializedVectorIndexSnapshot read_vector_snapshot(const Content& c) {
  SerializedVectorIndexSnapshot out;
  stored::read_struct(c, "struct SerializedVectorIndexSnapshot", kVectorSnapshotFields,
                      [&](size_t i, const Content& v) {
                        if (i == 0) {
                          out.data = read_data<SerializedFragmentedVectorSegment>(
                              v, "SerializedVectorIndexSnapshotData", read_vector_segment);
                        } else {
                          out.ts = stored::read_i64(v);
                        }
                      });
  return out;
}

void write_text_snapshot_fields(const SerializedTextIndexSnapshot& s, serde::SerializeMap& m) {
  m.serialize_field("data", serde::serialize_with([&](serde::Serializer& out) {
                      write_data(s.data, out, write_text_segment);
                    }));
  m.serialize_field("ts", Item<int64_t>(s.ts));
  m.serialize_field("version", Item<int64_t>(s.version));
}

void write_vector_snapshot_fields(const SerializedVectorIndexSnapshot& s, serde::SerializeMap& m) {
  m.serialize_field("data", serde::serialize_with([&](serde::Serializer& out) {
                      write_data(s.data, out, write_vector_segment);
                    }));
  m.serialize_field("ts", Item<int64_t>(s.ts));
}

void write_text_snapshot(const SerializedTextIndexSnapshot& s, serde::Serializer& out) {
  auto m = out.serialize_struct("SerializedTextIndexSnapshot", 3);
  write_text_snapshot_fields(s, *m);
  m->end();
}

void write_vector_snapshot(const SerializedVectorIndexSnapshot& s, serde::Serializer& out) {
  auto m = out.serialize_struct("SerializedVectorIndexSnapshot", 2);
  write_vector_snapshot_fields(s, *m);
  m->end();
}

}  // namespace quorva::common::search_index
