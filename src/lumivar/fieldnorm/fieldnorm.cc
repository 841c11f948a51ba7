#include "lumivar/fieldnorm/fieldnorm.h"

#include "lumivar/error/lumivar_error.h"

namespace quorva::lumivar {

const std::array<uint32_t, 256>& field_norms_table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i <= 40; ++i) t[i] = i;
    for (uint32_t id = 41; id < 256; ++id) {
      const uint32_t k = (id - 41) / 8;
      t[id] = t[id - 1] + (uint32_t{1} << (k + 1));
    }
    return t;
  }();
  return table;
}

uint8_t encode_norm(uint32_t n) {
  const auto& t = field_norms_table();
  // Binary search for the insertion point: the first id whose length exceeds n.
  uint32_t lo = 0, hi = 256;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (t[mid] <= n) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return static_cast<uint8_t>(lo - 1);
}

FieldNormReader FieldNormReader::constant(uint32_t num_docs, uint32_t field_length) {
  FieldNormReader r;
  r.constant_ = encode_norm(field_length);
  r.num_docs_ = num_docs;
  return r;
}

FieldNormReaders FieldNormReaders::open(const FileSlice& file) {
  FieldNormReaders r;
  r.data_ = std::make_shared<const CompositeFile>(lumivar_op([&] { return CompositeFile::open(file); }));
  return r;
}

std::optional<FieldNormReader> FieldNormReaders::get_field(Field f) const {
  if (!data_) return std::nullopt;
  auto slice = data_->open_read(f);
  if (!slice) return std::nullopt;
  return FieldNormReader(lumivar_op([&] { return slice->read_bytes(); }));
}

void FieldNormsSerializer::serialize_field(Field f, std::span<const uint8_t> ids) {
  Write& w = composite_.for_field(f);
  w.write_all(ids);
  w.flush();
}

FieldNormsWriter FieldNormsWriter::for_schema(const Schema& schema) {
  FieldNormsWriter w;
  w.buffers_.resize(schema.num_fields());
  for (size_t i = 0; i < schema.num_fields(); ++i) {
    if (schema.fields()[i].has_fieldnorms()) {
      w.buffers_[i].emplace();
      w.buffers_[i]->reserve(1000);
    }
  }
  return w;
}

void FieldNormsWriter::record(uint32_t doc, Field f, uint32_t length) {
  if (f.id >= buffers_.size() || !buffers_[f.id]) return;
  std::vector<uint8_t>& b = *buffers_[f.id];
  if (b.size() > doc) throw_invalid_argument("Cannot register a given fieldnorm twice");
  b.resize(doc, 0);
  b.push_back(encode_norm(length));
}

void FieldNormsWriter::fill_up_to_max_doc(uint32_t max_doc) {
  for (auto& b : buffers_) {
    if (b) b->resize(max_doc, 0);
  }
}

void FieldNormsWriter::serialize(FieldNormsSerializer serializer, const std::vector<uint32_t>* new_to_old) const {
  for (size_t i = 0; i < buffers_.size(); ++i) {
    if (!buffers_[i]) continue;
    const std::vector<uint8_t>& b = *buffers_[i];
    if (!new_to_old) {
      serializer.serialize_field(Field{static_cast<uint32_t>(i)}, b);
      continue;
    }
    std::vector<uint8_t> remapped(new_to_old->size());
    for (size_t d = 0; d < new_to_old->size(); ++d) remapped[d] = b[(*new_to_old)[d]];
    serializer.serialize_field(Field{static_cast<uint32_t>(i)}, remapped);
  }
  serializer.close();
}

}  // namespace quorva::lumivar
