#pragma once
// Field norms: per document and field, the field's length in tokens as a one-byte id, a
// logarithmic approximation exact up to 40 tokens (ids 0..40), then groups of 8 ids with a
// doubling step (2, 4, 8, ...), up to 2,013,265,944 for id 255.
//
// The ".fieldnorm" file is a composite file with one sub-file per field that keeps norms: one
// byte per document, byte d the id of document d.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "lumivar/common/file_slice.h"
#include "lumivar/directory/composite_file.h"
#include "lumivar/schema/schema.h"

namespace quorva::lumivar {

const std::array<uint32_t, 256>& field_norms_table();
// The largest id whose length is at most n.
uint8_t encode_norm(uint32_t n);
inline uint32_t decode_norm(uint8_t id) { return field_norms_table()[id]; }

// The ids of one field of one segment, or a constant id for every document.
class FieldNormReader {
 public:
  explicit FieldNormReader(OwnedBytes data) : data_(std::move(data)), num_docs_(static_cast<uint32_t>(data_.len())) {}
  // Every document has the id of `field_length`.
  static FieldNormReader constant(uint32_t num_docs, uint32_t field_length);

  uint8_t norm_id(uint32_t doc) const { return constant_ ? *constant_ : (doc < data_.len() ? data_[doc] : 0); }
  uint32_t norm(uint32_t doc) const { return decode_norm(norm_id(doc)); }
  uint32_t num_docs() const { return num_docs_; }

 private:
  FieldNormReader() = default;
  OwnedBytes data_;
  std::optional<uint8_t> constant_;
  uint32_t num_docs_ = 0;
};

class FieldNormReaders {
 public:
  FieldNormReaders() = default;
  // `IoError` when the composite file cannot be read.
  static FieldNormReaders open(const FileSlice& file);
  // None when the field has no sub-file (it keeps no norms).
  std::optional<FieldNormReader> get_field(Field f) const;

 private:
  std::shared_ptr<const CompositeFile> data_;
};

class FieldNormsSerializer {
 public:
  explicit FieldNormsSerializer(WritePtr w) : composite_(std::move(w)) {}
  void serialize_field(Field f, std::span<const uint8_t> ids);
  void close() { composite_.close(); }

 private:
  CompositeWrite composite_;
};

class FieldNormsWriter {
 public:
  // A buffer for every field that keeps norms.
  static FieldNormsWriter for_schema(const Schema& schema);
  // Records the field's length for a document; documents skipped before get id 0. A document
  // recorded twice for one field is refused ("Cannot register a given fieldnorm twice").
  void record(uint32_t doc, Field f, uint32_t length);
  // Every buffer to exactly `max_doc` bytes, new ones id 0.
  void fill_up_to_max_doc(uint32_t max_doc);
  // Writes each field's bytes, through `new_to_old` when given (new byte i = old byte
  // new_to_old[i]), then closes the serializer.
  void serialize(FieldNormsSerializer serializer, const std::vector<uint32_t>* new_to_old) const;

  const std::optional<std::vector<uint8_t>>& buffer(Field f) const { return buffers_[f.id]; }

 private:
  std::vector<std::optional<std::vector<uint8_t>>> buffers_;
};

}  // namespace quorva::lumivar
