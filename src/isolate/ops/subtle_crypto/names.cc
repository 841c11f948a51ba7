#include "isolate/ops/subtle_crypto/names.h"

#include <fmt/format.h>

#include "isolate/ops/subtle_crypto/crypto_key.h"

namespace quorva::isolate::subtle_crypto {

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return s;
}

std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return s;
}

CryptoHash hash_from_text(std::string text) {
  const std::string upper = ascii_upper(std::move(text));
  for (size_t i = 0; i < kHashNames.size(); ++i) {
    if (kHashNames[i] == upper) return static_cast<CryptoHash>(i);
  }
  unknown_variant(upper, kHashNames);
}

// The hash of an object's own `name` entry among (key, value) pairs in order.
CryptoHash hash_from_entries(v8::Local<v8::Context> context,
                             const std::vector<std::pair<v8::Local<v8::Value>,
                                                         v8::Local<v8::Value>>>& entries) {
  v8::Isolate* isolate = context->GetIsolate();
  for (const auto& [key, value] : entries) {
    if (value->IsUndefined()) continue;
    if (!key->IsString() || utf8(isolate, key.As<v8::String>()) != "name") continue;
    if (value->IsString()) return hash_from_text(utf8(isolate, value.As<v8::String>()));
    if (value->IsStringObject()) {
      return hash_from_text(utf8(isolate, value.As<v8::StringObject>()->ValueOf()));
    }
    invalid_type(isolate, value, "a string");
  }
  missing_field("name");
}

template <typename T>
T required(const std::optional<T>& v, std::string_view name) {
  if (!v) missing_field(name);
  return *v;
}

std::optional<ByteString> optional_bytes(v8::Local<v8::Context> c,
                                         const std::optional<v8::Local<v8::Value>>& v) {
  if (!v || (*v)->IsNull()) return std::nullopt;
  return read_bytes(c, *v);
}

template <typename E, size_t N>
E read_named(v8::Local<v8::Context> c, v8::Local<v8::Value> v,
             const std::array<std::string_view, N>& names) {
  return static_cast<E>(read_enum(c, v, names));
}

[[noreturn]] void not_in_union_access() { dom_error("InvalidAccessError", "invalid algorithm for key"); }
[[noreturn]] void not_in_union_supported(const std::string& name) {
  dom_error("NotSupportedError", fmt::format("Unrecognized or invalid algorithm {}", name));
}

std::optional<AesAlgorithm> aes_mode(std::string_view lower) {
  if (lower == "aes-ctr") return AesAlgorithm::AesCtr;
  if (lower == "aes-cbc") return AesAlgorithm::AesCbc;
  if (lower == "aes-gcm") return AesAlgorithm::AesGcm;
  return std::nullopt;
}

bool is_rsa(std::string_view n) {
  return n == "rsassa-pkcs1-v1_5" || n == "rsa-pss" || n == "rsa-oaep";
}

}  // namespace

std::optional<KeyUsage> usage_from_str(std::string_view text) {
  for (size_t i = 0; i < kUsageNames.size(); ++i) {
    if (kUsageNames[i] == text) return static_cast<KeyUsage>(i);
  }
  return std::nullopt;
}

bool KeyUsages::all_in(std::initializer_list<KeyUsage> allowed) const {
  for (KeyUsage u : list_) {
    bool ok = false;
    for (KeyUsage a : allowed) ok = ok || a == u;
    if (!ok) return false;
  }
  return true;
}

KeyUsages KeyUsages::only(std::initializer_list<KeyUsage> kept) const {
  KeyUsages out;
  for (KeyUsage u : list_) {
    for (KeyUsage k : kept) {
      if (k == u) out.insert(u);
    }
  }
  return out;
}

