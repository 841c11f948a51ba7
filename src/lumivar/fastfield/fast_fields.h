#pragma once
// Fast fields: per-document value columns of a segment in its ".fast" composite file, addressed
// by (field, index). Single-valued 64-bit fields have one column at index 0; multi-valued ones,
// fast text and facets a start-index column at 0 (one entry per document plus the total) and
// the values at 1 (term ordinals for text and facets); fast bytes fields a start index at 0 and
// the raw bytes at 1; IP fields the same with 128-bit columns.
//
// Values are stored in an order-preserving u64 form: u64 as is, i64 and dates (truncated to the
// field's precision) with the sign bit flipped, f64 by the float image, bool 0/1.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumivar/bitpacker/bitpacker.h"
#include "lumivar/directory/composite_file.h"
#include "lumivar/fastfield_codecs/codecs.h"
#include "lumivar/fastfield_codecs/column.h"
#include "lumivar/fastfield_codecs/compact_space.h"
#include "lumivar/indexer/doc_id_mapping.h"
#include "lumivar/postings/postings_writer.h"
#include "lumivar/schema/document.h"
#include "lumivar/schema/schema.h"

namespace quorva::lumivar {

class CompositeFastFieldSerializer {
 public:
  explicit CompositeFastFieldSerializer(WritePtr out) : composite_(std::move(out)) {}

  // A 64-bit column at (field, idx), codecs from the serializer's list (Bitpacked,
  // BlockwiseLinear, Linear) unless given.
  void create_u64_fast_field(Field f, uint64_t idx, const Column<uint64_t>& column,
                             std::span<const FastFieldCodecType> codecs = kAllCodecs);
  void create_u128_fast_field(Field f, uint64_t idx, const U128Generator& values, uint32_t num_vals);
  // The raw sub-file (field, 1) of a bytes field.
  Write& new_bytes_fast_field(Field f) { return composite_.for_field_with_idx(f, 1); }
  void close() { composite_.close(); }

 private:
  CompositeWrite composite_;
};

// The internal u64 of a value for a 64-bit fast field; `SchemaError` "Expected a
// \"u64/i64/f64/bool/date\" in fast field, but got {}" for another kind.
uint64_t fast_value_to_u64(const Value& v, std::optional<DatePrecision> precision);

class IntFastFieldWriter;
class MultiValuedFastFieldWriter;

class FastFieldsWriter {
 public:
  static FastFieldsWriter from_schema(const Schema& schema);
  FastFieldsWriter(FastFieldsWriter&&) noexcept;
  FastFieldsWriter& operator=(FastFieldsWriter&&) noexcept;
  ~FastFieldsWriter();

  void add_document(const Document& doc);
  // The term-id values of a fast text or facet field, or null.
  std::vector<uint64_t>* term_id_values(Field f);
  // The single-valued 64-bit writer of a field, or null; its values in document order.
  const IntFastFieldWriter* single_value_writer(Field f) const;
  void serialize(CompositeFastFieldSerializer& serializer, const TermOrdinals* ordinals, const DocIdMapping* mapping);

 private:
  FastFieldsWriter();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class IntFastFieldWriter {
 public:
  IntFastFieldWriter(Field f, std::optional<DatePrecision> p, uint64_t missing) : field_(f), precision_(p), missing_(missing) {}
  void add_document(const Document& doc);
  // The value of document `doc` in internal form.
  uint64_t get(uint32_t doc) const { return values_.get(doc); }
  uint64_t num_vals() const { return count_; }
  void serialize(CompositeFastFieldSerializer& s, const DocIdMapping* mapping) const;
  Field field() const { return field_; }

 private:
  Field field_;
  std::optional<DatePrecision> precision_;
  uint64_t missing_;
  BlockedBitpacker values_;
  uint64_t count_ = 0;
  uint64_t min_ = ~uint64_t{0};
  uint64_t max_ = 0;
};

// --- Readers

enum class FastType { kI64, kU64, kU128, kF64, kBool, kDate };
std::string_view fast_type_name(FastType t);

template <typename T>
class MultiValuedFastFieldReader {
 public:
  MultiValuedFastFieldReader(std::shared_ptr<const Column<uint64_t>> idx, std::shared_ptr<const Column<T>> vals)
      : idx_(std::move(idx)), vals_(std::move(vals)) {}
  // The values of a document; damaged offsets are an `IoError` of kind invalid data.
  void get_vals(uint32_t doc, std::vector<T>& out) const;
  uint32_t num_vals(uint32_t doc) const;
  uint64_t total_num_vals() const { return vals_->num_vals(); }
  const Column<uint64_t>& start_index() const { return *idx_; }
  const std::shared_ptr<const Column<uint64_t>>& start_index_ptr() const { return idx_; }
  const Column<T>& values() const { return *vals_; }

 private:
  std::pair<uint32_t, uint32_t> range(uint32_t doc) const;
  std::shared_ptr<const Column<uint64_t>> idx_;
  std::shared_ptr<const Column<T>> vals_;
};

class BytesFastFieldReader {
 public:
  static BytesFastFieldReader open(std::shared_ptr<const Column<uint64_t>> idx, const FileSlice& values);
  std::span<const uint8_t> get_bytes(uint32_t doc) const;
  const std::shared_ptr<const Column<uint64_t>>& start_index_ptr() const { return idx_; }

 private:
  std::shared_ptr<const Column<uint64_t>> idx_;
  OwnedBytes values_;
};

class FastFieldReaders {
 public:
  FastFieldReaders(Schema schema, CompositeFile file) : schema_(std::move(schema)), file_(std::make_shared<const CompositeFile>(std::move(file))) {}

  std::shared_ptr<const Column<uint64_t>> u64(std::string_view name) const;
  std::shared_ptr<const Column<double>> f64(std::string_view name) const;
  std::shared_ptr<const Column<unsigned __int128>> u128(std::string_view name) const;
  MultiValuedFastFieldReader<unsigned __int128> u128s(std::string_view name) const;
  BytesFastFieldReader bytes(std::string_view name) const;
  // The u64 columns at (field, 0) and (field, 1).
  MultiValuedFastFieldReader<uint64_t> u64s(std::string_view name) const;

  // Without a type check.
  std::shared_ptr<const Column<uint64_t>> typed_u64_with_idx(std::string_view name, uint64_t idx) const;
  std::shared_ptr<const Column<double>> typed_f64_with_idx(std::string_view name, uint64_t idx) const;
  void check_type(Field f, FastType expected, Cardinality cardinality) const;
  const Schema& schema() const { return schema_; }

 private:
  OwnedBytes sub_file(Field f, std::string_view name, uint64_t idx) const;
  Schema schema_;
  std::shared_ptr<const CompositeFile> file_;
};

}  // namespace quorva::lumivar
