#pragma once
// Small utilities over V8 strings used throughout the runtime.
#include <v8.h>

#include <string>
#include <string_view>

namespace quorva::isolate::helpers {

// An owned UTF-8 copy of a V8 string, sized exactly. Unpaired surrogates are not replaced, so a
// string holding one fails with the UTF-8 error ("invalid UTF-8 sequence at byte {}"); a copy
// whose length differs from the length V8 announced fails with "Condition failed:
// `n == num_written`". Both are internal errors.
std::string to_owned_string(v8::Isolate* isolate, v8::Local<v8::String> s);

}  // namespace quorva::isolate::helpers

namespace quorva::isolate {

// A string constant known when the server is built, handed to V8 as an external one-byte string
// read in place. The constant must be Latin-1 and outlive every isolate (a literal).
class StaticString {
 public:
  // Fails with "Failed to create static string for \"{}\"" when V8 refuses it.
  static v8::Local<v8::String> create(v8::Isolate* isolate, std::string_view constant);
};

}  // namespace quorva::isolate
