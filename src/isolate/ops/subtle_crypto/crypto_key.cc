#include "isolate/ops/subtle_crypto/crypto_key.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "isolate/convert.h"
#include "isolate/slots.h"
#include "isolate/udf_runtime.h"

namespace quorva::isolate::subtle_crypto {

namespace {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

void finalize(const v8::WeakCallbackInfo<void>& info) {
  IsolateSlots* slots = IsolateSlots::of(info.GetIsolate());
  CryptoKeyStore* store = slots == nullptr ? nullptr : slots->get<CryptoKeyStore>();
  if (store == nullptr) return;
  store->remove(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info.GetParameter())));
}

void define(v8::Local<v8::Context> c, v8::Local<v8::Object> o, std::string_view key,
            v8::Local<v8::Value> value) {
  const auto attributes = static_cast<v8::PropertyAttribute>(v8::ReadOnly | v8::DontDelete);
  if (!o->DefineOwnProperty(c, str(c->GetIsolate(), key), value, attributes).FromMaybe(false)) {
    internal_error(fmt::format("failed to define {}", key));
  }
}

v8::Local<v8::Object> named(v8::Local<v8::Context> c, std::string_view name) {
  v8::Local<v8::Object> o = null_proto_object(c);
  set_property(c, o, "name", str(c->GetIsolate(), name));
  return o;
}

v8::Local<v8::Object> rsa_algorithm(v8::Local<v8::Context> c, const RsaHashedKeyGenParams& a) {
  v8::Isolate* isolate = c->GetIsolate();
  v8::Local<v8::Object> o = named(c, name_of(a.name));
  set_property(c, o, "modulusLength", v8::Number::New(isolate, a.modulus_length));
  set_property(c, o, "publicExponent", to_v8(c, ByteList{a.public_exponent}));
  set_property(c, o, "hash", hash_object(c, a.hash));
  return o;
}

v8::Local<v8::Object> ec_algorithm(v8::Local<v8::Context> c, const EcKeyAlgorithm& a) {
  v8::Local<v8::Object> o = named(c, name_of(a.name));
  set_property(c, o, "namedCurve", str(c->GetIsolate(), name_of(a.named_curve)));
  return o;
}

}  // namespace

