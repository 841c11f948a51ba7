#pragma once
// Decoding the variant of a tagged component record from its collected fields, and the tag search
// over collected content for the records nested inside a variant (the argument validators of a
// child-component definition type, and every export node below the root of an export tree).
//
// A variant decoder takes a map (the record was an object; the tag already taken out) or a
// sequence (the record was an array; the tag already taken off):
//   - map: keys matched exactly; an unknown key is skipped with its value; a key seen before
//     fails with "duplicate field `{}`"; afterwards the first required field not seen, in
//     declaration order, fails with "missing field `{}`";
//   - sequence: the fields by position; too few fail with "invalid length {n}, expected struct
//     variant {Record}::{Variant} with {k} element(s)"; too many, once all were read, with
//     "invalid length {n}, expected {k} element(s) in sequence".
// Text fields take text, or a byte string holding valid UTF-8 ("invalid value: byte array,
// expected a string" otherwise); every other kind fails with "invalid type: {}, expected a string".
// The nested tag may be text or a byte string; from JSON also the variant's position.
//
// Every failure is a custom value-reading error (value::de::Error) with one of those texts.
#include <string>

#include "common/bootstrap_model/components/collected.h"
#include "common/bootstrap_model/components/definition/serialized_records.h"

namespace quorva::common::components {

// The tag search over collected content, then the variant decoder: a map (tag under "type", the
// other entries collected in order) or a sequence (tag first); anything else fails with
// "invalid type: {}, expected internally tagged enum {Record}".
SerializedComponentArgumentValidator read_nested_argument_validator(Collected& c, Carrier carrier);
SerializedComponentExport read_nested_export(Collected& c, Carrier carrier);

// The text rule of collected content.
std::string take_collected_text(Collected& c, Carrier carrier);

// "1 element in sequence" / "{n} elements in sequence".
std::string elements_in_sequence(size_t n);

}  // namespace quorva::common::components
