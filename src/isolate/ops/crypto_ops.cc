// The twelve ops behind `crypto.subtle`: each reads its arguments in position order (a failure
// carries the label "op_crypto_subtle_<op> arg<N>"), checks the key's usage and kind, runs the
// family's primitive and sets the result. Keys made here enter the isolate's store only in the
// last step, once every check has passed.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>

#include "isolate/host_errors.h"
#include "isolate/js_environment.h"
#include "isolate/ops/op_table.h"
#include "isolate/ops/subtle_crypto/algorithms.h"
#include "isolate/slots.h"
#include "isolate/termination.h"

namespace quorva::isolate::ops {

namespace sc = subtle_crypto;

namespace {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// Runs `body`; a script exception raised while reading a value propagates to the script as it
// was thrown, every other failure goes to the op table's error handling.
template <typename F>
void run_op(const OpCall& call, F&& body) {
  v8::TryCatch try_catch(call.isolate);
  try {
    body();
  } catch (const errors::Error& e) {
    if (try_catch.HasCaught() && (e.is<sc::ScriptThrew>() || try_catch.HasTerminated())) {
      try_catch.ReThrow();
      return;
    }
    throw;
  }
}

// Argument `n` read by `read`; its failure carries the position's label.
template <typename F>
auto arg(std::string_view op, int n, F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (errors::Error& e) {
    throw std::move(e.context(fmt::format("{} arg{}", op, n)));
  }
}

bool extractable_arg(const OpCall& call, int n) { return call.arg(n)->IsTrue(); }

std::optional<uint64_t> length_arg(const OpCall& call, int n) {
  v8::Local<v8::Value> v = call.arg(n);
  if (v->IsNullOrUndefined()) return std::nullopt;
  return sc::read_uint(call.context, v, 64);
}

ExecutionHandle* execution_handle(v8::Isolate* isolate) {
  IsolateSlots* slots = IsolateSlots::of(isolate);
  return slots == nullptr ? nullptr : slots->get<ExecutionHandle>();
}

sc::RunControl run_control(const OpCall& call) {
  v8::Isolate* isolate = call.isolate;
  const OpCall* c = &call;
  return sc::RunControl{
      [c] { (void)c->state().js_environment().crypto_rng(); },
      [isolate] {
        ExecutionHandle* h = execution_handle(isolate);
        return h != nullptr && h->is_terminated();
      },
      [isolate] {
        if (ExecutionHandle* h = execution_handle(isolate)) h->check_terminated();
      },
  };
}

[[noreturn]] void not_implemented(const OpCall& call, std::string_view method,
                                  std::string_view algorithm) {
  throw_uncatchable_developer_error(
      call, fmt::format("Not implemented: crypto.subtle.{} for {}. {}", method, algorithm,
                        kNotImplementedHint));
}

[[noreturn]] void wrong_kind() {
  sc::dom_error("InvalidAccessError", "invalid algorithm for key");
}

void set_bytes(const OpCall& call, sc::ByteString bytes) {
  finish(call, OwnedArrayBuffer{std::move(bytes)});
}

template <typename M>
const M& material(const sc::CryptoKey& key) {
  const M* m = key.as<M>();
  if (m == nullptr) wrong_kind();
  return *m;
}

sc::ByteString derive_bits_inner(const OpCall& call, std::string_view method,
                                 const sc::KeyDeriveParams& params, const sc::CryptoKey& base,
                                 std::optional<uint64_t> length) {
  return std::visit(
      overloaded{
          [&](const sc::EcdhKeyDeriveParams& p) {
            return sc::ec_derive_bits(*p.public_key, base, length);
          },
          [&](const sc::HkdfParams& p) { return sc::hkdf_derive_bits(p, base, length); },
          [&](const sc::Pbkdf2Params& p) {
            return sc::pbkdf2_derive_bits(p, base, length, run_control(call));
          },
          [&](const sc::X25519&) -> sc::ByteString { not_implemented(call, method, "X25519"); },
      },
      params);
}

}  // namespace

void op_crypto_subtle_digest(const OpCall& call) {
  run_op(call, [&] {
    constexpr std::string_view op = "op_crypto_subtle_digest";
    const sc::CryptoHash hash =
        arg(op, 1, [&] { return sc::read_digest_algorithm(call.context, call.arg(1)); });
    sc::ByteString data = arg(op, 2, [&] { return sc::read_bytes(call.context, call.arg(2)); });
    const EVP_MD* md = sc::message_digest(hash);
    sc::ByteString out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) {
      sc::internal_error("EVP_Digest failed", true);
    }
    out.resize(length);
    set_bytes(call, std::move(out));
  });
}

