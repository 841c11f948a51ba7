#include "isolate/ops/subtle_crypto/jwk.h"

#include <fmt/format.h>

#include <set>

#include "isolate/convert.h"

namespace quorva::isolate::subtle_crypto {

namespace {

std::optional<v8::Local<v8::Value>> present(v8::Local<v8::Context> c, v8::Local<v8::Object> o,
                                            std::string_view name) {
  auto m = member(c, o, name);
  if (!m || (*m)->IsNull()) return std::nullopt;
  return m;
}

std::string string_member(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::Isolate* isolate = c->GetIsolate();
  if (v->IsString()) return utf8(isolate, v.As<v8::String>());
  if (v->IsStringObject()) return utf8(isolate, v.As<v8::StringObject>()->ValueOf());
  invalid_type(isolate, v, "a string");
}

std::optional<std::string> read_string(v8::Local<v8::Context> c, v8::Local<v8::Object> o,
                                       std::string_view name) {
  auto m = present(c, o, name);
  if (!m) return std::nullopt;
  return string_member(c, *m);
}

std::vector<v8::Local<v8::Value>> elements(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  if (!v->IsArray()) invalid_type(c->GetIsolate(), v, "a sequence");
  v8::Local<v8::Array> a = v.As<v8::Array>();
  std::vector<v8::Local<v8::Value>> out;
  for (uint32_t i = 0; i < a->Length(); ++i) {
    v8::Local<v8::Value> item;
    if (!a->Get(c, i).ToLocal(&item)) script_threw();
    out.push_back(item);
  }
  return out;
}

void put(v8::Local<v8::Context> c, v8::Local<v8::Object> o, std::string_view key,
         const std::optional<std::string>& value) {
  if (value) set_property(c, o, key, str(c->GetIsolate(), *value));
}

std::string quoted_list(std::initializer_list<std::string_view> names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += " or ";
    out += fmt::format("\"{}\"", n);
  }
  return out;
}

}  // namespace

JsonWebKey jwk_from_v8(v8::Local<v8::Context> c, v8::Local<v8::Value> value) {
  v8::Local<v8::Object> o = dictionary(c, value, "JsonWebKey");
  JsonWebKey k;
  k.kty = read_string(c, o, "kty");
  k.use = read_string(c, o, "use");
  if (auto m = present(c, o, "key_ops")) {
    std::vector<std::string> ops;
    for (v8::Local<v8::Value> item : elements(c, *m)) {
      if (!item->IsString()) invalid_type(c->GetIsolate(), item, "a string");
      ops.push_back(utf8(c->GetIsolate(), item.As<v8::String>()));
    }
    k.key_ops = std::move(ops);
  }
  k.alg = read_string(c, o, "alg");
  if (auto m = present(c, o, "ext")) k.ext = (*m)->IsTrue();
  k.crv = read_string(c, o, "crv");
  k.x = read_string(c, o, "x");
  k.y = read_string(c, o, "y");
  k.d = read_string(c, o, "d");
  k.n = read_string(c, o, "n");
  k.e = read_string(c, o, "e");
  k.p = read_string(c, o, "p");
  k.q = read_string(c, o, "q");
  k.dp = read_string(c, o, "dp");
  k.dq = read_string(c, o, "dq");
  k.qi = read_string(c, o, "qi");
  if (auto m = present(c, o, "oth")) {
    std::vector<RsaOtherPrimesInfo> oth;
    for (v8::Local<v8::Value> item : elements(c, *m)) {
      v8::Local<v8::Object> p = dictionary(c, item, "RsaOtherPrimesInfo");
      oth.push_back(RsaOtherPrimesInfo{read_string(c, p, "r"), read_string(c, p, "d"),
                                       read_string(c, p, "t")});
    }
    k.oth = std::move(oth);
  }
  k.k = read_string(c, o, "k");
  return k;
}

