#include "common/bootstrap_model/components/script/definition_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/json/record.h"
#include "common/bootstrap_model/components/definition/variant_decoders.h"
#include "errors/error_metadata.h"
#include "value/serde.h"

namespace quorva::common::components {

namespace {

constexpr std::string_view kPrefix = "script value error: ";

[[noreturn]] void fail_kind(std::string_view text) {
  throw errors::Error(std::string(kPrefix) + std::string(text));
}

// Reads script values on the isolate's thread. Every engine call that can run script (property
// reads call getters and proxy traps) is checked: an exception it leaves becomes a reading error.
class ScriptReader {
 public:
  ScriptReader(v8::Local<v8::Context> context, v8::TryCatch& try_catch)
      : isolate_(context->GetIsolate()), context_(context), try_catch_(try_catch) {}

  SerializedComponentDefinitionMetadata definition(v8::Local<v8::Value> v);

 private:
  // Counts the nesting followed; a value deeper than the bound (or one that contains itself)
  // ends the read.
  class Nest {
   public:
    explicit Nest(ScriptReader& r) : r_(r) {
      if (++r_.depth_ > kMaxScriptNesting) {
        fail_kind(fmt::format("value nested too deeply (more than {} levels)", kMaxScriptNesting));
      }
    }
    ~Nest() { --r_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    ScriptReader& r_;
  };

  template <typename T>
  v8::Local<T> check(v8::MaybeLocal<T> m) {
    v8::Local<T> out;
    if (!m.ToLocal(&out)) threw();
    return out;
  }
  template <typename T>
  T check(v8::Maybe<T> m) {
    if (m.IsNothing()) threw();
    return m.FromJust();
  }
  [[noreturn]] void threw() {
    std::string what = "an exception";
    if (try_catch_.HasTerminated()) {
      what = "execution terminated";
    } else if (try_catch_.HasCaught()) {
      v8::Local<v8::Value> e = try_catch_.Exception();
      v8::Local<v8::String> s;
      // Converting the exception can throw again; then it is left unnamed.
      if (!e.IsEmpty() && e->ToString(context_).ToLocal(&s)) what = utf8(s);
      try_catch_.Reset();
    }
    fail_kind("reading the value threw: " + what);
  }

  std::string utf8(v8::Local<v8::String> s) {
    std::string out(static_cast<size_t>(s->Utf8Length(isolate_)), '\0');
    s->WriteUtf8(isolate_, out.data(), static_cast<int>(out.size()), nullptr,
                 v8::String::REPLACE_INVALID_UTF8 | v8::String::NO_NULL_TERMINATION);
    return out;
  }
  v8::Local<v8::String> key(std::string_view name) {
    return v8::String::NewFromUtf8(isolate_, name.data(), v8::NewStringType::kInternalized,
                                   static_cast<int>(name.size()))
        .ToLocalChecked();
  }
  v8::Local<v8::Value> get(v8::Local<v8::Object> o, std::string_view name) {
    return check(o->Get(context_, key(name)));
  }
  v8::Local<v8::Value> get(v8::Local<v8::Object> o, uint32_t index) {
    return check(o->Get(context_, index));
  }

  std::optional<std::string> text_of(v8::Local<v8::Value> v) {
    if (v->IsString()) return utf8(v.As<v8::String>());
    if (v->IsStringObject()) return utf8(v.As<v8::StringObject>()->ValueOf());
    return std::nullopt;
  }
  std::string text(v8::Local<v8::Value> v) {
    std::optional<std::string> t = text_of(v);
    if (!t) fail_kind("invalid type; expected: string, got: " + script_type_word(v));
    return std::move(*t);
  }

  std::string number_wording(double d) {
    Collected c = number(d);
    return describe(c, Carrier::kScript);
  }
  static Collected number(double d) {
    if (std::trunc(d) == d && !(d == 0 && std::signbit(d))) {
      if (d >= 0 && d <= 4294967295.0) return Collected(static_cast<uint64_t>(d));
      if (d >= -2147483648.0 && d < 0) return Collected(static_cast<int64_t>(d));
    }
    return Collected(d);
  }

