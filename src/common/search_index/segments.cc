#include "common/search_index/segments.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "base/error/error.h"
#include "base/text/quote.h"
#include "value/record.h"

namespace quorva::common::search_index {

namespace {

using stored::Content;
using stored::FieldSpec;
using types::ObjectKey;
using value::Item;

uint32_t narrow_u32(int64_t n) {
  if (n < 0 || n > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    throw errors::Error("out of range integral type conversion attempted");
  }
  return static_cast<uint32_t>(n);
}

constexpr std::array<FieldSpec, 8> kTextSegmentFields{{
    {"segment_key"},
    {"id_tracker_key"},
    {"deleted_terms_table_key"},
    {"alive_bitset_key"},
    {"num_indexed_documents"},
    {"num_deleted_documents"},
    {"size_bytes_total"},
    {"id"},
}};

constexpr std::array<FieldSpec, 6> kVectorSegmentFields{{
    {"segment_key"},
    {"id_tracker_key"},
    {"deleted_bitset_key"},
    {"num_vectors"},
    {"num_deleted"},
    {"id"},
}};

}  // namespace

SerializedFragmentedTextSegment SerializedFragmentedTextSegment::from(
    const FragmentedTextSegment& s) {
  return {s.segment_key.as_str(),
          s.id_tracker_key.as_str(),
          s.deleted_terms_table_key.as_str(),
          s.alive_bitset_key.as_str(),
          s.num_indexed_documents,
          s.num_deleted_documents,
          s.size_bytes_total,
          s.id};
}

FragmentedTextSegment FragmentedTextSegment::try_from(SerializedFragmentedTextSegment s) {
  ObjectKey segment = ObjectKey::try_from(std::move(s.segment_key));
  ObjectKey id_tracker = ObjectKey::try_from(std::move(s.id_tracker_key));
  ObjectKey deleted_terms = ObjectKey::try_from(std::move(s.deleted_terms_table_key));
  ObjectKey alive = ObjectKey::try_from(std::move(s.alive_bitset_key));
  return FragmentedTextSegment{
      std::move(segment),      std::move(id_tracker),   std::move(deleted_terms), std::move(alive),
      s.num_indexed_documents, s.num_deleted_documents, s.size_bytes_total,       std::move(s.id)};
}

std::string FragmentedTextSegment::debug_string() const {
  return fmt::format(
      "FragmentedTextSegment {{ segment_key: {}, id_tracker_key: {}, deleted_terms_table_key: {}, "
      "alive_bitset_key: {}, num_indexed_documents: {}, num_deleted_documents: {}, "
      "size_bytes_total: {}, id: {} }}",
      text::debug_quote(segment_key.as_str()), text::debug_quote(id_tracker_key.as_str()),
      text::debug_quote(deleted_terms_table_key.as_str()),
      text::debug_quote(alive_bitset_key.as_str()), num_indexed_documents, num_deleted_documents,
      size_bytes_total, text::debug_quote(id));
}

SerializedFragmentedVectorSegment SerializedFragmentedVectorSegment::from(
    const FragmentedVectorSegment& s) {
  return {s.segment_key.as_str(),
          s.id_tracker_key.as_str(),
          s.deleted_bitset_key.as_str(),
          s.num_vectors,
          s.num_deleted,
          s.id};
}

FragmentedVectorSegment FragmentedVectorSegment::try_from(SerializedFragmentedVectorSegment s) {
  ObjectKey segment = ObjectKey::try_from(std::move(s.segment_key));
  ObjectKey id_tracker = ObjectKey::try_from(std::move(s.id_tracker_key));
  ObjectKey deleted = ObjectKey::try_from(std::move(s.deleted_bitset_key));
  uint32_t num_vectors = narrow_u32(s.num_vectors);
  uint32_t num_deleted = narrow_u32(s.num_deleted);
  return FragmentedVectorSegment{std::move(segment), std::move(id_tracker), std::move(deleted),
                                 num_vectors,        num_deleted,           std::move(s.id)};
}

uint64_t FragmentedVectorSegment::non_deleted_vectors() const noexcept {
  return num_deleted > num_vectors ? 0 : static_cast<uint64_t>(num_vectors - num_deleted);
}

VectorStatistics FragmentedVectorSegment::statistics() const noexcept {
  return {num_vectors, non_deleted_vectors()};
}

uint64_t FragmentedVectorSegment::total_size_bytes(uint32_t dimensions) const {
  // Both factors are below 2^32, so the product fits; four bytes per component must fit too.
  uint64_t components = static_cast<uint64_t>(num_vectors) * dimensions;
  if (components >= (uint64_t{1} << 62)) throw errors::Error("Overflowed size calculation!");
  return components * 4;
}

FragmentedVectorSegmentPaths FragmentedVectorSegment::to_paths_proto() const {
  return {segment_key.as_str(), id_tracker_key.as_str(), deleted_bitset_key.as_str()};
}

std::string FragmentedVectorSegment::debug_string() const {
  return fmt::format(
      "FragmentedVectorSegment {{ segment_key: {}, id_tracker_key: {}, deleted_bitset_key: {}, "
      "num_vectors: {}, num_deleted: {}, id: {} }}",
      text::debug_quote(segment_key.as_str()), text::debug_quote(id_tracker_key.as_str()),
      text::debug_quote(deleted_bitset_key.as_str()), num_vectors, num_deleted,
      text::debug_quote(id));
}

SerializedFragmentedTextSegment read_text_segment(const Content& c) {
  SerializedFragmentedTextSegment out;
  stored::read_struct(c, "struct SerializedFragmentedTextSegment", kTextSegmentFields,
                      [&](size_t i, const Content& v) {
                        switch (i) {
                          case 0:
                            out.segment_key = stored::read_string(v);
                            break;
                          case 1:
                            out.id_tracker_key = stored::read_string(v);
                            break;
                          case 2:
                            out.deleted_terms_table_key = stored::read_string(v);
                            break;
                          case 3:
                            out.alive_bitset_key = stored::read_string(v);
                            break;
                          case 4:
                            out.num_indexed_documents = stored::read_u64(v);
                            break;
                          case 5:
                            out.num_deleted_documents = stored::read_u64(v);
                            break;
                          case 6:
                            out.size_bytes_total = stored::read_u64(v);
                            break;
                          default:
                            out.id = stored::read_string(v);
                            break;
                        }
                      });
  return out;
}

SerializedFragmentedVectorSegment read_vector_segment(const Content& c) {
  SerializedFragmentedVectorSegment out;
  stored::read_struct(c, "struct SerializedFragmentedVectorSegment", kVectorSegmentFields,
                      [&](size_t i, const Content& v) {
                        switch (i) {
                          case 0:
                            out.segment_key = stored::read_string(v);
                            break;
                          case 1:
                            out.id_tracker_key = stored::read_string(v);
                            break;
                          case 2:
                            out.deleted_bitset_key = stored::read_string(v);
                            break;
                          case 3:
                            out.num_vectors = stored::read_i64(v);
                            break;
                          case 4:
                            out.num_deleted = stored::read_i64(v);
                            break;
                          default:
                            out.id = stored::read_string(v);
                            break;
                        }
                      });
  return out;
}

void write_text_segment(const SerializedFragmentedTextSegment& s, value::serde::Serializer& out) {
  auto m = out.serialize_struct("SerializedFragmentedTextSegment", 8);
  m->serialize_field("segment_key", Item<std::string>(s.segment_key));
  m->serialize_field("id_tracker_key", Item<std::string>(s.id_tracker_key));
  m->serialize_field("deleted_terms_table_key", Item<std::string>(s.deleted_terms_table_key));
  m->serialize_field("alive_bitset_key", Item<std::string>(s.alive_bitset_key));
  m->serialize_field("num_indexed_documents", Item<uint64_t>(s.num_indexed_documents));
  m->serialize_field("num_deleted_documents", Item<uint64_t>(s.num_deleted_documents));
  m->serialize_field("size_bytes_total", Item<uint64_t>(s.size_bytes_total));
  m->serialize_field("id", Item<std::string>(s.id));
  m->end();
}

void write_vector_segment(const SerializedFragmentedVectorSegment& s,
                          value::serde::Serializer& out) {
  auto m = out.serialize_struct("SerializedFragmentedVectorSegment", 6);
  m->serialize_field("segment_key", Item<std::string>(s.segment_key));
  m->serialize_field("id_tracker_key", Item<std::string>(s.id_tracker_key));
  m->serialize_field("deleted_bitset_key", Item<std::string>(s.deleted_bitset_key));
  m->serialize_field("num_vectors", Item<int64_t>(s.num_vectors));
  m->serialize_field("num_deleted", Item<int64_t>(s.num_deleted));
  m->serialize_field("id", Item<std::string>(s.id));
  m->end();
}

}  // namespace quorva::common::search_index