v8::Local<v8::Object> jwk_to_v8(v8::Local<v8::Context> c, const JsonWebKey& k) {
  v8::Isolate* isolate = c->GetIsolate();
  v8::Local<v8::Object> o = null_proto_object(c);
  put(c, o, "kty", k.kty);
  put(c, o, "use", k.use);
  if (k.key_ops) {
    v8::Local<v8::Array> ops = v8::Array::New(isolate, static_cast<int>(k.key_ops->size()));
    for (size_t i = 0; i < k.key_ops->size(); ++i) {
      if (!ops->CreateDataProperty(c, static_cast<uint32_t>(i), str(isolate, (*k.key_ops)[i]))
               .FromMaybe(false)) {
        internal_error("failed to set key_ops");
      }
    }
    set_property(c, o, "key_ops", ops);
  }
  put(c, o, "alg", k.alg);
  if (k.ext) set_property(c, o, "ext", v8::Boolean::New(isolate, *k.ext));
  put(c, o, "crv", k.crv);
  put(c, o, "x", k.x);
  put(c, o, "y", k.y);
  put(c, o, "d", k.d);
  put(c, o, "n", k.n);
  put(c, o, "e", k.e);
  put(c, o, "p", k.p);
  put(c, o, "q", k.q);
  put(c, o, "dp", k.dp);
  put(c, o, "dq", k.dq);
  put(c, o, "qi", k.qi);
  if (k.oth) {
    v8::Local<v8::Array> list = v8::Array::New(isolate, static_cast<int>(k.oth->size()));
    for (size_t i = 0; i < k.oth->size(); ++i) {
      v8::Local<v8::Object> p = null_proto_object(c);
      put(c, p, "r", (*k.oth)[i].r);
      put(c, p, "d", (*k.oth)[i].d);
      put(c, p, "t", (*k.oth)[i].t);
      if (!list->CreateDataProperty(c, static_cast<uint32_t>(i), p).FromMaybe(false)) {
        internal_error("failed to set oth");
      }
    }
    set_property(c, o, "oth", list);
  }
  put(c, o, "k", k.k);
  return o;
}

void JsonWebKey::check_alg_oneof(std::initializer_list<std::string_view> allowed) const {
  if (!alg) return;
  for (std::string_view a : allowed) {
    if (*alg == a) return;
  }
  dom_error("DataError", fmt::format("JWK \"alg\" must be {}", quoted_list(allowed)));
}

void JsonWebKey::check_key_ops_and_use(const KeyUsages& usages,
                                       std::string_view expected_use) const {
  if (!usages.empty() && use && *use != expected_use) {
    dom_error("DataError", fmt::format("JWK \"use\" must be \"{}\"", expected_use));
  }
  if (!key_ops || usages.empty()) return;
  std::set<KeyUsage> ops;
  for (const std::string& op : *key_ops) {
    if (auto u = usage_from_str(op)) ops.insert(*u);
  }
  for (KeyUsage u : usages.list()) {
    if (!ops.contains(u)) {
      dom_error("DataError", fmt::format("JWK \"key_ops\" does not contain {}",
                                         name_of(u, kUsageVariants)));
    }
  }
}

void JsonWebKey::check_kty(std::string_view expected) const {
  if (!kty || *kty != expected) {
    dom_error("DataError", fmt::format("JWK \"kty\" must be \"{}\"", expected));
  }
}

void JsonWebKey::check_ext(bool extractable) const {
  if (extractable && ext && !*ext) dom_error("DataError", "JWK \"ext\" must be true");
}

KeyData key_data_from_v8(v8::Local<v8::Context> c, v8::Local<v8::Value> value) {
  if (is_buffer_source(value)) return read_bytes(c, value);
  return jwk_from_v8(c, value);
}

v8::Local<v8::Value> key_data_to_v8(v8::Local<v8::Context> c, KeyData data) {
  if (auto* bytes = std::get_if<ByteString>(&data)) {
    return to_v8(c, OwnedArrayBuffer{std::move(*bytes)});
  }
  return jwk_to_v8(c, std::get<JsonWebKey>(data));
}

}  // namespace quorva::isolate::subtle_crypto