  Collected bytes_of(v8::Local<v8::Value> v) {
    std::vector<uint8_t> bytes;
    if (v->IsArrayBuffer()) {
      auto store = v.As<v8::ArrayBuffer>()->GetBackingStore();
      const auto* data = static_cast<const uint8_t*>(store->Data());
      bytes.assign(data, data + store->ByteLength());
    } else {
      auto view = v.As<v8::ArrayBufferView>();
      bytes.resize(view->ByteLength());
      view->CopyContents(bytes.data(), bytes.size());
    }
    return Collected(Collected::Bytes{std::move(bytes)});
  }

  // Own enumerable string-keyed properties, in the engine's order, integer-like names as text.
  v8::Local<v8::Array> own_names(v8::Local<v8::Object> o) {
    return check(o->GetOwnPropertyNames(
        context_, static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
        v8::KeyConversionMode::kConvertToString));
  }

  Collected collect(v8::Local<v8::Value> v) {
    if (v->IsUndefined() || v->IsNull()) return Collected();
    if (v->IsBoolean()) return Collected(v->IsTrue());
    if (v->IsNumber()) return number(v.As<v8::Number>()->Value());
    if (v->IsString()) return Collected(utf8(v.As<v8::String>()));
    if (v->IsBigInt()) fail_kind("unsupported type");
    if (v->IsSymbol()) fail_kind("unsupported type: symbol");
    Nest nest(*this);
    if (v->IsArray()) {
      auto array = v.As<v8::Array>();
      uint32_t len = array->Length();
      Collected::Seq items;
      items.reserve(std::min<size_t>(len, kMaxReservedSeqValues));
      for (uint32_t i = 0; i < len; ++i) items.push_back(collect(get(array, i)));
      return Collected(std::move(items));
    }
    if (v->IsArrayBuffer() || v->IsArrayBufferView()) return bytes_of(v);
    if (v->IsMap()) {
      auto entries = v.As<v8::Map>()->AsArray();
      Collected::Map out;
      for (uint32_t i = 0; i + 1 < entries->Length(); i += 2) {
        Collected k = collect(get(entries, i));
        out.emplace_back(std::move(k), collect(get(entries, i + 1)));
      }
      return Collected(std::move(out));
    }
    auto object = v.As<v8::Object>();
    auto names = own_names(object);
    Collected::Map out;
    for (uint32_t i = 0; i < names->Length(); ++i) {
      v8::Local<v8::Value> name = get(names, i);
      v8::Local<v8::Value> value = check(object->Get(context_, name));
      if (value->IsUndefined()) continue;
      out.emplace_back(Collected(text(name)), collect(value));
    }
    return Collected(std::move(out));
  }

