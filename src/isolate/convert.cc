#include "isolate/convert.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/error/error.h"
#include "errors/error_metadata.h"

namespace quorva::isolate {
namespace {

// The largest integer below which every integer is a double exactly: 2^53.
constexpr uint64_t kMaxSafe = (uint64_t{1} << 53) - 1;

[[noreturn]] void fail_invalid(std::string message) {
  throw errors::Error(errors::ErrorMetadata::bad_request("InvalidArgument", std::move(message)));
}

std::string type_name(v8::Isolate* isolate, v8::Local<v8::Value> v) {
  if (v->IsNull()) return "null";
  if (v->IsUndefined()) return "undefined";
  if (v->IsArray()) return "array";
  v8::String::Utf8Value type(isolate, v->TypeOf(isolate));
  return std::string(*type, static_cast<size_t>(type.length()));
}

v8::Local<v8::String> new_string(v8::Isolate* isolate, std::string_view text) {
  v8::Local<v8::String> s;
  if (text.size() > static_cast<size_t>(v8::String::kMaxLength) ||
      !v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                               static_cast<int>(text.size()))
           .ToLocal(&s)) {
    throw errors::Error("failed to create string");
  }
  return s;
}

std::string utf8_of(v8::Isolate* isolate, v8::Local<v8::String> s) {
  // Unpaired surrogates become U+FFFD, which has the same UTF-8 length as a lone surrogate.
  std::string out(static_cast<size_t>(s->Utf8Length(isolate)), '\0');
  if (out.empty()) return out;
  const int written =
      s->WriteUtf8(isolate, out.data(), static_cast<int>(out.size()), nullptr,
                   v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
  out.resize(static_cast<size_t>(written));
  return out;
}

v8::Local<v8::Value> json_to_v8(v8::Local<v8::Context> c, const json::Value& v);

v8::Local<v8::Value> array_to_v8(v8::Local<v8::Context> c, const json::Array& a) {
  v8::Isolate* isolate = c->GetIsolate();
  v8::Local<v8::Array> out = v8::Array::New(isolate, static_cast<int>(a.size()));
  for (size_t i = 0; i < a.size(); ++i) {
    if (!out->CreateDataProperty(c, static_cast<uint32_t>(i), json_to_v8(c, a[i]))
             .FromMaybe(false)) {
      throw errors::Error("failed to set an array element");
    }
  }
  return out;
}

v8::Local<v8::Value> object_to_v8(v8::Local<v8::Context> c, const json::Object& o) {
  v8::Isolate* isolate = c->GetIsolate();
  v8::Local<v8::Object> out = v8::Object::New(isolate);
  for (const json::Member& m : o) {
    if (!out->CreateDataProperty(c, new_string(isolate, m.key), json_to_v8(c, m.value))
             .FromMaybe(false)) {
      throw errors::Error("failed to set an object property");
    }
  }
  return out;
}

v8::Local<v8::Value> json_to_v8(v8::Local<v8::Context> c, const json::Value& v) {
  v8::Isolate* isolate = c->GetIsolate();
  switch (v.kind()) {
    case json::Kind::kNull:
      return v8::Null(isolate);
    case json::Kind::kBool:
      return v8::Boolean::New(isolate, v.as_bool());
    case json::Kind::kNumber:
      return ToV8<json::Number>::to_v8(c, v.as_number());
    case json::Kind::kString:
      return new_string(isolate, v.as_string());
    case json::Kind::kArray:
      return array_to_v8(c, v.as_array());
    case json::Kind::kObject:
      return object_to_v8(c, v.as_object());
  }
  return v8::Null(isolate);
}

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

void fail_conversion(v8::Isolate* isolate, std::string_view expected,
                     v8::Local<v8::Value> received) {
  fail_invalid(fmt::format("expected {}, got {}", expected, type_name(isolate, received)));
}

v8::Local<v8::Value> ToV8<bool>::to_v8(v8::Local<v8::Context> c, bool v) {
  return v8::Boolean::New(c->GetIsolate(), v);
}
v8::Local<v8::Value> ToV8<std::nullopt_t>::to_v8(v8::Local<v8::Context> c, std::nullopt_t) {
  return v8::Null(c->GetIsolate());
}
v8::Local<v8::Value> ToV8<std::monostate>::to_v8(v8::Local<v8::Context> c, std::monostate) {
  return v8::Null(c->GetIsolate());
}

v8::Local<v8::Value> ToV8<json::Number>::to_v8(v8::Local<v8::Context> c, const json::Number& n) {
  v8::Isolate* isolate = c->GetIsolate();
  switch (n.kind()) {
    case json::NumberKind::kUnsigned: {
      const uint64_t u = *n.as_u64();
      if (u <= kMaxSafe) return v8::Number::New(isolate, static_cast<double>(u));
      return v8::BigInt::NewFromUnsigned(isolate, u);
    }
    case json::NumberKind::kSigned: {
      const int64_t i = *n.as_i64();
      if (i >= -static_cast<int64_t>(kMaxSafe))
        return v8::Number::New(isolate, static_cast<double>(i));
      return v8::BigInt::New(isolate, i);
    }
    case json::NumberKind::kFloat:
      break;
  }
  return v8::Number::New(isolate, n.as_double());
}

v8::Local<v8::Value> ToV8<json::Value>::to_v8(v8::Local<v8::Context> c, const json::Value& v) {
  return json_to_v8(c, v);
}

v8::Local<v8::Value> ToV8<ByteList>::to_v8(v8::Local<v8::Context> c, const ByteList& v) {
  v8::Isolate* isolate = c->GetIsolate();
  v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate, v.bytes.size());
  if (!v.bytes.empty())
    std::memcpy(buffer->GetBackingStore()->Data(), v.bytes.data(), v.bytes.size());
  return v8::Uint8Array::New(buffer, 0, v.bytes.size());
}

v8::Local<v8::Value> ToV8<OwnedArrayBuffer>::to_v8(v8::Local<v8::Context> c, OwnedArrayBuffer v) {
  v8::Isolate* isolate = c->GetIsolate();
  if (v.bytes.empty()) return v8::ArrayBuffer::New(isolate, 0);
  auto* owned = new std::vector<uint8_t>(std::move(v.bytes));
  std::shared_ptr<v8::BackingStore> store = v8::ArrayBuffer::NewBackingStore(
      owned->data(), owned->size(),
      [](void*, size_t, void* deleter_data) {
        delete static_cast<std::vector<uint8_t>*>(deleter_data);
      },
      owned);
  return v8::ArrayBuffer::New(isolate, std::move(store));
}

std::string FromV8<std::string>::from_v8(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::Isolate* isolate = c->GetIsolate();
  // A String object gives its own primitive: no script code runs while an argument is read.
  if (v->IsString()) return utf8_of(isolate, v.As<v8::String>());
  if (v->IsStringObject()) return utf8_of(isolate, v.As<v8::StringObject>()->ValueOf());
  fail_conversion(isolate, "string", v);
}

std::optional<uint64_t> FromV8<std::optional<uint64_t>>::from_v8(v8::Local<v8::Context> c,
                                                                 v8::Local<v8::Value> v) {
  if (v->IsNullOrUndefined()) return std::nullopt;
  if (v->IsNumber()) {
    const double d = v.As<v8::Number>()->Value();
    if (!(d > 0)) return 0;  // negative and NaN
    if (d >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(d);
  }
  if (v->IsBigInt()) return v.As<v8::BigInt>()->Uint64Value();
  fail_conversion(c->GetIsolate(), "an unsigned integer", v);
}

double FromV8<double>::from_v8(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  if (v->IsNumber()) return v.As<v8::Number>()->Value();
  if (v->IsBigInt()) {
    // The decimal digits, read back correctly rounded.
    v8::Local<v8::String> digits;
    if (!v->ToString(c).ToLocal(&digits)) throw errors::Error("failed to convert a BigInt");
    const std::string text = utf8_of(c->GetIsolate(), digits);
    return std::strtod(text.c_str(), nullptr);
  }
  fail_conversion(c->GetIsolate(), "a number", v);
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  bool hyphenated = true;
  if (text.size() == 32) {
    hyphenated = false;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    text = text.substr(9);
  } else if (text.size() != 36) {
    return std::nullopt;
  }
  Uuid out;
  size_t digit = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int h = hex_digit(text[i]);
    if (h < 0) return std::nullopt;
    out.bytes[digit / 2] =
        static_cast<uint8_t>(out.bytes[digit / 2] | (digit % 2 == 0 ? h << 4 : h));
    ++digit;
  }
  return out;
}

Uuid FromV8<Uuid>::from_v8(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  if (!v->IsString()) fail_conversion(c->GetIsolate(), "a UUID string", v);
  const std::string text = utf8_of(c->GetIsolate(), v.As<v8::String>());
  std::optional<Uuid> uuid = parse_uuid(text);
  if (!uuid) fail_invalid(fmt::format("invalid UUID: \"{}\"", text));
  return *uuid;
}

Bytes FromV8<Bytes>::from_v8(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  Bytes out;
  if (v->IsArrayBuffer()) {
    std::shared_ptr<v8::BackingStore> store = v.As<v8::ArrayBuffer>()->GetBackingStore();
    const auto* data = static_cast<const uint8_t*>(store->Data());
    out.bytes.assign(data, data + store->ByteLength());
  } else if (v->IsArrayBufferView()) {
    v8::Local<v8::ArrayBufferView> view = v.As<v8::ArrayBufferView>();
    out.bytes.resize(view->ByteLength());
    if (!out.bytes.empty()) view->CopyContents(out.bytes.data(), out.bytes.size());
  } else {
    fail_conversion(c->GetIsolate(), "an ArrayBuffer or ArrayBufferView", v);
  }
  return out;
}

std::optional<Bytes> FromV8<std::optional<Bytes>>::from_v8(v8::Local<v8::Context> c,
                                                           v8::Local<v8::Value> v) {
  if (v->IsNullOrUndefined()) return std::nullopt;
  return FromV8<Bytes>::from_v8(c, v);
}

Flag FromV8<Flag>::from_v8(v8::Local<v8::Context>, v8::Local<v8::Value> v) {
  return Flag{v->IsTrue()};
}

}  // namespace quorva::isolate
