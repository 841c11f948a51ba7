#include "common/document/packed_document.h"

#include "base/error/error.h"
#include "base/error/panic.h"

namespace quorva::common::document {

PackedDocument PackedDocument::pack(const ResolvedDocument& document) {
  // An object's size is bounded by the system size limit (32 MiB), well inside 32 bits.
  return PackedDocument(packed_value::PackedValue::pack_object(document.value()),
                        static_cast<uint32_t>(document.size()), document.id());
}

ResolvedDocument PackedDocument::unpack() const {
  value::QuorvaValue v;
  try {
    v = value_.to_value();
  } catch (const errors::Error&) {
    QUORVA_PANIC("Couldn't unpack packed value");
  }
  try {
    return ResolvedDocument::from_packed(v, id_);
  } catch (const errors::Error&) {
    QUORVA_PANIC("Packed value wasn't a valid document");
  }
}

PackedDocument PackedDocument::shrink() && {
  return PackedDocument(std::move(value_).shrink(), size_, id_);
}

CreationTime PackedDocument::creation_time() const {
  try {
    std::optional<packed_value::OpenedValue> v = value_.open().object().get(kCreationTimeField);
    if (v && v->kind() == value::Kind::Float64) return CreationTime::try_from(v->float64());
  } catch (const errors::Error&) {
  }
  QUORVA_PANIC("PackedDocument without a valid _creationTime field");
}

void PackedDocument::index_key(std::span<const value::FieldPath> fields,
                               value::SortKeyBuffer& out) const {
  out.clear();
  index::write_index_key_bytes(value_.view(), fields, developer_id(), out);
}

value::SortKeyBuffer PackedDocument::index_key_owned(
    std::span<const value::FieldPath> fields) const {
  value::SortKeyBuffer out;
  index_key(fields, out);
  return out;
}

}  // namespace quorva::common::document