  // Stage 1 of a tagged record: find the tag and collect the other fields; then decode.
  template <typename T>
  T tagged(v8::Local<v8::Value> v) {
    const std::string expecting = expecting_text<T>();
    if (v->IsBoolean()) {
      value::de::fail_custom(
          json::invalid_type(value::serde::unexpected_bool(v->IsTrue()), expecting));
    }
    if (v->IsNumber()) {
      value::de::fail_custom(
          json::invalid_type(number_wording(v.As<v8::Number>()->Value()), expecting));
    }
    if (v->IsString()) {
      value::de::fail_custom(
          json::invalid_type(value::serde::unexpected_str(utf8(v.As<v8::String>())), expecting));
    }
    if (v->IsBigInt()) fail_kind("unsupported type");
    if (v->IsNull() || v->IsUndefined())
      value::de::fail_custom(json::invalid_type("unit value", expecting));
    if (v->IsSymbol()) fail_kind("unsupported type: symbol");
    if (v->IsArrayBuffer() || v->IsArrayBufferView()) {
      value::de::fail_custom(json::invalid_type("byte array", expecting));
    }
    Nest nest(*this);
    std::optional<size_t> variant;
    Collected fields;
    auto read_tag = [&](v8::Local<v8::Value> tag) { variant = variant_index<T>(text(tag)); };
    if (v->IsArray()) {
      auto array = v.As<v8::Array>();
      uint32_t len = array->Length();
      if (len == 0) value::de::fail_custom(json::missing_field(kTagKey));
      read_tag(get(array, 0));
      Collected::Seq rest;
      rest.reserve(std::min<size_t>(len - 1, kMaxReservedSeqValues));
      for (uint32_t i = 1; i < len; ++i) rest.push_back(collect(get(array, i)));
      fields = Collected(std::move(rest));
    } else if (v->IsMap()) {
      auto entries = v.As<v8::Map>()->AsArray();
      Collected::Map rest;
      for (uint32_t i = 0; i + 1 < entries->Length(); i += 2) {
        v8::Local<v8::Value> k = get(entries, i);
        if (k->IsString() && utf8(k.As<v8::String>()) == kTagKey) {
          read_tag(get(entries, i + 1));
        } else {
          Collected ck = collect(k);
          rest.emplace_back(std::move(ck), collect(get(entries, i + 1)));
        }
      }
      fields = Collected(std::move(rest));
    } else {
      auto object = v.As<v8::Object>();
      auto names = own_names(object);
      Collected::Map rest;
      for (uint32_t i = 0; i < names->Length(); ++i) {
        v8::Local<v8::Value> name = get(names, i);
        v8::Local<v8::Value> value = check(object->Get(context_, name));
        if (value->IsUndefined()) continue;
        std::string n = text(name);
        if (n == kTagKey) {
          read_tag(value);
        } else {
          rest.emplace_back(Collected(std::move(n)), collect(value));
        }
      }
      fields = Collected(std::move(rest));
    }
    if (!variant) value::de::fail_custom(json::missing_field(kTagKey));
    return TaggedRecord<T>::decode(*variant, std::move(fields), Carrier::kScript);
  }

  v8::Local<v8::Array> array(v8::Local<v8::Value> v) {
    if (!v->IsArray()) fail_kind("invalid type; expected: array, got: " + script_type_word(v));
    return v.As<v8::Array>();
  }

  template <typename T>
  std::vector<std::pair<std::string, T>> pairs(v8::Local<v8::Value> v) {
    Nest nest(*this);
    auto list = array(v);
    uint32_t len = list->Length();
    std::vector<std::pair<std::string, T>> out;
    out.reserve(std::min<size_t>(len, kMaxReservedSeqValues));
    for (uint32_t i = 0; i < len; ++i) {
      v8::Local<v8::Value> element = get(list, i);
      Nest pair_nest(*this);
      if (!element->IsObject())
        fail_kind("invalid type; expected: object, got: " + script_type_word(element));
      auto pair = element.As<v8::Object>();
      if (element->IsArray() && element.As<v8::Array>()->Length() != 2) {
        fail_kind(fmt::format("length mismatch, got: {}, expected: 2",
                              element.As<v8::Array>()->Length()));
      }
      std::string name = text(get(pair, 0u));
      T record = tagged<T>(get(pair, 1u));
      out.emplace_back(std::move(name), std::move(record));
    }
    return out;
  }

  std::map<std::string, std::string> text_map(v8::Local<v8::Value> v) {
    if (!v->IsObject()) fail_kind("invalid type; expected: object, got: " + script_type_word(v));
    Nest nest(*this);
    std::map<std::string, std::string> out;
    if (v->IsMap()) {
      auto entries = v.As<v8::Map>()->AsArray();
      for (uint32_t i = 0; i + 1 < entries->Length(); i += 2) {
        std::string k = text(get(entries, i));
        out.insert_or_assign(std::move(k), text(get(entries, i + 1)));
      }
      return out;
    }
    auto object = v.As<v8::Object>();
    auto names = own_names(object);
    for (uint32_t i = 0; i < names->Length(); ++i) {
      v8::Local<v8::Value> name = get(names, i);
      v8::Local<v8::Value> value = check(object->Get(context_, name));
      if (value->IsUndefined()) continue;
      std::string k = text(name);
      out.insert_or_assign(std::move(k), text(value));
    }
    return out;
  }

