#include "isolate/ops/subtle_crypto/convert.h"

#include <fmt/format.h>
#include <openssl/err.h>

#include <cmath>
#include <limits>

#include "errors/error_metadata.h"
#include "isolate/host_errors.h"

namespace quorva::isolate::subtle_crypto {

void script_threw() { throw errors::Error(ScriptThrew()); }

void conversion_error(std::string message) {
  throw errors::Error(errors::ErrorMetadata::bad_request("InvalidArgument", std::move(message)));
}

void invalid_type(v8::Isolate* isolate, v8::Local<v8::Value> found, std::string_view expected) {
  conversion_error(fmt::format("invalid type: {}, expected {}", unexpected(isolate, found), expected));
}

void dom_error(std::string_view name, std::string message) {
  throw errors::Error(JsException::dom_exception(std::move(message), std::string(name)));
}

void type_error(std::string message) {
  throw errors::Error(JsException::type_error(std::move(message)));
}

void internal_error(std::string message, bool openssl) {
  if (openssl) {
    std::string queue;
    while (unsigned long code = ERR_get_error()) {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      if (!queue.empty()) queue += "; ";
      queue += buf;
    }
    if (!queue.empty()) message += " (" + queue + ")";
  }
  throw errors::Error(std::move(message));
}

std::string utf8(v8::Isolate* isolate, v8::Local<v8::String> s) {
  std::string out(static_cast<size_t>(s->Utf8Length(isolate)), '\0');
  if (out.empty()) return out;
  const int written =
      s->WriteUtf8(isolate, out.data(), static_cast<int>(out.size()), nullptr,
                   v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
  out.resize(static_cast<size_t>(written));
  return out;
}

v8::Local<v8::String> str(v8::Isolate* isolate, std::string_view text) {
  return v8_string(isolate, text);
}

std::string unexpected(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  if (value->IsNullOrUndefined()) return "unit value";
  if (value->IsBoolean()) return fmt::format("boolean `{}`", value->IsTrue() ? "true" : "false");
  if (value->IsInt32()) return fmt::format("integer `{}`", value.As<v8::Int32>()->Value());
  if (value->IsNumber()) {
    const double d = value.As<v8::Number>()->Value();
    if (std::isnan(d)) return "floating point `NaN`";
    if (std::isinf(d)) return d > 0 ? "floating point `inf`" : "floating point `-inf`";
    std::string text = fmt::format("{}", d);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return fmt::format("floating point `{}`", text);
  }
  if (value->IsBigInt()) {
    v8::Local<v8::String> s;
    if (value->ToString(isolate->GetCurrentContext()).ToLocal(&s)) {
      return fmt::format("integer `{}`", utf8(isolate, s));
    }
    return "integer";
  }
  if (value->IsString()) return fmt::format("string \"{}\"", utf8(isolate, value.As<v8::String>()));
  if (value->IsSymbol()) return "symbol";
  if (value->IsArrayBuffer() || value->IsArrayBufferView() || value->IsSharedArrayBuffer()) {
    return "byte array";
  }
  if (value->IsArray()) return "sequence";
  if (value->IsFunction()) return "function";
  return "map";
}

std::optional<v8::Local<v8::Value>> member(v8::Local<v8::Context> context,
                                           v8::Local<v8::Object> object, std::string_view name) {
  v8::Local<v8::Value> out;
  if (!object->Get(context, str(context->GetIsolate(), name)).ToLocal(&out)) script_threw();
  if (out->IsUndefined()) return std::nullopt;
  return out;
}

v8::Local<v8::Object> dictionary(v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                                 std::string_view name) {
  if (!value->IsObject()) invalid_type(context->GetIsolate(), value, fmt::format("struct {}", name));
  return value.As<v8::Object>();
}

void missing_field(std::string_view name) {
  conversion_error(fmt::format("missing field `{}`", name));
}

uint64_t read_uint(v8::Local<v8::Context> context, v8::Local<v8::Value> value, int bits) {
  const uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max()
                                  : (uint64_t{1} << bits) - 1;
  if (value->IsNumber()) {
    const double d = value.As<v8::Number>()->Value();
    if (!(d > 0)) return 0;
    if (d >= static_cast<double>(max)) return max;
    return static_cast<uint64_t>(d);
  }
  if (value->IsBigInt()) return value.As<v8::BigInt>()->Uint64Value() & max;
  invalid_type(context->GetIsolate(), value, "an integer");
}

bool is_buffer_source(v8::Local<v8::Value> value) {
  return value->IsArrayBuffer() || value->IsArrayBufferView();
}

ByteString read_bytes(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  v8::Isolate* isolate = context->GetIsolate();
  if (value->IsArrayBuffer()) {
    auto buffer = value.As<v8::ArrayBuffer>();
    std::shared_ptr<v8::BackingStore> store = buffer->GetBackingStore();
    const auto* data = static_cast<const uint8_t*>(store->Data());
    return data == nullptr ? ByteString() : ByteString(data, data + buffer->ByteLength());
  }
  if (value->IsArrayBufferView()) {
    auto view = value.As<v8::ArrayBufferView>();
    v8::Local<v8::ArrayBuffer> buffer = view->Buffer();
    if (buffer.IsEmpty()) internal_error("a view without its buffer");
    std::shared_ptr<v8::BackingStore> store = buffer->GetBackingStore();
    // This engine has no resizable buffers; shared ones are refused.
    if (store->IsShared()) invalid_type(isolate, value, "a buffer");
    ByteString out(view->ByteLength());
    if (!out.empty()) view->CopyContents(out.data(), out.size());
    return out;
  }
  invalid_type(isolate, value, "a buffer");
}

void unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string expected;
  if (names.empty()) {
    conversion_error(fmt::format("unknown variant `{}`, there are no variants", found));
  } else if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  conversion_error(fmt::format("unknown variant `{}`, expected {}", found, expected));
}

size_t read_enum(v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                 std::span<const std::string_view> names) {
  v8::Isolate* isolate = context->GetIsolate();
  std::string name;
  if (value->IsString()) {
    name = utf8(isolate, value.As<v8::String>());
  } else if (value->IsStringObject()) {
    name = utf8(isolate, value.As<v8::StringObject>()->ValueOf());
  } else if (value->IsObject() && !value->IsArray() && !is_buffer_source(value) &&
             !value->IsFunction()) {
    v8::Local<v8::Array> keys;
    if (!value.As<v8::Object>()
             ->GetOwnPropertyNames(context, v8::ONLY_ENUMERABLE,
                                   v8::KeyConversionMode::kKeepNumbers)
             .ToLocal(&keys)) {
      script_threw();
    }
    if (keys->Length() != 1) {
      conversion_error(fmt::format("invalid length {}, expected 1", keys->Length()));
    }
    v8::Local<v8::Value> key;
    if (!keys->Get(context, 0).ToLocal(&key)) script_threw();
    if (!key->IsString()) invalid_type(isolate, key, "a string");
    name = utf8(isolate, key.As<v8::String>());
  } else {
    invalid_type(isolate, value, "an enumeration");
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  unknown_variant(name, names);
}

}  // namespace quorva::isolate::subtle_crypto
