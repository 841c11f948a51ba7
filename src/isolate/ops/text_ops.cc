// The encoding work of the script's `TextEncoder`, `atob` and `btoa`: "textEncoder/encode",
// "textEncoder/encodeInto", "atob" and "btoa".
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/encoding/base64_text.h"
#include "base/encoding/labels.h"
#include "isolate/host_errors.h"
#include "isolate/ops/op_table.h"

namespace quorva::isolate::ops {

namespace {

std::string text_arg(const OpCall& call, std::string_view op, int n) {
  v8::Local<v8::Value> value = call.arg(n);
  if (!value->IsString()) throw invalid_argument(op, n, "invalid type: expected a string");
  return from_v8<std::string>(call.context, value);
}

// { key: value } as a plain object.
void set_single(const OpCall& call, std::string_view key, std::string_view value) {
  v8::Local<v8::Object> out = v8::Object::New(call.isolate);
  if (!out->CreateDataProperty(call.context, v8_string(call.isolate, key),
                               v8_string(call.isolate, value))
           .FromMaybe(false)) {
    throw errors::Error("failed to set a property");
  }
  call.set_result(out);
}

// A Uint8Array over a new buffer holding `bytes`.
v8::Local<v8::Uint8Array> uint8_array(v8::Isolate* isolate, std::string_view bytes) {
  std::unique_ptr<v8::BackingStore> store = v8::ArrayBuffer::NewBackingStore(isolate, bytes.size());
  if (!bytes.empty()) std::memcpy(store->Data(), bytes.data(), bytes.size());
  v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate, std::move(store));
  return v8::Uint8Array::New(buffer, 0, bytes.size());
}

// The destination capacity of "textEncoder/encodeInto": a BigInt as a number first; the number
// cut toward zero, NaN and negatives as 0, past the range as the largest value.
uint64_t capacity_arg(const OpCall& call) {
  v8::Local<v8::Value> value = call.arg(2);
  double d;
  if (value->IsNumber()) {
    d = value.As<v8::Number>()->Value();
  } else if (value->IsBigInt()) {
    d = from_v8<double>(call.context, value);
  } else {
    throw invalid_argument("op_text_encoder_encode_into", 2, "invalid type: expected a number");
  }
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

}  // namespace

void op_text_encoder_encode(const OpCall& call) {
  v8::Local<v8::Value> value = call.arg(1);
  if (!value->IsString()) {
    throw invalid_argument("op_text_encoder_encode", 1, "invalid type: expected a string");
  }
  // Straight into the buffer handed to script: one pass to size, one to write.
  v8::Local<v8::String> text = value.As<v8::String>();
  const int length = text->Utf8Length(call.isolate);
  std::unique_ptr<v8::BackingStore> store =
      v8::ArrayBuffer::NewBackingStore(call.isolate, static_cast<size_t>(length));
  if (length > 0) {
    text->WriteUtf8(call.isolate, static_cast<char*>(store->Data()), length, nullptr,
                    v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
  }
  v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(call.isolate, std::move(store));
  call.set_result(v8::Uint8Array::New(buffer, 0, static_cast<size_t>(length)));
}

void op_text_encoder_encode_into(const OpCall& call) {
  const std::string text = text_arg(call, "op_text_encoder_encode_into", 1);
  const uint64_t capacity = capacity_arg(call);
  const encoding::EncodeIntoCount count = encoding::encode_into_count(text, capacity);
  v8::Local<v8::Object> out = v8::Object::New(call.isolate);
  auto set = [&](std::string_view key, v8::Local<v8::Value> v) {
    if (!out->CreateDataProperty(call.context, v8_string(call.isolate, key), v).FromMaybe(false)) {
      throw errors::Error("failed to set a property");
    }
  };
  set("bytes", uint8_array(call.isolate, std::string_view(text).substr(0, count.written)));
  set("read", v8::Number::New(call.isolate, static_cast<double>(count.read)));
  set("written", v8::Number::New(call.isolate, static_cast<double>(count.written)));
  call.set_result(out);
}

void op_text_encoder_normalize_label(const OpCall& call) {
  const std::string label = text_arg(call, "op_text_encoder_normalize_label", 1);
  auto name = encoding::encoding_for_label(label);
  if (!name || *name == "replacement") {
    set_single(call, "error", fmt::format("The encoding label provided ('{}') is invalid.", label));
  } else {
    set_single(call, "label", *name);
  }
}

void op_atob(const OpCall& call) {
  auto result = encoding::atob(text_arg(call, "op_atob", 1));
  if (auto* error = std::get_if<encoding::Base64Error>(&result)) {
    set_single(call, "error", error->message);
  } else {
    set_single(call, "decoded", std::get<std::string>(result));
  }
}

void op_btoa(const OpCall& call) {
  auto result = encoding::btoa(text_arg(call, "op_btoa", 1));
  if (auto* error = std::get_if<encoding::Base64Error>(&result)) {
    set_single(call, "error", error->message);
  } else {
    set_single(call, "encoded", std::get<std::string>(result));
  }
}

}  // namespace quorva::isolate::ops