void op_crypto_subtle_sign(const OpCall& call) {
  run_op(call, [&] {
    constexpr std::string_view op = "op_crypto_subtle_sign";
    sc::SignVerifyAlgorithm algorithm =
        arg(op, 1, [&] { return sc::read_sign_verify_algorithm(call.context, call.arg(1)); });
    auto key = arg(op, 2, [&] { return sc::crypto_key_from_v8(call.context, call.arg(2)); });
    sc::ByteString data = arg(op, 3, [&] { return sc::read_bytes(call.context, call.arg(3)); });
    key->check_usage(sc::KeyUsage::Sign);
    sc::ByteString out = std::visit(
        overloaded{
            [&](const sc::RsassaPkcs1v15&) {
              return sc::rsa_sign(material<sc::RsaPrivateMaterial>(*key), false, 0,
                                  run_control(call), data);
            },
            [&](const sc::RsaPssParams& p) {
              return sc::rsa_sign(material<sc::RsaPrivateMaterial>(*key), true, p.salt_length,
                                  run_control(call), data);
            },
            [&](const sc::EcdsaParams& p) {
              const auto& m = material<sc::EcPrivateMaterial>(*key);
              run_control(call).require_crypto_rng();
              return sc::ec_sign(m, p.hash, data);
            },
            [&](const sc::Hmac&) {
              return sc::hmac_sign(material<sc::HmacMaterial>(*key), data);
            },
            [&](const sc::Ed25519&) {
              return sc::ed25519_sign(material<sc::Ed25519PrivateMaterial>(*key), data);
            },
        },
        algorithm);
    set_bytes(call, std::move(out));
  });
}

void op_crypto_subtle_verify(const OpCall& call) {
  run_op(call, [&] {
    constexpr std::string_view op = "op_crypto_subtle_verify";
    sc::SignVerifyAlgorithm algorithm =
        arg(op, 1, [&] { return sc::read_sign_verify_algorithm(call.context, call.arg(1)); });
    auto key = arg(op, 2, [&] { return sc::crypto_key_from_v8(call.context, call.arg(2)); });
    sc::ByteString signature =
        arg(op, 3, [&] { return sc::read_bytes(call.context, call.arg(3)); });
    sc::ByteString data = arg(op, 4, [&] { return sc::read_bytes(call.context, call.arg(4)); });
    key->check_usage(sc::KeyUsage::Verify);
    const bool ok = std::visit(
        overloaded{
            [&](const sc::RsassaPkcs1v15&) {
              return sc::rsa_verify(material<sc::RsaPublicMaterial>(*key), false, 0, data,
                                    signature);
            },
            [&](const sc::RsaPssParams& p) {
              return sc::rsa_verify(material<sc::RsaPublicMaterial>(*key), true, p.salt_length,
                                    data, signature);
            },
            [&](const sc::EcdsaParams& p) {
              return sc::ec_verify(material<sc::EcPublicMaterial>(*key), p.hash, data, signature);
            },
            [&](const sc::Hmac&) {
              return sc::hmac_verify(material<sc::HmacMaterial>(*key), data, signature);
            },
            [&](const sc::Ed25519&) {
              return sc::ed25519_verify(material<sc::Ed25519PublicMaterial>(*key), data,
                                        signature);
            },
        },
        algorithm);
    finish(call, ok);
  });
}

