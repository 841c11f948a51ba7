// The deployment's running state: reading its stored form, the singleton read of the model, and
// the write-and-read-back of a record.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "model/backend_state/backend_state.h"
#include "model/tests/state_test_util.h"

namespace quorva::model::testing {
namespace {
namespace backend_state_test {

using backend_state::BackendStateModel;
using backend_state::BackendStateTable;
using backend_state::PersistedBackendState;
using backend_state::UserStopState;

TEST(BackendStateRecordTest, ReadsTheStoredForm) {
  struct Case {
    const char* name;
    value::QuorvaObject body;
    std::optional<UserStopState> user;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"paused", obj({{"user", str("paused")}}), UserStopState::Paused, ""},
      {"extra field ignored", obj({{"user", str("none")}, {"note", i64(1)}}), UserStopState::None,
       ""},
      {"wrong case", obj({{"user", str("Paused")}}), std::nullopt, "Matching variant not found"},
      {"older text", obj({{"user", str("running")}}), std::nullopt, "Matching variant not found"},
      {"null", obj({{"user", value::QuorvaValue::null()}}), std::nullopt,
       "Invalid type: received Null, expected String"},
      {"empty", obj({}), std::nullopt, "missing field `user`"},
      {"older layout", obj({{"state", str("running")}}), std::nullopt, "missing field `user`"},
      {"all three fields", obj({{"system", str("none")}, {"usage_limit", str("disabled")},
                                {"user", str("paused")}}),
       UserStopState::Paused, ""},
      {"unknown usage limit state",
       obj({{"usage_limit", str("Disabled")}, {"user", str("none")}}), std::nullopt,
       "Matching variant not found"},
      {"unknown system state", obj({{"system", str("stopped")}, {"user", str("none")}}),
       std::nullopt, "Matching variant not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadOutcome<PersistedBackendState> out = read_stored<PersistedBackendState>(c.body);
    EXPECT_EQ(out.error, c.error);
    if (c.user) {
      ASSERT_TRUE(out.record.has_value());
      EXPECT_EQ(out.record->user, *c.user);
      // Rows written before the usage-limit state existed read it as none.
      EXPECT_EQ(out.record->is_usage_limit_disabled(), c.body.get("usage_limit") != nullptr);
    }
  }

  // A body that is not an object at all.
  try {
    (void)value::from_value<backend_state::SerializedBackendState>(
        value::QuorvaValue::array({i64(1)}));
    ADD_FAILURE() << "an array read as a backend state";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Invalid type: received Array, expected Object");
  }
}

TEST(BackendStateRecordTest, WritesAndReadsBack) {
  for (UserStopState user : {UserStopState::None, UserStopState::Paused}) {
    for (auto limit : {backend_state::UsageLimitStopState::None,
                       backend_state::UsageLimitStopState::Disabled}) {
      PersistedBackendState state{user, backend_state::SystemStopState::None, limit};
      value::QuorvaObject o = state.to_object();
      EXPECT_EQ(o, obj({{"system", str("none")},
                        {"usage_limit", str(std::string(backend_state::to_string(limit)))},
                        {"user", str(user == UserStopState::Paused ? "paused" : "none")}}));
      EXPECT_EQ(read_stored<PersistedBackendState>(o).record, state);
      EXPECT_EQ(state.is_running(), user == UserStopState::None &&
                                        limit == backend_state::UsageLimitStopState::None);
    }
  }
  EXPECT_TRUE(PersistedBackendState{}.is_running());
}

TEST(BackendStateTableTest, Definition) {
  const auto& table = database::erased_system_table<BackendStateTable>();
  EXPECT_EQ(table->table_name().to_string(), "_backend_state");
  EXPECT_TRUE(table->indexes().empty());
  EXPECT_FALSE(table->virtual_table().has_value());
  EXPECT_NO_THROW(table->validate_document(doc_of(obj({{"user", str("paused")}}))));
  try {
    table->validate_document(doc_of(obj({{"user", str("stopped")}})));
    ADD_FAILURE() << "a bad row validated";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.chain(), "Failed to parse document id: " + doc_of(obj({})).id().display() +
                             ": Matching variant not found");
  }
}

class BackendStateModelTest : public StateDb {};

TEST_F(BackendStateModelTest, MissingTable) {
  database::Transaction tx = begin();
  errors::Error e = run_error(BackendStateModel(tx).get_backend_state());
  EXPECT_EQ(e.display(), "Index _backend_state.by_id not present in Global");
}

TEST_F(BackendStateModelTest, SingletonRead) {
  create_table<BackendStateTable>();
  {
    database::Transaction tx = begin();
    errors::Error e = run_error(BackendStateModel(tx).get_backend_state());
    EXPECT_EQ(e.chain(), "Backend must have a state.");
    // A row written earlier in the same transaction is seen.
    value::ResolvedDocumentId id =
        insert_raw<BackendStateTable>(tx, PersistedBackendState{UserStopState::Paused}.to_object());
    auto doc = run(BackendStateModel(tx).get_backend_state());
    EXPECT_EQ(doc->id(), id);
    EXPECT_TRUE(doc->value().is_paused());
    commit(std::move(tx));
  }
  // Committed, and again once the table is held in memory.
  for (bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory);
    if (in_memory) load_in_memory<BackendStateTable>();
    database::Transaction tx = begin();
    EXPECT_EQ(run(BackendStateModel(tx).get_backend_state())->value().user, UserStopState::Paused);
  }
  // A second row breaks the singleton.
  database::Transaction tx = begin();
  (void)insert_raw<BackendStateTable>(tx, PersistedBackendState{}.to_object());
  errors::Error e = run_error(BackendStateModel(tx).get_backend_state());
  EXPECT_EQ(e.display(), "expected at most 1 document from index _backend_state.by_id, got 2");
}

TEST_F(BackendStateModelTest, SettingTheUsageLimitStateKeepsThePause) {
  using backend_state::UsageLimitStopState;
  create_table<BackendStateTable>();
  // A row of the older layout: no usage-limit field yet.
  (void)insert_committed<BackendStateTable>(obj({{"user", str("paused")}}));
  struct Step {
    UsageLimitStopState set;
    std::optional<UsageLimitStopState> previous;
  };
  for (const Step& step : std::vector<Step>{{UsageLimitStopState::None, std::nullopt},
                                            {UsageLimitStopState::Disabled, UsageLimitStopState::None},
                                            {UsageLimitStopState::Disabled, std::nullopt},
                                            {UsageLimitStopState::None, UsageLimitStopState::Disabled}}) {
    database::Transaction tx = begin();
    EXPECT_EQ(run(BackendStateModel(tx).set_usage_limit_stop_state(step.set)), step.previous);
    commit(std::move(tx));
    database::Transaction read = begin();
    const PersistedBackendState state = run(BackendStateModel(read).get_backend_state())->value();
    EXPECT_EQ(state.usage_limit, step.set);
    EXPECT_TRUE(state.is_paused());
  }
}

TEST_F(BackendStateModelTest, BadRowFailsTheRead) {
  create_table<BackendStateTable>();
  (void)insert_committed<BackendStateTable>(obj({{"state", str("running")}}));
  database::Transaction tx = begin();
  errors::Error e = run_error(BackendStateModel(tx).get_backend_state());
  EXPECT_EQ(e.root().display(), "missing field `user`");
}

}  // namespace backend_state_test
}  // namespace
}  // namespace quorva::model::testing
