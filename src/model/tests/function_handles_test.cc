// Function handles on SQLite and Postgres: records made, deleted and revived by pushes and
// unmounts, lookups and the handle of a function.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/component_refs/component_id_text.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "errors/testing.h"
#include "model/components/handles/function_handles.h"
#include "model/components/handles/function_handles_table.h"
#include "model/tests/store_test_util.h"

namespace quorva::model::components {
namespace {
namespace function_handles_test {

namespace cc = common::components;
using sync_types::CanonicalizedUdfPath;

modules::AnalyzeResults analysis(std::vector<std::pair<std::string, std::vector<std::string>>> ms) {
  modules::AnalyzeResults out;
  for (auto& [path, names] : ms) {
    modules::AnalyzedModule m;
    for (size_t i = 0; i < names.size(); ++i) {
      // Every kind and visibility gets a handle.
      m.functions.push(modules::AnalyzedFunction::make(
          sync_types::FunctionName::from_str(names[i]), std::nullopt,
          i % 2 == 0 ? common::functions::UdfType::Query : common::functions::UdfType::Mutation,
          i % 2 == 0 ? modules::Visibility::Public : modules::Visibility::Internal,
          modules::ArgsValidator::unvalidated(), modules::ReturnsValidator::unvalidated()));
    }
    out.emplace(sync_types::CanonicalizedModulePath::from_str(path), std::move(m));
  }
  return out;
}

class FunctionHandlesTest : public model::testing::StoreTest {
 protected:
  void push(cc::ComponentId component, std::optional<modules::AnalyzeResults> modules) {
    database::Transaction tx = begin();
    run(FunctionHandlesModel(tx).apply_config_diff(component, std::move(modules)));
    commit(std::move(tx));
  }
  std::optional<cc::FunctionHandle> handle(cc::ComponentId component, std::string path) {
    database::Transaction tx = begin();
    try {
      return run(FunctionHandlesModel(tx).get(component, CanonicalizedUdfPath::from_str(path)));
    } catch (const errors::Error& e) {
      const auto* md = e.find<errors::ErrorMetadata>();
      EXPECT_TRUE(md && md->short_msg.str() == "FunctionHandleNotFound") << e.display();
      return std::nullopt;
    }
  }
  std::string lookup(const cc::FunctionHandle& h) {
    database::Transaction tx = begin();
    try {
      cc::CanonicalizedComponentFunctionPath p = run(FunctionHandlesModel(tx).lookup(h));
      return p.component.to_string() + "/" + p.udf_path.to_string();
    } catch (const errors::Error& e) {
      return e.display();
    }
  }
};

TEST_P(FunctionHandlesTest, PushesDeleteAndReviveHandles) {
  const cc::ComponentId root = cc::ComponentId::root();
  push(root, analysis({{"messages.js", {"send", "list"}}}));
  std::optional<cc::FunctionHandle> send = handle(root, "messages.js:send");
  std::optional<cc::FunctionHandle> list = handle(root, "messages.js:list");
  ASSERT_TRUE(send && list);
  EXPECT_NE(send->id(), list->id());
  EXPECT_EQ(lookup(*list), "/messages.js:list");

  push(root, analysis({{"messages.js", {"send"}}}));
  EXPECT_FALSE(handle(root, "messages.js:list").has_value());
  EXPECT_EQ(lookup(*list), "Function handle not found");
  EXPECT_EQ(lookup(*send), "/messages.js:send");

  push(root, analysis({{"messages.js", {"send", "list"}}}));
  std::optional<cc::FunctionHandle> again = handle(root, "messages.js:list");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id(), list->id());
  EXPECT_EQ(lookup(*list), "/messages.js:list");
}

TEST_P(FunctionHandlesTest, ComponentsHaveTheirOwnHandles) {
  const cc::ComponentId chat = make_child_component();
  push(cc::ComponentId::root(), analysis({{"messages.js", {"send"}}}));
  push(chat, analysis({{"messages.js", {"send"}}, {"lib/util.js", {"a", "b"}}}));
  std::optional<cc::FunctionHandle> in_chat = handle(chat, "messages.js:send");
  std::optional<cc::FunctionHandle> in_root = handle(cc::ComponentId::root(), "messages.js:send");
  ASSERT_TRUE(in_chat && in_root);
  EXPECT_NE(in_chat->id(), in_root->id());
  EXPECT_EQ(lookup(*in_chat), "chat/messages.js:send");

  // Unmounting deletes every live record; remounting revives them with their ids.
  push(chat, std::nullopt);
  EXPECT_FALSE(handle(chat, "lib/util.js:b").has_value());
  EXPECT_EQ(lookup(*in_chat), "Function handle not found");
  EXPECT_TRUE(handle(cc::ComponentId::root(), "messages.js:send").has_value());
  push(chat, analysis({{"messages.js", {"send"}}, {"lib/util.js", {"a", "b"}}}));
  EXPECT_EQ(handle(chat, "messages.js:send")->id(), in_chat->id());

  database::Transaction tx = begin();
  FunctionHandlesModel model(tx);
  cc::FunctionHandle by_path = run(model.get_with_component_path(
      {cc::ComponentPath::from_str("chat"), CanonicalizedUdfPath::from_str("lib/util.js:a")}));
  EXPECT_EQ(by_path.path(), CanonicalizedUdfPath::from_str("lib/util.js:a"));
  errors::Error no_component = run_error(model.get_with_component_path(
      {cc::ComponentPath::from_str("nope"), CanonicalizedUdfPath::from_str("messages.js:send")}));
  EXPECT_EQ(no_component.display(), "Component not found");
  errors::Error never = run_error(model.get_with_component_path(
      {cc::ComponentPath::from_str("chat"), CanonicalizedUdfPath::from_str("messages.js:never")}));
  EXPECT_EQ(never.display(), "Function handle not found");
}

TEST_P(FunctionHandlesTest, ManyDeletionsInOnePush) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("f" + std::to_string(i));
  push(cc::ComponentId::root(), analysis({{"many.js", names}}));
  push(cc::ComponentId::root(), analysis({}));
  for (const char* f : {"many.js:f0", "many.js:f31", "many.js:f39"}) {
    EXPECT_FALSE(handle(cc::ComponentId::root(), f).has_value()) << f;
  }
}

TEST_P(FunctionHandlesTest, StoredRecordsCarryTheirComponentAndDeletionTime) {
  const cc::ComponentId chat = make_child_component();
  push(cc::ComponentId::root(), analysis({{"messages.js", {"send", "list"}}}));
  push(chat, analysis({{"messages.js", {"send"}}}));
  database::Transaction tx = begin();
  const sync_types::Timestamp deleted_at = tx.begin_timestamp();
  run(FunctionHandlesModel(tx).apply_config_diff(cc::ComponentId::root(),
                                                 analysis({{"messages.js", {"send"}}})));
  auto rows = run(database::query_system(tx, value::TableNamespace::global(),
                                         database::SystemIndex<FunctionHandlesTable>::by_id())
                      .all());
  std::map<std::string, std::optional<sync_types::Timestamp>> deleted;
  for (const auto& row : rows) {
    const value::QuorvaObject stored = (*row)->to_object();
    const value::QuorvaValue* component = stored.get("component");
    ASSERT_NE(component, nullptr);
    const std::string owner = component->is_null() ? "root" : "chat";
    if (owner == "chat") {
      EXPECT_EQ(*component, value::QuorvaValue::string(*cc::serialize_to_string(chat)));
    }
    deleted[owner + ":" + (*row)->path.to_string()] = (*row)->deleted_ts;
  }
  EXPECT_EQ(deleted, (std::map<std::string, std::optional<sync_types::Timestamp>>{
                         {"root:messages.js:send", std::nullopt},
                         {"root:messages.js:list", deleted_at},
                         {"chat:messages.js:send", std::nullopt}}));
}

// From the 32nd revival or deletion on, a push depends on the whole table, so that a concurrent
// change of any handle conflicts with it; below that only its own component's records count.
TEST_P(FunctionHandlesTest, ThirtyTwoChangesDependOnTheWholeTable) {
  const cc::ComponentId chat = make_child_component();
  for (int changes : {31, 32}) {
    std::vector<std::string> names;
    for (int i = 0; i < changes; ++i) names.push_back("f" + std::to_string(i));
    push(cc::ComponentId::root(), analysis({{"many.js", names}}));
    push(chat, analysis({}));

    database::Transaction tx = begin();
    run(FunctionHandlesModel(tx).apply_config_diff(cc::ComponentId::root(), analysis({})));
    push(chat, analysis({{"other.js", {"g" + std::to_string(changes)}}}));
    bool conflicted = false;
    try {
      commit(std::move(tx));
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::is_occ(e)) << e.chain();
      conflicted = true;
    }
    EXPECT_EQ(conflicted, changes == 32) << changes;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, FunctionHandlesTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace function_handles_test
}  // namespace
}  // namespace quorva::model::components