namespace {

void encrypt_or_decrypt(const OpCall& call, bool encrypt) {
  run_op(call, [&] {
    const std::string_view op = encrypt ? "op_crypto_subtle_encrypt" : "op_crypto_subtle_decrypt";
    sc::EncryptDecryptAlgorithm algorithm = arg(
        op, 1, [&] { return sc::read_encrypt_decrypt_algorithm(call.context, call.arg(1)); });
    auto key = arg(op, 2, [&] { return sc::crypto_key_from_v8(call.context, call.arg(2)); });
    sc::ByteString data = arg(op, 3, [&] { return sc::read_bytes(call.context, call.arg(3)); });
    key->check_usage(encrypt ? sc::KeyUsage::Encrypt : sc::KeyUsage::Decrypt);
    sc::ByteString out = std::visit(
        overloaded{
            [&](const sc::RsaOaepParams& p) {
              if (encrypt) {
                const auto& m = material<sc::RsaPublicMaterial>(*key);
                run_control(call).require_crypto_rng();
                return sc::rsa_encrypt_oaep(m, p, data);
              }
              return sc::rsa_decrypt_oaep(material<sc::RsaPrivateMaterial>(*key), p, data);
            },
            [&](const sc::AesCtrParams& p) {
              return sc::aes_crypt_ctr(material<sc::AesMaterial>(*key), p, std::move(data));
            },
            [&](const sc::AesCbcParams& p) {
              const auto& m = material<sc::AesMaterial>(*key);
              return encrypt ? sc::aes_encrypt_cbc(m, p, std::move(data))
                             : sc::aes_decrypt_cbc(m, p, std::move(data));
            },
            [&](const sc::AesGcmParams& p) {
              const auto& m = material<sc::AesMaterial>(*key);
              return encrypt ? sc::aes_encrypt_gcm(m, p, std::move(data))
                             : sc::aes_decrypt_gcm(m, p, std::move(data));
            },
        },
        algorithm);
    set_bytes(call, std::move(out));
  });
}

}  // namespace

void op_crypto_subtle_encrypt(const OpCall& call) { encrypt_or_decrypt(call, true); }
void op_crypto_subtle_decrypt(const OpCall& call) { encrypt_or_decrypt(call, false); }

void op_crypto_subtle_generate_key(const OpCall& call) {
  run_op(call, [&] {
    constexpr std::string_view op = "op_crypto_subtle_generate_key";
    sc::KeyGenParams params =
        arg(op, 1, [&] { return sc::read_key_gen_params(call.context, call.arg(1)); });
    const bool extractable = extractable_arg(call, 2);
    sc::KeyUsages usages = arg(op, 3, [&] { return sc::read_usages(call.context, call.arg(3)); });
    sc::RunControl run = run_control(call);
    run.require_crypto_rng();
    sc::CryptoKeyOrPair out = std::visit(
        overloaded{
            [&](const sc::RsaHashedKeyGenParams& p) -> sc::CryptoKeyOrPair {
              return sc::rsa_generate_keypair(p, extractable, std::move(usages), run);
            },
            [&](const sc::EcKeyAlgorithm& p) -> sc::CryptoKeyOrPair {
              return sc::ec_generate_keypair(p.name, p.named_curve, extractable,
                                             std::move(usages));
            },
            [&](const sc::HmacImportParams& p) -> sc::CryptoKeyOrPair {
              return sc::hmac_generate_key(p, extractable, std::move(usages));
            },
            [&](const sc::AesKeyAlgorithm& p) -> sc::CryptoKeyOrPair {
              return sc::aes_generate_key(p.length, p.name, extractable, std::move(usages));
            },
            [&](const sc::AesKw&) -> sc::CryptoKeyOrPair {
              not_implemented(call, "generateKey", "AES-KW");
            },
            [&](const sc::Ed25519&) -> sc::CryptoKeyOrPair {
              return sc::ed25519_generate_keypair(extractable, std::move(usages));
            },
            [&](const sc::X25519&) -> sc::CryptoKeyOrPair {
              return sc::x25519_generate_keypair(extractable, std::move(usages));
            },
        },
        params);
    if (auto* key = std::get_if<sc::CryptoKey>(&out)) {
      key->check_useless();
    } else {
      std::get<sc::CryptoKeyPair>(out).private_key.check_useless();
    }
    call.set_result(sc::crypto_key_or_pair_to_v8(call.context, std::move(out)));
  });
}

