#include "isolate/error.h"

#include "base/error/error.h"
#include "base/json/json.h"
#include "errors/error_chain.h"
#include "value/value_json.h"

namespace quorva::isolate {

namespace {

v8::Local<v8::String> key(v8::Isolate* isolate, std::string_view name) {
  return v8::String::NewFromUtf8(isolate, name.data(), v8::NewStringType::kInternalized,
                                 static_cast<int>(name.size()))
      .ToLocalChecked();
}

// The property, or empty when reading it threw (the exception is dropped).
v8::MaybeLocal<v8::Value> get(v8::Local<v8::Context> context, v8::Local<v8::Object> object,
                              v8::Local<v8::Value> name) {
  v8::TryCatch try_catch(context->GetIsolate());
  return object->Get(context, name);
}

// The value as text, none when it is undefined, absent or does not turn into text.
std::optional<std::string> as_text(v8::Local<v8::Context> context,
                                   v8::MaybeLocal<v8::Value> maybe) {
  v8::Local<v8::Value> value;
  if (!maybe.ToLocal(&value) || value->IsUndefined()) return std::nullopt;
  v8::TryCatch try_catch(context->GetIsolate());
  v8::Local<v8::String> text;
  if (!value->ToString(context).ToLocal(&text)) return std::nullopt;
  return to_utf8(context->GetIsolate(), text);
}

bool is_error_instance(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  if (!value->IsObject()) return false;
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Value> fresh = v8::Exception::Error(v8::String::Empty(isolate));
  if (!fresh->IsObject()) return false;
  v8::Local<v8::Value> error_prototype = fresh.As<v8::Object>()->GetPrototype();
  v8::Local<v8::Value> proto = value.As<v8::Object>()->GetPrototype();
  // Prototype chains are finite, but a bound keeps a pathological one from holding the thread.
  for (int depth = 0; depth < 100000 && proto->IsObject(); ++depth) {
    if (proto->StrictEquals(error_prototype)) return true;
    proto = proto.As<v8::Object>()->GetPrototype();
  }
  return false;
}

std::string type_name(v8::Local<v8::Value> value) {
  if (value->IsNull()) return "null";
  if (value->IsBoolean()) return "boolean";
  if (value->IsNumber()) return "number";
  if (value->IsBigInt()) return "bigint";
  if (value->IsSymbol()) return "symbol";
  if (value->IsFunction()) return "function";
  if (value->IsObject()) return "object";
  return "undefined";
}

}  // namespace

std::string to_utf8(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  v8::String::Utf8Value utf8(isolate, value);
  if (*utf8 == nullptr) return std::string();
  return std::string(*utf8, static_cast<size_t>(utf8.length()));
}

std::string format_uncaught_error(std::string_view message, std::string_view name) {
  if (!name.empty() && !message.empty())
    return "Uncaught " + std::string(name) + ": " + std::string(message);
  if (!name.empty()) return "Uncaught " + std::string(name);
  if (!message.empty()) return "Uncaught " + std::string(message);
  return "Uncaught";
}

std::pair<std::string, std::optional<value::QuorvaValue>> deserialize_udf_custom_error(
    std::string message, std::optional<std::string_view> custom_data) {
  if (!custom_data) return {std::move(message), std::nullopt};
  json::Value parsed;
  try {
    parsed = json::parse(*custom_data);
  } catch (errors::Error& e) {
    e.context("Unable to deserialize udf error data: " + std::string(*custom_data));
    throw;
  }
  try {
    return {std::move(message), value::from_internal_json(parsed)};
  } catch (const errors::Error& e) {
    if (!errors::is_deterministic_user_error(e)) throw;
    return {"QuorvaError with invalid data: " + errors::user_facing_message(e), std::nullopt};
  }
}

ThrownException extract_source_mapped_error(v8::Local<v8::Context> context,
                                            v8::Local<v8::Value> exception) {
  v8::Isolate* isolate = context->GetIsolate();
  if (!is_error_instance(context, exception))
    throw errors::Error("Exception wasn't an instance of `Error`");
  v8::Local<v8::Object> object = exception.As<v8::Object>();

  std::string name = as_text(context, get(context, object, key(isolate, "name"))).value_or("Error");
  std::string message =
      as_text(context, get(context, object, key(isolate, "message"))).value_or("");
  ThrownException out;
  out.message = format_uncaught_error(message, name);

  v8::Local<v8::Value> stack;
  if (!get(context, object, key(isolate, "stack")).ToLocal(&stack)) {
    throw errors::Error("Exception was missing the `stack` property");
  }
  if (!stack->IsString())
    throw errors::Error("invalid type: " + type_name(stack) + ", expected a string `stack`");

  v8::Local<v8::Value> frame_data;
  if (!get(context, object, key(isolate, "__frameData")).ToLocal(&frame_data)) {
    throw errors::Error("Exception was missing the `__frameData` property");
  }
  if (frame_data->IsUndefined()) {
    throw errors::Error("Exception frame data was undefined, stack: \"" + to_utf8(isolate, stack) +
                        "\"");
  }
  if (!frame_data->IsString()) {
    throw errors::Error("invalid type: " + type_name(frame_data) +
                        ", expected a string `__frameData`");
  }
  out.frames = errors::frames_from_json(to_utf8(isolate, frame_data));

  std::optional<std::string> custom_data;
  v8::Local<v8::Value> symbol;
  v8::Local<v8::Value> marker;
  if (get(context, object, key(isolate, "QuorvaErrorSymbol")).ToLocal(&symbol) &&
      !symbol->IsUndefined() && get(context, object, symbol).ToLocal(&marker) && marker->IsTrue()) {
    v8::Local<v8::Value> data;
    if (!get(context, object, key(isolate, "data")).ToLocal(&data)) {
      throw errors::Error("The thrown QuorvaError is missing `data` property");
    }
    if (!data->IsString())
      throw errors::Error("invalid type: " + type_name(data) + ", expected a string `data`");
    custom_data = to_utf8(isolate, data);
  }
  auto [final_message, value] = deserialize_udf_custom_error(
      std::move(out.message),
      custom_data ? std::optional<std::string_view>(*custom_data) : std::nullopt);
  out.message = std::move(final_message);
  out.custom_data = std::move(value);
  return out;
}

}  // namespace quorva::isolate