CryptoHash read_hash(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  v8::Isolate* isolate = context->GetIsolate();
  if (value->IsString()) return hash_from_text(utf8(isolate, value.As<v8::String>()));
  if (value->IsStringObject()) {
    return hash_from_text(utf8(isolate, value.As<v8::StringObject>()->ValueOf()));
  }
  std::vector<std::pair<v8::Local<v8::Value>, v8::Local<v8::Value>>> entries;
  if (value->IsMap()) {
    v8::Local<v8::Array> flat = value.As<v8::Map>()->AsArray();
    for (uint32_t i = 0; i + 1 < flat->Length(); i += 2) {
      v8::Local<v8::Value> k;
      v8::Local<v8::Value> v;
      if (!flat->Get(context, i).ToLocal(&k) || !flat->Get(context, i + 1).ToLocal(&v)) {
        script_threw();
      }
      entries.emplace_back(k, v);
    }
    return hash_from_entries(context, entries);
  }
  if (value->IsObject() && !value->IsArray() && !is_buffer_source(value) &&
      !value->IsFunction()) {
    v8::Local<v8::Object> object = value.As<v8::Object>();
    v8::Local<v8::Array> keys;
    if (!object
             ->GetOwnPropertyNames(context,
                                   static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE |
                                                                   v8::SKIP_SYMBOLS),
                                   v8::KeyConversionMode::kConvertToString)
             .ToLocal(&keys)) {
      script_threw();
    }
    for (uint32_t i = 0; i < keys->Length(); ++i) {
      v8::Local<v8::Value> k;
      v8::Local<v8::Value> v;
      if (!keys->Get(context, i).ToLocal(&k) || !object->Get(context, k).ToLocal(&v)) {
        script_threw();
      }
      entries.emplace_back(k, v);
    }
    return hash_from_entries(context, entries);
  }
  invalid_type(isolate, value, "a string or object with a `name` key");
}

KeyUsage read_usage(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  return read_named<KeyUsage>(context, value, kUsageNames);
}

KeyFormat read_format(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  return read_named<KeyFormat>(context, value, kFormatNames);
}

KeyUsages read_usages(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  if (!value->IsArray()) invalid_type(context->GetIsolate(), value, "a sequence");
  v8::Local<v8::Array> list = value.As<v8::Array>();
  KeyUsages out;
  for (uint32_t i = 0; i < list->Length(); ++i) {
    v8::Local<v8::Value> item;
    if (!list->Get(context, i).ToLocal(&item)) script_threw();
    out.insert(read_usage(context, item));
  }
  return out;
}

std::string get_name(v8::Local<v8::Context> context, v8::Local<v8::Value> algorithm) {
  v8::Isolate* isolate = context->GetIsolate();
  std::string name;
  if (algorithm->IsString()) {
    name = utf8(isolate, algorithm.As<v8::String>());
  } else if (algorithm->IsObject()) {
    v8::Local<v8::Value> value;
    {
      v8::TryCatch try_catch(isolate);
      if (!algorithm.As<v8::Object>()->Get(context, str(isolate, "name")).ToLocal(&value)) {
        if (try_catch.HasTerminated()) {
          try_catch.ReThrow();
          script_threw();
        }
        type_error("'name' missing in algorithm");
      }
    }
    v8::Local<v8::String> text;
    if (!value->ToString(context).ToLocal(&text)) script_threw();
    name = utf8(isolate, text);
  } else {
    dom_error("NotSupportedError", "Unrecognized or invalid algorithm");
  }
  return ascii_lower(std::move(name));
}

// ---- dictionaries: members read in declaration order, the first absent required one reported

EcKeyAlgorithm read_ec_key_algorithm(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::Local<v8::Object> o = dictionary(c, v, "EcKeyAlgorithm");
  std::optional<EcAlgorithm> name;
  std::optional<NamedCurve> curve;
  if (auto m = member(c, o, "name")) name = read_named<EcAlgorithm>(c, *m, kEcNames);
  if (auto m = member(c, o, "namedCurve")) curve = read_named<NamedCurve>(c, *m, kCurveNames);
  return EcKeyAlgorithm{required(name, "name"), required(curve, "namedCurve")};
}

