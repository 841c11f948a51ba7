// Cryptographic randomness in the deploy-time environments: schema, auth config, app definitions
// and module analysis refuse it with their own messages, while the operations that need none
// (a digest, an HMAC over an imported key) work there; queries, mutations and actions are
// covered by the function tests.
#include <gtest/gtest.h>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "isolate/concurrency_limiter.h"
#include "isolate/environment/analyze.h"
#include "isolate/environment/deploy_evaluations.h"
#include "isolate/isolate.h"
#include "isolate/tests/pool_util.h"
#include "isolate/v8_init.h"
#include "model/config/udf_config.h"

namespace quorva::isolate {
namespace {
namespace web_crypto_environments_test {

class CryptoEnvironmentsTest : public ::testing::Test {
 protected:
  CryptoEnvironmentsTest()
      : v8_ready_((initialize_v8(), true)),
        isolate_(Isolate::create(rt_, std::nullopt, SharedIsolateHeapStats::make())),
        limiter_(ConcurrencyLimiter::unlimited(rt_)) {}

  RunContext ctx() { return RunContext{rt_, *isolate_, cache_, clean_, make_client_id("app")}; }
  ConcurrencyPermit permit() { return *limiter_.try_acquire(make_client_id("app"), false); }

  // The developer error a bundle ended with, or "ok".
  template <typename F>
  std::string failure(F&& f) {
    try {
      f();
      return "ok";
    } catch (const errors::Error& e) {
      if (const auto* js = e.find<errors::JsError>()) return js->message;
      return std::string("internal: ") + e.what();
    }
  }

  std::shared_ptr<runtime::ProdRuntime> rt_ = testing::prod_runtime();
  bool v8_ready_;
  std::unique_ptr<Isolate> isolate_;
  ContextCache cache_;
  bool clean_ = false;
  ConcurrencyLimiter limiter_;
};

// Import-time code that throws what generation, a digest and an HMAC signature gave.
constexpr std::string_view kProbe = R"JS(
const attempt = (f) => { try { return String(f()); } catch (e) { return e.message; } };
const hmac = () => {
  const k = Quorva.op('crypto/subtle/importKey', 'raw', new Uint8Array(8), { name: 'HMAC', hash: 'SHA-1' }, false, ['sign']);
  return Quorva.op('crypto/subtle/sign', 'HMAC', k, new Uint8Array(0)).byteLength;
};
throw new Error([
  attempt(() => Quorva.op('crypto/subtle/generateKey', { name: 'AES-GCM', length: 128 }, true, ['encrypt'])),
  attempt(() => Quorva.op('crypto/subtle/digest', 'SHA-1', new Uint8Array(0)).byteLength),
  attempt(hmac),
].join(' | '));
)JS";

TEST_F(CryptoEnvironmentsTest, RandomnessIsRefusedAtDeployTime) {
  const std::string probe(kProbe);
  const auto expected = [](std::string_view refusal) {
    return "Uncaught Error: " + std::string(refusal) + " | 20 | 20";
  };
  EvaluateSchemaInputs schema;
  schema.bundle = probe;
  schema.rng_seed.fill(1);
  schema.unix_timestamp = runtime::UnixTimestamp::from_secs(1700000000);
  EXPECT_EQ(failure([&] { evaluate_schema_now(ctx(), std::move(schema), permit()); }),
            expected("Cannot use cryptographic randomness when evaluating schema"));
  EXPECT_EQ(failure([&] {
              evaluate_auth_config_now(ctx(), EvaluateAuthConfigInputs{probe, std::nullopt, {}},
                                       permit());
            }),
            expected("Cannot use cryptographic randomness when evaluating auth config file"));
  EvaluateAppDefinitionsInputs definitions;
  definitions.app_definition = DefinitionModule{probe, std::nullopt};
  EXPECT_EQ(failure([&] { evaluate_app_definitions_now(ctx(), std::move(definitions), permit()); }),
            expected("Cannot use cryptographic randomness when evaluating app definition"));

  auto modules = std::make_shared<AnalyzeModules>();
  (*modules)[sync_types::CanonicalizedModulePath::from_str("probe.js")] =
      AnalyzeModule{probe, std::nullopt};
  model::config::UdfConfig config;
  config.import_phase_rng_seed.fill(3);
  config.import_phase_unix_timestamp = runtime::UnixTimestamp::from_secs(1700000000);
  AnalyzeInputs inputs{std::make_shared<const Payload>(Payload::of(std::move(config))),
                       sync_types::CanonicalizedModulePath::from_str("probe.js"), modules, {}};
  AnalyzeOutcome outcome = analyze_now(ctx(), std::move(inputs), permit());
  ASSERT_TRUE(std::holds_alternative<errors::JsError>(outcome));
  EXPECT_EQ(std::get<errors::JsError>(outcome).message,
            "Failed to analyze probe.js: " +
                expected("Cannot use cryptographic randomness at import time"));
}

}  // namespace web_crypto_environments_test
}  // namespace
}  // namespace quorva::isolate
