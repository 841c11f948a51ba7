// `_udf_config`: the stored form and the model (get, set and its diff, identity refusal, reads
// that later writes invalidate).
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "errors/error_chain.h"
#include "errors/testing.h"
#include "model/config/udf_config.h"
#include "model/tests/state_test_util.h"

namespace quorva::model::testing {
namespace {
namespace udf_config_test {

using config::UdfConfig;
using config::UdfConfigModel;
using config::UdfConfigTable;
using config::UdfServerVersionDiff;

value::QuorvaValue bytes(size_t n, uint8_t fill = 7) {
  return value::QuorvaValue::bytes(std::vector<uint8_t>(n, fill));
}

value::QuorvaObject row(std::string version, value::QuorvaValue seed, int64_t ts) {
  return obj({{"serverVersion", str(std::move(version))}, {"importPhaseRngSeed", std::move(seed)},
              {"importPhaseUnixTimestamp", i64(ts)}});
}

UdfConfig config(std::string version, uint8_t seed = 7, runtime::UnixTimestamp ts = runtime::UnixTimestamp::from_secs(5)) {
  UdfConfig c;
  c.server_version = semver::Version::parse(version);
  c.import_phase_rng_seed.fill(seed);
  c.import_phase_unix_timestamp = ts;
  return c;
}

TEST(UdfConfigRecordTest, StoredForm) {
  UdfConfig c = config("1.2.3-alpha.1+build.5", 7, runtime::UnixTimestamp::from_parts(5, 250));
  EXPECT_EQ(c.to_object(), row("1.2.3-alpha.1+build.5", bytes(32), 5'000'000'250));
  struct Case {
    const char* name;
    value::QuorvaObject body;
    std::optional<UdfConfig> record;
    std::string error;
  };
  std::vector<Case> cases = {
      {"valid", row("1.2.3", bytes(32), 5'000'000'000), config("1.2.3"), ""},
      {"extra field", with_changes(row("1.2.3", bytes(32), 5'000'000'000), {{"other", i64(1)}}), config("1.2.3"), ""},
      {"epoch", row("1.2.3", bytes(32), 0), config("1.2.3", 7, runtime::UnixTimestamp::from_secs(0)), ""},
      {"negative timestamp", row("1.2.3", bytes(32), -1), std::nullopt, "UnixTimestamp before the unix epoch"},
      {"short seed", row("1.2.3", bytes(31), 0), std::nullopt, "invalid length 31, expected a byte array of length 32"},
      {"long seed", row("1.2.3", bytes(33), 0), std::nullopt, "invalid length 33, expected a byte array of length 32"},
      {"missing version", obj({{"importPhaseRngSeed", bytes(32)}}), std::nullopt, "missing field `serverVersion`"},
      {"missing seed", obj({{"serverVersion", str("1.2.3")}, {"importPhaseUnixTimestamp", i64(0)}}), std::nullopt,
       "missing field `importPhaseRngSeed`"},
      {"missing timestamp", obj({{"serverVersion", str("1.2.3")}, {"importPhaseRngSeed", bytes(32)}}), std::nullopt,
       "missing field `importPhaseUnixTimestamp`"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto out = read_stored<UdfConfig>(k.body);
    EXPECT_EQ(out.error, k.error);
    EXPECT_EQ(out.record, k.record);
  }
  EXPECT_NE(read_stored<UdfConfig>(row("1.2", bytes(32), 0)).error, "");
  EXPECT_NE(read_stored<UdfConfig>(with_changes(row("1.2.3", bytes(32), 0), {{"importPhaseUnixTimestamp", str("0")}})).error,
            "");
}

TEST(UdfConfigRecordTest, TimestampsFromTwoThousandTwoHundredSixtyTwoOnAreRefused) {
  UdfConfig last = config("1.0.0", 1, runtime::UnixTimestamp::from_parts(9'223'372'036, 854'775'807));
  EXPECT_EQ(last.to_serialized().import_phase_unix_timestamp, INT64_MAX);
  UdfConfig past = config("1.0.0", 1, runtime::UnixTimestamp::from_parts(9'223'372'036, 854'775'808));
  EXPECT_EQ(errors::testing::catch_error([&] { (void)past.to_object(); }).message, "Unix timestamp past 2262");
}

class UdfConfigModelTest : public StateDb {
 protected:
  void SetUp() override {
    StateDb::SetUp();
    create_table<UdfConfigTable>();
  }
  std::optional<UdfServerVersionDiff> set(UdfConfig c, bool* wrote = nullptr) {
    database::Transaction tx = begin();
    auto diff = run(UdfConfigModel(tx, kGlobal).set(std::move(c)));
    if (wrote) *wrote = !tx.writes().is_empty();
    commit(std::move(tx));
    return diff;
  }
  std::optional<std::shared_ptr<const common::document::ParsedDocument<UdfConfig>>> get() {
    database::Transaction tx = begin();
    return run(UdfConfigModel(tx, kGlobal).get());
  }
};

TEST_F(UdfConfigModelTest, SetInsertsThenReplacesInPlace) {
  EXPECT_FALSE(get().has_value());
  EXPECT_EQ(set(config("1.2.3")), (UdfServerVersionDiff{"Unspecified version", "1.2.3"}));
  auto first = get();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->value(), config("1.2.3"));

  struct Step {
    const char* name;
    UdfConfig next;
    std::optional<UdfServerVersionDiff> diff;
    bool writes;
  } steps[] = {
      {"equal: nothing written", config("1.2.3"), std::nullopt, false},
      {"same version, another seed", config("1.2.3", 9), std::nullopt, true},
      {"same version, another timestamp", config("1.2.3", 9, runtime::UnixTimestamp::from_secs(6)), std::nullopt, true},
      {"build metadata counts", config("1.2.3+build.1", 9), UdfServerVersionDiff{"1.2.3", "1.2.3+build.1"}, true},
      {"another version", config("2.0.0", 9), UdfServerVersionDiff{"1.2.3+build.1", "2.0.0"}, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    bool wrote = false;
    EXPECT_EQ(set(s.next, &wrote), s.diff);
    EXPECT_EQ(wrote, s.writes);
    auto now = get();
    ASSERT_TRUE(now);
    EXPECT_EQ((*now)->value(), s.next);
    // Replaced in place: the row keeps its id and creation time.
    EXPECT_EQ((*now)->id(), (*first)->id());
    EXPECT_EQ((*now)->creation_time(), (*first)->creation_time());
  }
}

TEST_F(UdfConfigModelTest, OnlyTheAdminAndTheSystemMaySet) {
  database::Transaction tx = begin(common::identity::Identity::unknown());
  errors::Error e = run_error(UdfConfigModel(tx, kGlobal).set(config("1.0.0")));
  EXPECT_EQ(tag_of(e), "SystemIdentityRequired");
  EXPECT_EQ(e.display(), "Operation set_udf_config not permitted");
  EXPECT_FALSE(get().has_value());
}

TEST_F(UdfConfigModelTest, TwoRowsAreRefused) {
  database::Transaction tx = begin();
  insert_raw<UdfConfigTable>(tx, config("1.0.0").to_object());
  insert_raw<UdfConfigTable>(tx, config("1.0.1").to_object());
  commit(std::move(tx));
  database::Transaction reader = begin();
  EXPECT_EQ(run_error(UdfConfigModel(reader, kGlobal).get()).display(),
            "expected at most 1 document from index _udf_config.by_id, got 2");
}

TEST_F(UdfConfigModelTest, AnEmptyGetDependsOnTheWholeTable) {
  database::Transaction reader = begin();
  EXPECT_FALSE(run(UdfConfigModel(reader, kGlobal).get()).has_value());
  // A write of its own, so that its reads are checked at commit.
  insert_raw<UdfConfigTable>(reader, config("9.9.9").to_object());
  set(config("1.0.0"));
  auto caught = errors::testing::catch_error([&] { commit(std::move(reader)); });
  EXPECT_EQ(caught.tag, "OptimisticConcurrencyControlFailure") << caught.chain;
}

}  // namespace udf_config_test
}  // namespace
}  // namespace quorva::model::testing