  v8::Local<v8::Object> object(v8::Local<v8::Value> v) {
    if (!v->IsObject()) fail_kind("invalid type; expected: object, got: " + script_type_word(v));
    return v.As<v8::Object>();
  }

  SerializedComponentInstantiation instantiation(v8::Local<v8::Value> v) {
    Nest nest(*this);
    auto o = object(v);
    SerializedComponentInstantiation out;
    std::optional<std::string> name, path;
    if (auto f = get(o, "name"); !f->IsUndefined()) name = text(f);
    if (auto f = get(o, "path"); !f->IsUndefined()) path = text(f);
    if (auto f = get(o, "args"); !f->IsUndefined() && !f->IsNull()) {
      out.args = pairs<SerializedComponentArgument>(f);
    }
    if (auto f = get(o, "env"); !f->IsUndefined()) out.env = pairs<SerializedEnvBinding>(f);
    if (!name) value::de::fail_custom(json::missing_field("name"));
    if (!path) value::de::fail_custom(json::missing_field("path"));
    out.name = std::move(*name);
    out.path = std::move(*path);
    return out;
  }

  v8::Isolate* isolate_;
  v8::Local<v8::Context> context_;
  v8::TryCatch& try_catch_;
  size_t depth_ = 0;
};

SerializedComponentDefinitionMetadata ScriptReader::definition(v8::Local<v8::Value> v) {
  Nest nest(*this);
  auto o = object(v);
  SerializedComponentDefinitionMetadata out;
  bool has_path = false, has_type = false, has_children = false, has_exports = false;
  if (auto f = get(o, "path"); !f->IsUndefined()) {
    out.path = text(f);
    has_path = true;
  }
  if (auto f = get(o, "definitionType"); !f->IsUndefined()) {
    out.definition_type = tagged<SerializedComponentDefinitionType>(f);
    has_type = true;
  }
  if (auto f = get(o, "childComponents"); !f->IsUndefined()) {
    Nest list_nest(*this);
    auto list = array(f);
    uint32_t len = list->Length();
    out.child_components.reserve(std::min<size_t>(len, kMaxReservedSeqValues));
    for (uint32_t i = 0; i < len; ++i) out.child_components.push_back(instantiation(get(list, i)));
    has_children = true;
  }
  if (auto f = get(o, "httpMounts"); !f->IsUndefined() && !f->IsNull())
    out.http_mounts = text_map(f);
  if (auto f = get(o, "httpPrefix"); !f->IsUndefined() && !f->IsNull()) out.http_prefix = text(f);
  if (auto f = get(o, "exports"); !f->IsUndefined()) {
    out.exports = tagged<SerializedComponentExport>(f);
    has_exports = true;
  }
  if (auto f = get(o, "envVars"); !f->IsUndefined() && !f->IsNull()) {
    out.env_vars = pairs<SerializedEnvVarValidator>(f);
  }
  if (!has_path) value::de::fail_custom(json::missing_field("path"));
  if (!has_type) value::de::fail_custom(json::missing_field("definitionType"));
  if (!has_children) value::de::fail_custom(json::missing_field("childComponents"));
  if (!has_exports) value::de::fail_custom(json::missing_field("exports"));
  return out;
}

}  // namespace

std::string script_type_word(v8::Local<v8::Value> v) {
  if (v->IsModuleNamespaceObject()) return "Module";
  if (v->IsWasmModuleObject()) return "WASM module";
  if (v->IsWasmMemoryObject()) return "WASM memory object";
  if (v->IsProxy()) return "Proxy";
  if (v->IsSharedArrayBuffer()) return "SharedArrayBuffer";
  if (v->IsDataView()) return "DataView";
  if (v->IsBigUint64Array()) return "BigUint64Array";
  if (v->IsBigInt64Array()) return "BigInt64Array";
  if (v->IsFloat64Array()) return "Float64Array";
  if (v->IsFloat32Array()) return "Float32Array";
  if (v->IsInt32Array()) return "Int32Array";
  if (v->IsUint32Array()) return "Uint32Array";
  if (v->IsInt16Array()) return "Int16Array";
  if (v->IsUint16Array()) return "Uint16Array";
  if (v->IsInt8Array()) return "Int8Array";
  if (v->IsUint8ClampedArray()) return "Uint8ClampedArray";
  if (v->IsUint8Array()) return "Uint8Array";
  if (v->IsTypedArray()) return "TypedArray";
  if (v->IsArrayBufferView()) return "ArrayBufferView";
  if (v->IsArrayBuffer()) return "ArrayBuffer";
  if (v->IsWeakSet()) return "WeakSet";
  if (v->IsWeakMap()) return "WeakMap";
  if (v->IsSetIterator()) return "Set Iterator";
  if (v->IsMapIterator()) return "Map Iterator";
  if (v->IsSet()) return "Set";
  if (v->IsMap()) return "Map";
  if (v->IsPromise()) return "Promise";
  if (v->IsGeneratorFunction()) return "Generator function";
  if (v->IsAsyncFunction()) return "Async function";
  if (v->IsRegExp()) return "RegExp";
  if (v->IsDate()) return "Date";
  if (v->IsNumber()) return "Number";
  if (v->IsBoolean()) return "Boolean";
  if (v->IsBigInt()) return "bigint";
  if (v->IsArray()) return "array";
  if (v->IsFunction()) return "function";
  if (v->IsSymbol()) return "symbol";
  if (v->IsString()) return "string";
  if (v->IsNull()) return "null";
  if (v->IsUndefined()) return "undefined";
  return "unknown";
}

SerializedComponentDefinitionMetadata read_definition_from_script(v8::Local<v8::Context> context,
                                                                  v8::Local<v8::Value> value) {
  v8::TryCatch try_catch(context->GetIsolate());
  ScriptReader reader(context, try_catch);
  return reader.definition(value);
}

ComponentDefinitionMetadata definition_from_export(v8::Local<v8::Context> context,
                                                   v8::Local<v8::Object> exported,
                                                   const ComponentDefinitionPath& path) {
  v8::Isolate* isolate = context->GetIsolate();
  auto invalid = [](std::string message) {
    return errors::Error(
        errors::ErrorMetadata::bad_request("InvalidDefinition", std::move(message)));
  };
  SerializedComponentDefinitionMetadata stored;
  {
    v8::TryCatch try_catch(isolate);
    v8::Local<v8::String> path_text =
        v8::String::NewFromUtf8(isolate, path.path().data(), v8::NewStringType::kNormal,
                                static_cast<int>(path.path().size()))
            .ToLocalChecked();
    v8::Local<v8::String> path_key = v8::String::NewFromUtf8Literal(isolate, "path");
    if (exported->Set(context, path_key, path_text).IsNothing()) {
      throw invalid("Failed to deserialize <unknown>: " + std::string(kPrefix) +
                    "setting the definition path threw");
    }
    try {
      stored = read_definition_from_script(context, exported);
    } catch (const errors::Error& e) {
      std::string rendered = "<unknown>";
      v8::TryCatch stringify_catch(isolate);
      v8::Local<v8::String> json;
      if (v8::JSON::Stringify(context, exported).ToLocal(&json)) {
        std::string out(static_cast<size_t>(json->Utf8Length(isolate)), '\0');
        json->WriteUtf8(isolate, out.data(), static_cast<int>(out.size()), nullptr,
                        v8::String::REPLACE_INVALID_UTF8 | v8::String::NO_NULL_TERMINATION);
        rendered = std::move(out);
      }
      throw invalid("Failed to deserialize " + rendered + ": " + e.display());
    }
  }
  try {
    return ComponentDefinitionMetadata::from_serialized(std::move(stored));
  } catch (const errors::Error& e) {
    throw invalid(e.display());
  }
}

}  // namespace quorva::common::components