void op_crypto_subtle_import_key(const OpCall& call) {
  run_op(call, [&] {
    constexpr std::string_view op = "op_crypto_subtle_import_key";
    const sc::KeyFormat format =
        arg(op, 1, [&] { return sc::read_format(call.context, call.arg(1)); });
    sc::KeyData data = arg(op, 2, [&] { return sc::key_data_from_v8(call.context, call.arg(2)); });
    sc::ImportKeyAlgorithm algorithm =
        arg(op, 3, [&] { return sc::read_import_key_algorithm(call.context, call.arg(3)); });
    const bool extractable = extractable_arg(call, 4);
    sc::KeyUsages usages = arg(op, 5, [&] { return sc::read_usages(call.context, call.arg(5)); });

    sc::ImportKeyInput input = [&]() -> sc::ImportKeyInput {
      auto* bytes = std::get_if<sc::ByteString>(&data);
      switch (format) {
        case sc::KeyFormat::Raw:
          if (bytes) return sc::RawInput{std::move(*bytes)};
          break;
        case sc::KeyFormat::Pkcs8:
          if (bytes) return sc::Pkcs8Input{std::move(*bytes)};
          break;
        case sc::KeyFormat::Spki:
          if (bytes) return sc::SpkiInput{std::move(*bytes)};
          break;
        case sc::KeyFormat::Jwk:
          if (!bytes) return std::get<sc::JsonWebKey>(std::move(data));
          break;
      }
      sc::type_error(fmt::format("wrong keyData for format {}",
                                 sc::name_of(format, sc::kFormatVariants)));
    }();

    sc::CryptoKey key = std::visit(
        overloaded{
            [&](const sc::RsaHashedImportParams& p) {
              return sc::rsa_import_key(std::move(input), p.name, p.hash, extractable,
                                        std::move(usages));
            },
            [&](const sc::EcKeyAlgorithm& p) {
              return sc::ec_import_key(std::move(input), p.name, p.named_curve, extractable,
                                       std::move(usages));
            },
            [&](const sc::HmacImportParams& p) {
              return sc::hmac_import_key(std::move(input), p, extractable, std::move(usages));
            },
            [&](const sc::AesMode& p) {
              return sc::aes_import_key(std::move(input), p.mode, extractable, std::move(usages));
            },
            [&](const sc::AesKw&) -> sc::CryptoKey {
              not_implemented(call, "importKey", "AES-KW");
            },
            [&](const sc::Pbkdf2&) {
              return sc::pbkdf2_import_key(std::move(input), extractable, std::move(usages));
            },
            [&](const sc::Hkdf&) {
              return sc::hkdf_import_key(std::move(input), extractable, std::move(usages));
            },
            [&](const sc::Ed25519&) {
              return sc::ed25519_import_key(std::move(input), extractable, std::move(usages));
            },
            [&](const sc::X25519&) {
              return sc::x25519_import_key(std::move(input), extractable, std::move(usages));
            },
        },
        algorithm);
    key.check_useless();
    call.set_result(sc::crypto_key_to_v8(call.context, std::move(key)));
  });
}

void op_crypto_subtle_export_key(const OpCall& call) {
  run_op(call, [&] {
    constexpr std::string_view op = "op_crypto_subtle_export_key";
    const sc::KeyFormat format =
        arg(op, 1, [&] { return sc::read_format(call.context, call.arg(1)); });
    auto key = arg(op, 2, [&] { return sc::crypto_key_from_v8(call.context, call.arg(2)); });
    if (!key->extractable) sc::dom_error("InvalidAccessError", "key is not extractable");
    sc::KeyData out = std::visit(
        overloaded{
            [&](const sc::Pbkdf2Material&) -> sc::KeyData {
              sc::dom_error("NotSupportedError", "PBKDF2 keys are not exportable");
            },
            [&](const sc::HkdfMaterial&) -> sc::KeyData {
              sc::dom_error("NotSupportedError", "HKDF keys are not exportable");
            },
            [&](const sc::HmacMaterial& m) { return sc::hmac_export_key(m, format); },
            [&](const sc::AesMaterial& m) { return sc::aes_export_key(m, format); },
            [&](const sc::RsaPrivateMaterial& m) { return sc::rsa_export_private(m, format); },
            [&](const sc::RsaPublicMaterial& m) { return sc::rsa_export_public(m, format); },
            [&](const sc::EcPrivateMaterial& m) { return sc::ec_export_private(m, format); },
            [&](const sc::EcPublicMaterial& m) { return sc::ec_export_public(m, format); },
            [&](const sc::Ed25519PrivateMaterial& m) {
              return sc::ed25519_export_private(m, format);
            },
            [&](const sc::Ed25519PublicMaterial& m) {
              return sc::ed25519_export_public(m, format);
            },
            [&](const sc::X25519PrivateMaterial& m) {
              return sc::x25519_export_private(m, format);
            },
            [&](const sc::X25519PublicMaterial& m) {
              return sc::x25519_export_public(m, format);
            },
        },
        key->material);
    if (auto* jwk = std::get_if<sc::JsonWebKey>(&out)) {
      std::vector<std::string> ops;
      for (sc::KeyUsage u : key->usages.list()) ops.emplace_back(sc::name_of(u));
      jwk->key_ops = std::move(ops);
      jwk->ext = key->extractable;
    }
    call.set_result(sc::key_data_to_v8(call.context, std::move(out)));
  });
}

