#pragma once
// The dispatch fixture (runner_fixture.h) with the counters app pushed (tests/app/counters.js,
// bundled with the server library as the push tool does).
//
// Conflicts on demand: the runner delivers a mutation's audit log lines between its run and its
// commit, so the audit log client here can commit a write to the counter the mutation read,
// which makes that mutation's commit conflict. `conflicts_to_inject` says how many runs get one.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "application/application_function_runner/tests/runner_fixture.h"
#include "database/bootstrap_model/user_facing.h"
#include "database/patch.h"
#include "model/config/udf_config.h"
#include "value/value_json.h"

namespace quorva::application::application_function_runner::testing {

using common::functions::UdfType;

inline std::string read_bundle(const std::string& name) {
  std::ifstream in(std::string(QUORVA_DISPATCH_APP_BUNDLE) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// Delivers nothing anywhere; commits a bump of `target` for each of the next
// `conflicts_to_inject` mutation runs that reach it.
class ConflictingAuditLogClient final : public AuditLogClient {
 public:
  runtime::Future<void> send_logs(events::audit_log_lines::ResolvedAuditLogLines,
                                  std::shared_ptr<database::UsageStatsTracker>) override {
    if (conflicts_to_inject.load() == 0 || !target || !db) co_return;
    conflicts_to_inject.fetch_sub(1);
    // A new value each time: a write that changes nothing is no write.
    const uint64_t bump = bumps.fetch_add(1) + 1;
    database::Transaction tx = co_await db->begin_system();
    json::Object patch;
    patch.push_back("bumps", json::Value(json::Number::from_u64(bump)));
    if (pad_bytes > 0) patch.push_back("pad", json::Value(std::string(pad_bytes, 'x')));
    (void)co_await database::bootstrap_model::UserFacingModel(tx, value::TableNamespace::global())
        .patch(*target, database::PatchValue::from_uncommitted_json(json::Value(std::move(patch))));
    (void)co_await db->commit_with_write_source(std::move(tx), "test_conflict");
    injected.fetch_add(1);
  }

  std::atomic<int> conflicts_to_inject{0};
  std::atomic<int> injected{0};
  std::atomic<uint64_t> bumps{0};
  // A string field of this size written with each conflict (for the write-throughput limit).
  size_t pad_bytes = 0;
  std::optional<value::DeveloperDocumentId> target;
  std::optional<database::Database> db;
};

class CountersFixture : public DispatchFixture {
 protected:
  void SetUp() override {
    audit_log_ = audit_;
    DispatchFixture::SetUp();
    audit_->db = *od_->db;
    push_counters();
  }
  void TearDown() override {
    audit_->db.reset();
    DispatchFixture::TearDown();
  }

  // The counters module with its functions as the analysis finds them (no validators).
  void push_counters() {
    std::vector<model::modules::AnalyzedFunction> functions;
    for (const auto& [name, kind] : std::vector<std::pair<std::string_view, UdfType>>{
             {"create", UdfType::Mutation},
             {"increment", UdfType::Mutation},
             {"incrementThenThrow", UdfType::Mutation},
             {"value", UdfType::Query}}) {
      functions.push_back(model::modules::AnalyzedFunction::make(
          sync_types::FunctionName::from_str(name), std::nullopt, kind,
          model::modules::Visibility::Public, model::modules::ArgsValidator::unvalidated(),
          model::modules::ReturnsValidator::unvalidated()));
    }
    model::modules::AnalyzedModule analysis;
    analysis.functions =
        value::WithHeapSize<std::vector<model::modules::AnalyzedFunction>>(std::move(functions));
    model::modules::AnalyzeResults results;
    results.emplace(sync_types::ModulePath::from_str("counters.js").canonicalize(), analysis);
    push({model::config::ModuleConfig{sync_types::ModulePath::from_str("counters.js"),
                                      model::modules::ModuleSource(read_bundle("counters.js")),
                                      read_bundle("counters.js.map"),
                                      common::functions::ModuleEnvironment::Isolate}},
         std::move(results));
    // The server library version the runner checks calls against.
    database::Transaction tx = begin();
    model::config::UdfConfig config{
        semver::Version::parse("1.0.0"), {}, runtime::UnixTimestamp::from_secs(1600000000)};
    (void)run(model::config::UdfConfigModel(tx, value::TableNamespace::global()).set(config));
    commit(std::move(tx));
  }

  // `counters.js:<name>` with `args` (one argument object as JSON) through the retry loop.
  runtime::Future<MutationResult> mutate(std::string_view name, std::string args = "{}",
                                         std::optional<SessionRequestIdentifier> id = std::nullopt,
                                         Identity identity = Identity::system()) {
    return app_->retry_mutation(
        request(), common::components::ExportPath::from_str(fmt::format("counters.js:{}", name)),
        sync_types::SerializedArgs::from_slice("[" + args + "]"), std::move(identity),
        std::move(id), http_api(), std::nullopt);
  }

  // A new counter at 0; conflicts are injected on it from now on.
  std::string create_counter() {
    MutationResult r = run(mutate("create"));
    const auto* ret = std::get_if<MutationRunReturn>(&r);
    EXPECT_NE(ret, nullptr);
    const std::string id = value::to_internal_json(ret->value.unpack()).as_string();
    audit_->target = value::DeveloperDocumentId::from_str(id);
    return id;
  }

  std::shared_ptr<ConflictingAuditLogClient> audit_ = std::make_shared<ConflictingAuditLogClient>();
};

}  // namespace quorva::application::application_function_runner::testing
