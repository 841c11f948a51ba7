#pragma once
// Constructors of object and record shapes, with the checks of the invariants they keep.
// A failed check is a programming error (no document data reaches one): the process stops with
// the check's message. Readers of outside input check first and return errors instead.
#include <fmt/format.h>

#include "shape_inference/pretty.h"
#include "shape_inference/shape.h"
#include "shape_inference/subtype.h"

namespace quorva::shape_inference {

// `ObjectShape::new`: at most MAX_OBJECT_FIELDS fields, and (counted) none with an empty shape.
template <class C, class N>
ShapeEnum<C, N> make_object(ObjectShape<C, N> object) {
  QUORVA_CHECK(object.fields.size() <= C::MAX_OBJECT_FIELDS,
               "assertion failed: fields.len() <= C::MAX_OBJECT_FIELDS");
  if constexpr (kCounted<N>) {
    for (const auto& [name, f] : object.fields) {
      QUORVA_CHECK(!f.value_shape.is_empty(),
                   "assertion failed: fields.values().all(|f| !f.value_shape.is_empty())");
    }
  }
  return ShapeEnum<C, N>::object_unchecked(std::move(object));
}

// `RecordShape::new`: the key shape is a subtype of FieldName and (counted) both counts match.
template <class C, class N>
ShapeEnum<C, N> make_record(RecordShape<C, N> record) {
  if (!is_subtype(record.field.variant(), ShapeEnum<C, N>::of(ShapeKind::FieldName))) {
    QUORVA_PANIC(fmt::format("{} not a subtype of field_name", to_text(record.field)));
  }
  if constexpr (kCounted<N>) {
    if (record.field.num_values() != record.value.num_values()) {
      QUORVA_PANIC(fmt::format("{}:{} vs. {}:{}", to_text(record.field),
                               record.field.num_values(), to_text(record.value),
                               record.value.num_values()));
    }
  }
  return ShapeEnum<C, N>::record_unchecked(std::move(record));
}

// `ObjectShape::shape_of`: an Object for at most 64 identifier-named fields, else a Record.
CountedEnum object_shape_of(const value::QuorvaObject& object);

}  // namespace quorva::shape_inference
