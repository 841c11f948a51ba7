#pragma once
// External V8 strings over shared immutable buffers: the string holds a reference to its buffer
// until V8 frees it. Empty when V8 refuses (the reference is dropped again then).
#include <v8.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace quorva::isolate {

v8::MaybeLocal<v8::String> new_external_one_byte(
    v8::Isolate* isolate, std::shared_ptr<const std::vector<uint8_t>> latin1);
v8::MaybeLocal<v8::String> new_external_two_byte(
    v8::Isolate* isolate, std::shared_ptr<const std::vector<uint16_t>> utf16);

}  // namespace quorva::isolate