EcdsaParams read_ecdsa_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::Local<v8::Object> o = dictionary(c, v, "EcdsaParams");
  std::optional<CryptoHash> hash;
  if (auto m = member(c, o, "hash")) hash = read_hash(c, *m);
  return EcdsaParams{required(hash, "hash")};
}

AesCtrParams read_aes_ctr_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::Local<v8::Object> o = dictionary(c, v, "AesCtrParams");
  std::optional<ByteString> counter;
  std::optional<uint8_t> length;
  if (auto m = member(c, o, "counter")) counter = read_bytes(c, *m);
  if (auto m = member(c, o, "length")) length = static_cast<uint8_t>(read_uint(c, *m, 8));
  if (!counter) missing_field("counter");
  return AesCtrParams{std::move(*counter), required(length, "length")};
}

AesCbcParams read_aes_cbc_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::Local<v8::Object> o = dictionary(c, v, "AesCbcParams");
  std::optional<ByteString> iv;
  if (auto m = member(c, o, "iv")) iv = read_bytes(c, *m);
  if (!iv) missing_field("iv");
  return AesCbcParams{std::move(*iv)};
}

AesGcmParams read_aes_gcm_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::Local<v8::Object> o = dictionary(c, v, "AesGcmParams");
  std::optional<ByteString> iv;
  AesGcmParams out;
  if (auto m = member(c, o, "iv")) iv = read_bytes(c, *m);
  out.additional_data = optional_bytes(c, member(c, o, "additionalData"));
  if (auto m = member(c, o, "tagLength"); m && !(*m)->IsNull()) {
    out.tag_length = static_cast<uint8_t>(read_uint(c, *m, 8));
  }
  if (!iv) missing_field("iv");
  out.iv = std::move(*iv);
  return out;
}

AesKeyAlgorithm read_aes_key_algorithm(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::Local<v8::Object> o = dictionary(c, v, "AesKeyAlgorithm");
  std::optional<AesAlgorithm> name;
  std::optional<uint16_t> length;
  if (auto m = member(c, o, "name")) name = read_named<AesAlgorithm>(c, *m, kAesNames);
  if (auto m = member(c, o, "length")) length = static_cast<uint16_t>(read_uint(c, *m, 16));
  return AesKeyAlgorithm{required(name, "name"), required(length, "length")};
}

RsaHashedKeyGenParams read_rsa_key_gen_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::Local<v8::Object> o = dictionary(c, v, "RsaHashedKeyGenParams");
  std::optional<RsaAlgorithm> name;
  std::optional<uint32_t> modulus;
  std::optional<ByteString> exponent;
  std::optional<CryptoHash> hash;
  if (auto m = member(c, o, "name")) name = read_named<RsaAlgorithm>(c, *m, kRsaNames);
  if (auto m = member(c, o, "modulusLength")) modulus = static_cast<uint32_t>(read_uint(c, *m, 32));
  if (auto m = member(c, o, "publicExponent")) exponent = read_bytes(c, *m);
  if (auto m = member(c, o, "hash")) hash = read_hash(c, *m);
  const RsaAlgorithm n = required(name, "name");
  const uint32_t bits = required(modulus, "modulusLength");
  if (!exponent) missing_field("publicExponent");
  return RsaHashedKeyGenParams{n, bits, std::move(*exponent), required(hash, "hash")};
}

RsaHashedImportParams read_rsa_import_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::Local<v8::Object> o = dictionary(c, v, "RsaHashedImportParams");
  std::optional<RsaAlgorithm> name;
  std::optional<CryptoHash> hash;
  if (auto m = member(c, o, "name")) name = read_named<RsaAlgorithm>(c, *m, kRsaNames);
  if (auto m = member(c, o, "hash")) hash = read_hash(c, *m);
  return RsaHashedImportParams{required(name, "name"), required(hash, "hash")};
}

