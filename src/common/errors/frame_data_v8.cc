#include "common/errors/frame_data_v8.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>

#include "base/json/record.h"

namespace quorva::errors {

namespace {

constexpr const char* kKeys[] = {
    "typeName",   "functionName", "methodName", "fileName",      "lineNumber",
    "columnNumber", "evalOrigin", "isToplevel", "isEval",        "isNative",
    "isConstructor", "isAsync",   "isPromiseAll", "promiseIndex",
};

std::string type_of(v8::Local<v8::Value> v) {
  if (v->IsUndefined()) return "undefined";
  if (v->IsNull()) return "null";
  if (v->IsBoolean()) return "boolean";
  if (v->IsNumber()) return "number";
  if (v->IsString()) return "string";
  if (v->IsSymbol()) return "symbol";
  if (v->IsBigInt()) return "bigint";
  if (v->IsFunction()) return "function";
  if (v->IsArray()) return "array";
  return "object";
}

[[noreturn]] void fail_type(v8::Local<v8::Value> v, std::string_view expected) {
  json::fail_data(json::invalid_type(type_of(v), expected));
}

std::optional<std::string> read_text(v8::Isolate* isolate, v8::Local<v8::Value> v) {
  if (v->IsNull()) return std::nullopt;
  v8::Local<v8::String> s;
  if (v->IsString()) {
    s = v.As<v8::String>();
  } else if (v->IsStringObject()) {
    s = v.As<v8::StringObject>()->ValueOf();
  } else {
    fail_type(v, "a string");
  }
  v8::String::Utf8Value utf8(isolate, s);
  return std::string(*utf8, static_cast<size_t>(utf8.length()));
}

std::optional<uint32_t> read_number(v8::Local<v8::Value> v) {
  if (v->IsNull()) return std::nullopt;
  if (v->IsNumber()) {
    double d = v.As<v8::Number>()->Value();
    if (std::isnan(d) || d <= 0) return 0;
    if (d >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(d);
  }
  if (v->IsBigInt()) {
    return static_cast<uint32_t>(v.As<v8::BigInt>()->Uint64Value());
  }
  fail_type(v, "a number");
}

}  // namespace

FrameData frame_from_v8(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  if (!value->IsObject()) fail_type(value, "struct FrameData");
  v8::Isolate* isolate = context->GetIsolate();
  auto object = value.As<v8::Object>();
  FrameData f;
  std::optional<size_t> missing_flag;
  for (size_t field = 0; field < std::size(kKeys); ++field) {
    v8::TryCatch try_catch(isolate);
    v8::Local<v8::Value> v;
    auto key = v8::String::NewFromUtf8(isolate, kKeys[field]).ToLocalChecked();
    if (!object->Get(context, key).ToLocal(&v)) {
      throw Error(fmt::format("exception while reading the frame field `{}`", kKeys[field]));
    }
    if (v->IsUndefined()) {
      if (field >= 8 && field <= 12 && !missing_flag) missing_flag = field;
      continue;
    }
    switch (field) {
      case 0: f.type_name = read_text(isolate, v); break;
      case 1: f.function_name = read_text(isolate, v); break;
      case 2: f.method_name = read_text(isolate, v); break;
      case 3: f.file_name = read_text(isolate, v); break;
      case 4: f.line_number = read_number(v); break;
      case 5: f.column_number = read_number(v); break;
      case 6: f.eval_origin = read_text(isolate, v); break;
      case 7:
        if (!v->IsNull()) f.is_top_level = v->IsTrue();
        break;
      case 8: f.is_eval = v->IsTrue(); break;
      case 9: f.is_native = v->IsTrue(); break;
      case 10: f.is_constructor = v->IsTrue(); break;
      case 11: f.is_async = v->IsTrue(); break;
      case 12: f.is_promise_all = v->IsTrue(); break;
      default: f.promise_index = read_number(v); break;
    }
  }
  if (missing_flag) json::fail_data(json::missing_field(kKeys[*missing_flag]));
  return f;
}

std::vector<FrameData> frames_from_v8(v8::Local<v8::Context> context, v8::Local<v8::Value> list) {
  if (!list->IsArray()) fail_type(list, "a sequence");
  auto array = list.As<v8::Array>();
  std::vector<FrameData> frames;
  frames.reserve(array->Length());
  for (uint32_t i = 0; i < array->Length(); ++i) {
    v8::Local<v8::Value> element;
    if (!array->Get(context, i).ToLocal(&element)) {
      throw Error(fmt::format("exception while reading frame {}", i));
    }
    frames.push_back(frame_from_v8(context, element));
  }
  return frames;
}

}  // namespace quorva::errors
