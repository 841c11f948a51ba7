// Validations per second of a custom JWT (provider matching, data-URL key set, signature, issuer,
// audience and time checks, claims into a user identity) against the limit: EVP_DigestVerify of
// the same signature with the key imported once. RS256 and ES256. With QUORVA_OIDC_URL (the
// loopback provider of tests/oidc, which bench/compare-jwt starts), also an OpenID Connect ID
// token minted there by npm `jose`, validated through the cached client (discovery and key set
// from its cache after the first validation), against the same raw check of its signature.
//
//   jwt_compare [validations per run]
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "authentication/id_token.h"
#include "authentication/tests/signing_keys.h"
#include "http_client/cached_http_client.h"
#include "runtime/prod.h"
#include "runtime/testing.h"
#include "value/base64.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quorva;

constexpr int kRounds = 5;
size_t g_sink = 0;  // read at exit, so the work is kept

template <typename F>
double best_rate(int n, F&& f) {
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) f();
    best = std::max(best, n / std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

class NoFetch final : public authentication::ProviderHttpClient {
 public:
  runtime::Future<authentication::ProviderResponse> request(
      authentication::ProviderRequest, authentication::HttpClientPurpose) override {
    std::abort();
  }
};

struct Result {
  double ours, peer;
};

Result run(const char* alg, int n) {
  authentication::testing::SigningKey key(alg, "k1");
  const std::string set = authentication::testing::key_set({&key});
  const auto* p = reinterpret_cast<const uint8_t*>(set.data());
  const std::string url =
      "data:application/json;base64," + value::base64::encode_standard(std::span(p, set.size()));
  const int64_t now = 1'800'000'000;
  const std::string token = key.sign(json::parse(fmt::format(
      R"({{"iss":"https://issuer.quorva.test","sub":"u1","aud":"app","iat":{},"exp":{},"org":{{"id":7}}}})",
      now - 10, now + 600)));
  const std::vector<common::auth::AuthInfo> providers{
      common::auth::AuthInfo::from_serialized(common::auth::SerializedAuthInfo::CustomJwt{
          "app", "https://issuer.quorva.test", url,
          std::string_view(alg) == "ES256" ? common::auth::SignatureAlgorithm::ES256
                                           : common::auth::SignatureAlgorithm::RS256})};
  auto rt = runtime::TestRuntime::make(1);
  NoFetch client;
  const std::chrono::system_clock::time_point t{std::chrono::seconds(now)};
  const double ours = best_rate(n, [&] {
    g_sink += rt->block_on(authentication::validate_id_token(token, client, providers, t, false))
                  .subject.size();
  });

  // The limit: the key imported once, the signature (DER for ES256) decoded once.
  const jwt::KeySet keys = jwt::KeySet::parse(set);
  const jwt::Compact c = jwt::decode(token);
  std::string sig = c.signature;
  if (std::string_view(alg) == "ES256") {
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(s, &der);
    sig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
  }
  EVP_PKEY* pkey = keys.keys()[0].key.get();
  const double peer = best_rate(n, [&] {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
    const int ok = EVP_DigestVerify(
        ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
        reinterpret_cast<const unsigned char*>(c.signing_input.data()), c.signing_input.size());
    EVP_MD_CTX_free(ctx);
    if (ok != 1) std::abort();
    g_sink += 1;
  });
  return {ours, peer};
}

// The raw check of `token`'s signature with `key` imported once (RS256).
double raw_verify_rate(int n, const std::string& token, EVP_PKEY* key) {
  const jwt::Compact c = jwt::decode(token);
  return best_rate(n, [&] {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    const int ok = EVP_DigestVerify(
        ctx, reinterpret_cast<const unsigned char*>(c.signature.data()), c.signature.size(),
        reinterpret_cast<const unsigned char*>(c.signing_input.data()), c.signing_input.size());
    EVP_MD_CTX_free(ctx);
    if (ok != 1) std::abort();
    g_sink += 1;
  });
}

Result run_oidc(const std::string& origin, int n) {
  auto rt = runtime::ProdRuntime::make(runtime::init_executor());
  http_client::CachedHttpClient client(rt, std::nullopt, "bench", http_client::RedirectPolicy{});
  const auto now = std::chrono::system_clock::now();
  const int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  authentication::ProviderRequest mint{
      "POST",
      origin + "/mint",
      {{"Content-Type", "application/json"}},
      fmt::format(R"({{"alg":"RS256","claims":{{"sub":"u1","aud":"app","iat":{},"exp":{}}}}})",
                  secs - 10, secs + 3600)};
  const authentication::ProviderResponse minted = rt->block_on(
      "mint", client.request(std::move(mint), authentication::HttpClientPurpose::Jwks));
  const json::Value answer = json::parse(minted.body);
  const std::string token = answer.find("token")->as_string();
  const std::vector<common::auth::AuthInfo> providers{common::auth::AuthInfo::from_serialized(
      common::auth::SerializedAuthInfo::Oidc{"app", origin})};
  const double ours = best_rate(n, [&] {
    g_sink += rt->block_on("validate",
                           authentication::validate_id_token(token, client, providers, now, false))
                  .subject.size();
  });
  authentication::ProviderRequest get_keys{"GET", origin + "/jwks", {}, ""};
  const authentication::ProviderResponse keys_answer = rt->block_on(
      "jwks", client.request(std::move(get_keys), authentication::HttpClientPurpose::Jwks));
  const jwt::KeySet keys = jwt::KeySet::parse(keys_answer.body);
  const jwt::Jwk* key = keys.find("rsa-1");
  if (key == nullptr) std::abort();
  return {ours, raw_verify_rate(n, token, key->key.get())};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  for (const char* alg : {"RS256", "ES256"}) {
    const Result r = run(alg, n);
    std::printf(
        "jwt custom %s vs EVP_DigestVerify: ours %.0f, peer %.0f, ratio %.2f (validations/s, "
        "higher is better)\n",
        alg, r.ours, r.peer, r.ours / r.peer);
  }
  if (const char* origin = std::getenv("QUORVA_OIDC_URL"); origin != nullptr && *origin != 0) {
    const Result r = run_oidc(origin, n);
    std::printf(
        "jwt oidc RS256 (loopback provider, cached key set) vs EVP_DigestVerify: ours %.0f, peer "
        "%.0f, ratio %.2f (validations/s, higher is better)\n",
        r.ours, r.peer, r.ours / r.peer);
  }
  return g_sink == 0 ? 1 : 0;
}