RsaOaepParams read_rsa_oaep_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::Local<v8::Object> o = dictionary(c, v, "RsaOaepParams");
  return RsaOaepParams{optional_bytes(c, member(c, o, "label"))};
}

RsaPssParams read_rsa_pss_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::Local<v8::Object> o = dictionary(c, v, "RsaPssParams");
  std::optional<uint32_t> salt;
  if (auto m = member(c, o, "saltLength")) salt = static_cast<uint32_t>(read_uint(c, *m, 32));
  return RsaPssParams{required(salt, "saltLength")};
}

HkdfParams read_hkdf_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::Local<v8::Object> o = dictionary(c, v, "HkdfParams");
  std::optional<CryptoHash> hash;
  std::optional<ByteString> salt;
  std::optional<ByteString> info;
  if (auto m = member(c, o, "hash")) hash = read_hash(c, *m);
  if (auto m = member(c, o, "salt")) salt = read_bytes(c, *m);
  if (auto m = member(c, o, "info")) info = read_bytes(c, *m);
  const CryptoHash h = required(hash, "hash");
  if (!salt) missing_field("salt");
  if (!info) missing_field("info");
  return HkdfParams{h, std::move(*salt), std::move(*info)};
}

HmacImportParams read_hmac_import_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::Local<v8::Object> o = dictionary(c, v, "HmacImportParams");
  std::optional<CryptoHash> hash;
  std::optional<uint32_t> length;
  if (auto m = member(c, o, "hash")) hash = read_hash(c, *m);
  if (auto m = member(c, o, "length"); m && !(*m)->IsNull()) {
    length = static_cast<uint32_t>(read_uint(c, *m, 32));
  }
  return HmacImportParams{required(hash, "hash"), length};
}

Pbkdf2Params read_pbkdf2_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::Local<v8::Object> o = dictionary(c, v, "Pbkdf2Params");
  std::optional<CryptoHash> hash;
  std::optional<uint32_t> iterations;
  std::optional<ByteString> salt;
  if (auto m = member(c, o, "hash")) hash = read_hash(c, *m);
  if (auto m = member(c, o, "iterations")) iterations = static_cast<uint32_t>(read_uint(c, *m, 32));
  if (auto m = member(c, o, "salt")) salt = read_bytes(c, *m);
  const CryptoHash h = required(hash, "hash");
  const uint32_t n = required(iterations, "iterations");
  if (!salt) missing_field("salt");
  return Pbkdf2Params{h, n, std::move(*salt)};
}

// ---- unions

CryptoHash read_digest_algorithm(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  return read_hash(c, v);
}

SignVerifyAlgorithm read_sign_verify_algorithm(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  const std::string n = get_name(c, v);
  if (n == "rsassa-pkcs1-v1_5") return RsassaPkcs1v15{};
  if (n == "rsa-pss") return read_rsa_pss_params(c, v);
  if (n == "ecdsa") return read_ecdsa_params(c, v);
  if (n == "hmac") return Hmac{};
  if (n == "ed25519") return Ed25519{};
  not_in_union_access();
}

EncryptDecryptAlgorithm read_encrypt_decrypt_algorithm(v8::Local<v8::Context> c,
                                                       v8::Local<v8::Value> v) {
  const std::string n = get_name(c, v);
  if (n == "rsa-oaep") return read_rsa_oaep_params(c, v);
  if (n == "aes-ctr") return read_aes_ctr_params(c, v);
  if (n == "aes-cbc") return read_aes_cbc_params(c, v);
  if (n == "aes-gcm") return read_aes_gcm_params(c, v);
  not_in_union_access();
}

KeyGenParams read_key_gen_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  const std::string n = get_name(c, v);
  if (is_rsa(n)) return read_rsa_key_gen_params(c, v);
  if (n == "ecdsa" || n == "ecdh") return read_ec_key_algorithm(c, v);
  if (n == "hmac") return read_hmac_import_params(c, v);
  if (aes_mode(n)) return read_aes_key_algorithm(c, v);
  if (n == "aes-kw") return AesKw{};
  if (n == "ed25519") return Ed25519{};
  if (n == "x25519") return X25519{};
  not_in_union_supported(n);
}