SecretBytes::~SecretBytes() {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void CryptoKey::check_usage(KeyUsage usage) const {
  if (!usages.contains(usage)) {
    dom_error("InvalidAccessError",
              fmt::format("CryptoKey does not have \"{}\" usage", name_of(usage)));
  }
}

void CryptoKey::check_useless() const {
  if ((type == KeyType::Secret || type == KeyType::Private) && usages.empty()) {
    dom_error("SyntaxError", "invalid key usages");
  }
}

uint64_t CryptoKeyStore::reserve() {
  if (!free_.empty()) {
    const uint64_t id = free_.back();
    free_.pop_back();
    return id;
  }
  entries_.emplace_back();
  return entries_.size() - 1;
}

void CryptoKeyStore::fill(uint64_t id, Entry entry) { entries_[id].emplace(std::move(entry)); }

void CryptoKeyStore::release(uint64_t id) {
  if (id < entries_.size() && !entries_[id]) free_.push_back(id);
}

void CryptoKeyStore::remove(uint64_t id) {
  if (id >= entries_.size() || !entries_[id]) return;
  entries_[id].reset();
  free_.push_back(id);
}

const CryptoKeyStore::Entry* CryptoKeyStore::find(uint64_t id) const {
  if (id >= entries_.size() || !entries_[id]) return nullptr;
  return &*entries_[id];
}

v8::Local<v8::FunctionTemplate> get_crypto_key_template(v8::Isolate* isolate) {
  return udf_runtime::crypto_key_template(isolate);
}

v8::Local<v8::Object> algorithm_to_v8(v8::Local<v8::Context> c, const KeyMaterial& m) {
  v8::Isolate* isolate = c->GetIsolate();
  return std::visit(
      overloaded{
          [&](const Pbkdf2Material&) { return named(c, "PBKDF2"); },
          [&](const HkdfMaterial&) { return named(c, "HKDF"); },
          [&](const HmacMaterial& k) {
            v8::Local<v8::Object> o = named(c, "HMAC");
            set_property(c, o, "hash", hash_object(c, k.algorithm.hash));
            set_property(c, o, "length", v8::Number::New(isolate, k.algorithm.length));
            return o;
          },
          [&](const AesMaterial& k) {
            v8::Local<v8::Object> o = named(c, name_of(k.algorithm.name));
            set_property(c, o, "length", v8::Number::New(isolate, k.algorithm.length));
            return o;
          },
          [&](const RsaPrivateMaterial& k) { return rsa_algorithm(c, k.algorithm); },
          [&](const RsaPublicMaterial& k) { return rsa_algorithm(c, k.algorithm); },
          [&](const EcPrivateMaterial& k) { return ec_algorithm(c, k.algorithm); },
          [&](const EcPublicMaterial& k) { return ec_algorithm(c, k.algorithm); },
          [&](const Ed25519PrivateMaterial&) { return named(c, "Ed25519"); },
          [&](const Ed25519PublicMaterial&) { return named(c, "Ed25519"); },
          [&](const X25519PrivateMaterial&) { return named(c, "X25519"); },
          [&](const X25519PublicMaterial&) { return named(c, "X25519"); },
      },
      m);
}

v8::Local<v8::Object> crypto_key_to_v8(v8::Local<v8::Context> c, CryptoKey key) {
  v8::Isolate* isolate = c->GetIsolate();
  v8::Local<v8::FunctionTemplate> tmpl = get_crypto_key_template(isolate);
  v8::Local<v8::Object> object;
  if (!tmpl->InstanceTemplate()->NewInstance(c).ToLocal(&object)) {
    internal_error("failed to create instance");
  }
  if (object->InternalFieldCount() != 1) internal_error("CryptoKey instance without its field");
  define(c, object, "type", str(isolate, name_of(key.type, kKeyTypeNames)));
  define(c, object, "extractable", v8::Boolean::New(isolate, key.extractable));
  define(c, object, "algorithm", algorithm_to_v8(c, key.material));
  define(c, object, "usages", usages_to_v8(c, key.usages));

  IsolateSlots* slots = IsolateSlots::of(isolate);
  if (slots == nullptr) internal_error("isolate without its slot table");
  CryptoKeyStore* store = slots->get<CryptoKeyStore>();
  if (store == nullptr) {
    slots->set(CryptoKeyStore());
    store = slots->get<CryptoKeyStore>();
  }
  const uint64_t id = store->reserve();
  try {
    object->SetInternalField(0, v8::BigInt::NewFromUnsigned(isolate, id));
    CryptoKeyStore::Entry entry{v8::Global<v8::Object>(isolate, object),
                                std::make_shared<const CryptoKey>(std::move(key))};
    entry.object.SetWeak(reinterpret_cast<void*>(static_cast<uintptr_t>(id)), finalize,
                         v8::WeakCallbackType::kParameter);
    store->fill(id, std::move(entry));
  } catch (...) {
    store->release(id);
    throw;
  }
  return object;
}

v8::Local<v8::Value> crypto_key_or_pair_to_v8(v8::Local<v8::Context> c, CryptoKeyOrPair k) {
  if (auto* key = std::get_if<CryptoKey>(&k)) return crypto_key_to_v8(c, std::move(*key));
  auto& pair = std::get<CryptoKeyPair>(k);
  CryptoKey public_key = std::move(pair.public_key);
  v8::Local<v8::Object> private_object = crypto_key_to_v8(c, std::move(pair.private_key));
  v8::Local<v8::Object> public_object = crypto_key_to_v8(c, std::move(public_key));
  v8::Isolate* isolate = c->GetIsolate();
  v8::Local<v8::Object> out = v8::Object::New(isolate);
  if (!out->Set(c, str(isolate, "privateKey"), private_object).FromMaybe(false) ||
      !out->Set(c, str(isolate, "publicKey"), public_object).FromMaybe(false)) {
    internal_error("failed to set the key pair's keys");
  }
  return out;
}

std::shared_ptr<const CryptoKey> crypto_key_from_v8(v8::Local<v8::Context> c,
                                                    v8::Local<v8::Value> value) {
  v8::Isolate* isolate = c->GetIsolate();
  v8::Local<v8::Function> constructor;
  if (!get_crypto_key_template(isolate)->GetFunction(c).ToLocal(&constructor)) {
    internal_error("get CryptoKey constructor");
  }
  if (!value->IsObject()) internal_error("invalid type: expected an object for a CryptoKey");
  v8::Local<v8::Object> object = value.As<v8::Object>();
  bool is_key = false;
  {
    v8::TryCatch try_catch(isolate);
    is_key = object->InstanceOf(c, constructor).FromMaybe(false);
    if (try_catch.HasTerminated()) {
      try_catch.ReThrow();
      script_threw();
    }
  }
  if (!is_key) type_error("not of type CryptoKey");
  if (object->InternalFieldCount() < 1) internal_error("missing internal field");
  v8::Local<v8::Value> field = object->GetInternalField(0);
  if (field.IsEmpty() || field->IsUndefined()) internal_error("missing internal field");
  if (!field->IsBigInt()) internal_error("invalid type: expected a BigInt in the CryptoKey");
  bool lossless = false;
  const uint64_t id = field.As<v8::BigInt>()->Uint64Value(&lossless);
  if (!lossless) internal_error("Condition failed: `ok`");
  IsolateSlots* slots = IsolateSlots::of(isolate);
  CryptoKeyStore* store = slots == nullptr ? nullptr : slots->get<CryptoKeyStore>();
  if (store == nullptr) internal_error("missing CryptoKeyStore");
  const CryptoKeyStore::Entry* entry = store->find(id);
  if (entry == nullptr) internal_error("dangling CryptoKey");
  if (entry->object.IsEmpty() || entry->object.Get(isolate) != object) {
    internal_error("CryptoKey id reused");
  }
  return entry->key;
}

}  // namespace quorva::isolate::subtle_crypto