void op_crypto_subtle_derive_bits(const OpCall& call) {
  run_op(call, [&] {
    constexpr std::string_view op = "op_crypto_subtle_derive_bits";
    sc::KeyDeriveParams params =
        arg(op, 1, [&] { return sc::read_key_derive_params(call.context, call.arg(1)); });
    auto base = arg(op, 2, [&] { return sc::crypto_key_from_v8(call.context, call.arg(2)); });
    std::optional<uint64_t> length = arg(op, 3, [&] { return length_arg(call, 3); });
    base->check_usage(sc::KeyUsage::DeriveBits);
    set_bytes(call, derive_bits_inner(call, "deriveBits", params, *base, length));
  });
}

void op_crypto_subtle_derive_key(const OpCall& call) {
  run_op(call, [&] {
    constexpr std::string_view op = "op_crypto_subtle_derive_key";
    sc::KeyDeriveParams params =
        arg(op, 1, [&] { return sc::read_key_derive_params(call.context, call.arg(1)); });
    auto base = arg(op, 2, [&] { return sc::crypto_key_from_v8(call.context, call.arg(2)); });
    sc::DerivedKeyAlgorithm derived =
        arg(op, 3, [&] { return sc::read_derived_key_algorithm(call.context, call.arg(3)); });
    const bool extractable = extractable_arg(call, 4);
    sc::KeyUsages usages = arg(op, 5, [&] { return sc::read_usages(call.context, call.arg(5)); });
    base->check_usage(sc::KeyUsage::DeriveKey);
    const uint32_t length = std::visit(
        overloaded{
            [&](const sc::HmacImportParams& p) { return sc::hmac_get_key_length(p); },
            [&](const sc::AesKeyAlgorithm& p) { return sc::aes_get_key_length(p); },
            [&](const sc::AesKw&) -> uint32_t { not_implemented(call, "deriveKey", "AES-KW"); },
        },
        derived);
    sc::ByteString bits = derive_bits_inner(call, "deriveKey", params, *base, length);
    sc::CryptoKey key = std::visit(
        overloaded{
            [&](const sc::HmacImportParams& p) {
              return sc::hmac_import_key(sc::RawInput{std::move(bits)}, p, extractable,
                                         std::move(usages));
            },
            [&](const sc::AesKeyAlgorithm& p) {
              return sc::aes_import_key(sc::RawInput{std::move(bits)}, p.name, extractable,
                                        std::move(usages));
            },
            [&](const sc::AesKw&) -> sc::CryptoKey { not_implemented(call, "deriveKey", "AES-KW"); },
        },
        derived);
    key.check_useless();
    call.set_result(sc::crypto_key_to_v8(call.context, std::move(key)));
  });
}

void op_crypto_subtle_wrap_key(const OpCall& call) {
  run_op(call, [&] {
    constexpr std::string_view op = "op_crypto_subtle_wrap_key";
    (void)arg(op, 1, [&] { return sc::read_format(call.context, call.arg(1)); });
    (void)arg(op, 2, [&] { return sc::crypto_key_from_v8(call.context, call.arg(2)); });
    (void)arg(op, 3, [&] { return sc::crypto_key_from_v8(call.context, call.arg(3)); });
    arg(op, 4, [&] { sc::read_wrap_key_algorithm(call.context, call.arg(4)); });
  });
}

void op_crypto_subtle_unwrap_key(const OpCall& call) {
  run_op(call, [&] {
    constexpr std::string_view op = "op_crypto_subtle_unwrap_key";
    (void)arg(op, 1, [&] { return sc::read_format(call.context, call.arg(1)); });
    (void)arg(op, 2, [&] { return sc::read_bytes(call.context, call.arg(2)); });
    (void)arg(op, 3, [&] { return sc::crypto_key_from_v8(call.context, call.arg(3)); });
    arg(op, 4, [&] { sc::read_wrap_key_algorithm(call.context, call.arg(4)); });
  });
}

}  // namespace quorva::isolate::ops