ImportKeyAlgorithm read_import_key_algorithm(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  const std::string n = get_name(c, v);
  if (is_rsa(n)) return read_rsa_import_params(c, v);
  if (n == "ecdsa" || n == "ecdh") return read_ec_key_algorithm(c, v);
  if (n == "hmac") return read_hmac_import_params(c, v);
  if (auto mode = aes_mode(n)) return AesMode{*mode};
  if (n == "aes-kw") return AesKw{};
  if (n == "pbkdf2") return Pbkdf2{};
  if (n == "hkdf") return Hkdf{};
  if (n == "ed25519") return Ed25519{};
  if (n == "x25519") return X25519{};
  not_in_union_supported(n);
}

KeyDeriveParams read_key_derive_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  const std::string n = get_name(c, v);
  if (n == "ecdh") {
    v8::Local<v8::Object> o = dictionary(c, v, "EcdhKeyDeriveParams");
    v8::Local<v8::Value> peer;
    {
      v8::TryCatch try_catch(c->GetIsolate());
      if (!o->Get(c, str(c->GetIsolate(), "public")).ToLocal(&peer)) {
        if (try_catch.HasTerminated()) {
          try_catch.ReThrow();
          script_threw();
        }
        type_error("ECDH algorithm requires 'public' parameter");
      }
    }
    return EcdhKeyDeriveParams{crypto_key_from_v8(c, peer)};
  }
  if (n == "hkdf") return read_hkdf_params(c, v);
  if (n == "pbkdf2") return read_pbkdf2_params(c, v);
  if (n == "x25519") return X25519{};
  not_in_union_access();
}

DerivedKeyAlgorithm read_derived_key_algorithm(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  const std::string n = get_name(c, v);
  if (n == "hmac") return read_hmac_import_params(c, v);
  if (aes_mode(n)) return read_aes_key_algorithm(c, v);
  if (n == "aes-kw") return AesKw{};
  not_in_union_supported(n);
}

void read_wrap_key_algorithm(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  (void)read_enum(c, v, std::span<const std::string_view>());
  // read_enum never matches an empty list.
  internal_error("an algorithm matched the empty list");
}

// ---- script forms

v8::Local<v8::Object> null_proto_object(v8::Local<v8::Context> c) {
  v8::Isolate* isolate = c->GetIsolate();
  return v8::Object::New(isolate, v8::Null(isolate), nullptr, nullptr, 0);
}

void set_property(v8::Local<v8::Context> c, v8::Local<v8::Object> o, std::string_view key,
                  v8::Local<v8::Value> value) {
  if (!o->CreateDataProperty(c, str(c->GetIsolate(), key), value).FromMaybe(false)) {
    internal_error(fmt::format("failed to set {}", key));
  }
}

v8::Local<v8::Object> hash_object(v8::Local<v8::Context> c, CryptoHash hash) {
  v8::Local<v8::Object> o = null_proto_object(c);
  set_property(c, o, "name", str(c->GetIsolate(), name_of(hash)));
  return o;
}

v8::Local<v8::Value> usages_to_v8(v8::Local<v8::Context> c, const KeyUsages& usages) {
  v8::Isolate* isolate = c->GetIsolate();
  v8::Local<v8::Array> out = v8::Array::New(isolate, static_cast<int>(usages.list().size()));
  for (size_t i = 0; i < usages.list().size(); ++i) {
    if (!out->CreateDataProperty(c, static_cast<uint32_t>(i),
                                 str(isolate, name_of(usages.list()[i])))
             .FromMaybe(false)) {
      internal_error("failed to set a usage");
    }
  }
  return out;
}

}  // namespace quorva::isolate::subtle_crypto
