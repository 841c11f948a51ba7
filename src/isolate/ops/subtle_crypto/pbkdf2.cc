// PBKDF2 (RFC 8018 section 5.2, PRF HMAC) computed in slices: the iteration count reaches
// 2^32 - 1, far past what a run's time limit allows, and native work cannot be interrupted by the
// engine; so the chain checks the run's termination every slice and ends with it.
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "isolate/ops/subtle_crypto/algorithms.h"

namespace quorva::isolate::subtle_crypto {

namespace {

constexpr uint64_t kMaxBits = 524288;
constexpr uint64_t kSlice = 65536;

[[noreturn]] void derive_failed() { internal_error("pbkdf2 derive failed", true); }

}  // namespace

ByteString pbkdf2_derive_bits(const Pbkdf2Params& params, const CryptoKey& base,
                              std::optional<uint64_t> length, const RunControl& run) {
  if (params.iterations == 0) dom_error("OperationError", "iterations cannot be zero");
  if (!length) dom_error("OperationError", "length cannot be null");
  if (*length % 8 != 0) dom_error("OperationError", "length must be a multiple of 8");
  if (*length > kMaxBits) {
    dom_error("OperationError", fmt::format("cannot generate more than {} bits", kMaxBits));
  }
  const auto* material = base.as<Pbkdf2Material>();
  if (material == nullptr) dom_error("InvalidAccessError", "Key algorithm mismatch");

  const EVP_MD* md = message_digest(params.hash);
  const size_t h_len = static_cast<size_t>(EVP_MD_get_size(md));
  ByteString out(*length / 8);
  if (out.empty()) return out;

  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  MacCtx ctx(mac == nullptr ? nullptr : EVP_MAC_CTX_new(mac));
  EVP_MAC_free(mac);
  OSSL_PARAM digest[] = {OSSL_PARAM_construct_utf8_string(
                             OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
                         OSSL_PARAM_construct_end()};
  // An empty password keys HMAC with zero bytes; the library wants a non-null pointer then.
  static const uint8_t kEmpty = 0;
  const uint8_t* password =
      material->secret.bytes.empty() ? &kEmpty : material->secret.bytes.data();
  if (!ctx || EVP_MAC_init(ctx.get(), password, material->secret.bytes.size(), digest) != 1) {
    derive_failed();
  }

  ByteString u(h_len);
  ByteString t(h_len);
  uint64_t since_check = 0;
  for (size_t offset = 0, block = 1; offset < out.size(); offset += h_len, ++block) {
    const uint8_t index[4] = {static_cast<uint8_t>(block >> 24), static_cast<uint8_t>(block >> 16),
                              static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
    size_t written = 0;
    if (EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(ctx.get(), params.salt.data(), params.salt.size()) != 1 ||
        EVP_MAC_update(ctx.get(), index, sizeof index) != 1 ||
        EVP_MAC_final(ctx.get(), u.data(), &written, u.size()) != 1) {
      derive_failed();
    }
    t = u;
    for (uint64_t i = 1; i < params.iterations; ++i) {
      if (++since_check == kSlice) {
        since_check = 0;
        if (run.is_terminated && run.is_terminated()) {
          OPENSSL_cleanse(t.data(), t.size());
          OPENSSL_cleanse(u.data(), u.size());
          if (run.end_if_terminated) run.end_if_terminated();
          internal_error("the run ended during PBKDF2");
        }
      }
      if (EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) != 1 ||
          EVP_MAC_update(ctx.get(), u.data(), u.size()) != 1 ||
          EVP_MAC_final(ctx.get(), u.data(), &written, u.size()) != 1) {
        derive_failed();
      }
      for (size_t j = 0; j < h_len; ++j) t[j] ^= u[j];
    }
    std::copy_n(t.begin(), std::min(h_len, out.size() - offset), out.begin() + offset);
  }
  OPENSSL_cleanse(t.data(), t.size());
  OPENSSL_cleanse(u.data(), u.size());
  return out;
}

}  // namespace quorva::isolate::subtle_crypto
