// The database index spec with its indexed fields, the backfill progress record and the state.
#include <gtest/gtest.h>

#include "common/bootstrap_model/database_index_backfill_state.h"
#include "common/bootstrap_model/database_index_spec.h"
#include "common/bootstrap_model/database_index_state.h"
#include "common/bootstrap_model/tests/test_util.h"

namespace quorva::common::bootstrap_model {
namespace {
namespace database_index_test {

using namespace testing;  // NOLINT
using Serialized = SerializedDatabaseIndexState;

std::vector<value::FieldPath> paths(const std::vector<std::string>& texts) {
  std::vector<value::FieldPath> out;
  for (const std::string& t : texts) out.push_back(value::FieldPath::from_str(t));
  return out;
}

std::vector<std::string> numbered(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("f" + std::to_string(i));
  return out;
}

TEST(IndexedFields, ValidatingConversion) {
  struct Case {
    const char* what;
    std::vector<std::string> fields;
    std::optional<std::string> tag;  // none when accepted
    std::string message;
  };
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const std::string too_many = "Indexes may have up to 16 fields.";
  const std::string has_id =
      "`_id` is not a valid index field. To load documents by ID, use `db.get(id)`.";
  const std::vector<Case> cases = {
      {"16 fields", numbered(16), std::nullopt, ""},
      {"17 fields", numbered(17), "IndexTooManyFields", too_many},
      {"17 fields with _id", with(numbered(16), {"_id"}), "IndexTooManyFields", too_many},
      {"17 fields with a repeat", with(numbered(16), {"f0"}), "IndexTooManyFields", too_many},
      {"_id twice", {"_id", "_id"}, "IndexFieldsContainId", has_id},
      {"_id after another", {"a", "_id"}, "IndexFieldsContainId", has_id},
      {"nested _id", {"a._id"}, std::nullopt, ""},
      {"_creationTime", {"_creationTime"}, std::nullopt, ""},
      {"empty", {}, std::nullopt, ""},
      {"repeat",
       {"a", "b.c", "a"},
       "FieldsNotUniqueWithinIndex",
       "Duplicate field a. Index fields must be unique within an index."},
  };
  for (const Case& c : cases) {
    std::optional<types::IndexedFields> out;
    Caught e = catch_error([&] { out.emplace(types::IndexedFields::try_from(paths(c.fields))); });
    EXPECT_EQ(e.tag, c.tag) << c.what;
    EXPECT_EQ(e.message, c.message) << c.what;
    if (!c.tag) {
      ASSERT_TRUE(out) << c.what;
      EXPECT_EQ(out->fields(), paths(c.fields)) << c.what;  // exactly the given paths, in order
    } else {
      EXPECT_TRUE(e.bad_request) << c.what;
    }
  }
  EXPECT_EQ(types::IndexedFields::try_from(paths({"a", "b.c"})).to_text(), "[a, b.c]");
  EXPECT_EQ(types::IndexedFields().to_text(), "[]");
  EXPECT_EQ(types::IndexedFields::creation_time().to_text(), "[_creationTime]");
  EXPECT_EQ(types::IndexedFields::creation_time().to_value(), A({S("_creationTime")}));
  types::IndexedFields long_names =
      types::IndexedFields::try_from(paths({"a_name_long_enough_to_leave_inline_storage.x"}));
  EXPECT_EQ(long_names.heap_size(), long_names[0].heap_size());
  EXPECT_GT(long_names.heap_size(), 0u);
}

TEST(DatabaseIndexSpec, StoredForm) {
  auto entries = [](QuorvaValue v) {
    value::ValueDeserializer d(v);
    value::serde::Content c = d.deserialize_content();
    return std::get<value::serde::Content::Map>(c.variant());
  };
  SerializedDatabaseIndexSpec s = read_database_index_spec_flattened(
      entries(O({{"fields", A({S("a.b"), S("c")})}, {"onDiskState", N()}})));
  DatabaseIndexSpec spec = DatabaseIndexSpec::try_from(s);
  EXPECT_EQ(spec.fields.fields(), paths({"a.b", "c"}));
  EXPECT_EQ(SerializedDatabaseIndexSpec::from(spec), s);
  EXPECT_EQ(spec.debug_string(), "DatabaseIndexSpec { fields: [\"a.b\", \"c\"] }");

  struct Case {
    QuorvaValue object;
    std::string error;
  };
  const std::vector<Case> cases = {
      {O({{"other", I(1)}}), "missing field `fields`"},
      {O({{"fields", S("a")}}), "invalid type: string \"a\", expected a sequence"},
      {O({{"fields", A({I(1)})}}), "invalid type: integer `1`, expected a string"},
      {O({{"fields", A({S("")})}}), "Empty path "},
      {O({{"fields", A({S("a"), S("a")})}}),
       "Duplicate field a. Index fields must be unique within an index."},
  };
  for (const Case& c : cases) {
    Caught e = catch_error([&] {
      DatabaseIndexSpec::try_from(read_database_index_spec_flattened(entries(c.object)));
    });
    EXPECT_EQ(e.message, c.error) << c.object.debug_string();
  }
  // Bytes holding UTF-8 count as text on the buffered path.
  EXPECT_EQ(read_database_index_spec_flattened(entries(O({{"fields", A({Bytes("a")})}}))).fields,
            std::vector<std::string>{"a"});
}

TEST(DatabaseIndexBackfillState, ReadsWritesAndConverts) {
  using BS = DatabaseIndexBackfillState;
  auto convert = [](const QuorvaValue& v) {
    return BS::try_from(read_buffered<SerializedDatabaseIndexBackfillState>(v));
  };
  EXPECT_EQ(convert(O({})), BS::zero());
  EXPECT_EQ(
      convert(O({{"indexCreatedLowerBound", N()}, {"retentionStarted", N()}, {"staged", N()}})),
      BS::zero());
  EXPECT_EQ(convert(O({{"indexCreatedLowerBound", I(INT64_MAX)}, {"extra", S("x")}}))
                .index_created_lower_bound,
            sync_types::Timestamp::max());
  BS seven{sync_types::Timestamp::from_u64(7), true, false};
  EXPECT_EQ(convert(A({I(7), B(true), B(false)})), seven);
  EXPECT_EQ(seven.debug_string(),
            "DatabaseIndexBackfillState { index_created_lower_bound: Timestamp(7), "
            "retention_started: true, staged: false }");

  // The zero record is written with all three values.
  EXPECT_EQ(
      value::to_value(SerializedDatabaseIndexBackfillState::from(convert(O({})))),
      O({{"indexCreatedLowerBound", I(0)}, {"retentionStarted", B(false)}, {"staged", B(false)}}));
  BS typed{sync_types::Timestamp::from_u64(1000), true, false};
  EXPECT_EQ(convert(value::to_value(SerializedDatabaseIndexBackfillState::from(typed))), typed);
  // A stored form without values writes nulls.
  EXPECT_EQ(value::to_value(SerializedDatabaseIndexBackfillState{}),
            O({{"indexCreatedLowerBound", N()}, {"retentionStarted", N()}, {"staged", N()}}));

  const std::string rec = "struct SerializedDatabaseIndexBackfillState";
  const std::vector<std::pair<QuorvaValue, std::string>> errors = {
      {O({{"indexCreatedLowerBound", I(-1)}}), "out of range integral type conversion attempted"},
      {O({{"indexCreatedLowerBound", F(2.5)}}), "invalid type: floating point `2.5`, expected i64"},
      {O({{"indexCreatedLowerBound", S("5")}}), "invalid type: string \"5\", expected i64"},
      {O({{"staged", I(1)}}), "invalid type: integer `1`, expected a boolean"},
      {O({{"retentionStarted", S("yes")}}), "invalid type: string \"yes\", expected a boolean"},
      {B(true), "invalid type: boolean `true`, expected " + rec},
      {N(), "invalid type: unit value, expected " + rec},
      {A({I(7), B(true)}), "invalid length 2, expected " + rec + " with 3 elements"},
      {A({I(7), B(true), B(false), N()}), "invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& [v, error] : errors) {
    Caught e = catch_error([&] { convert(v); });
    EXPECT_EQ(e.message, error) << v.debug_string();
    EXPECT_FALSE(e.tag.has_value());
  }
}

TEST(DatabaseIndexState, ReadsTagsAndMapsDisabled) {
  using State = DatabaseIndexState;
  auto convert = [](const QuorvaValue& v) { return State::try_from(read_buffered<Serialized>(v)); };
  auto written = [](const State& s) { return value::to_value(Serialized::from(s)); };

  const QuorvaValue zero_stored =
      O({{"indexCreatedLowerBound", I(0)}, {"retentionStarted", B(false)}, {"staged", B(false)}});
  struct Case {
    QuorvaValue stored;
    State state;
    QuorvaValue rewritten;
  };
  const std::vector<Case> cases = {
      {O({{"type", S("Backfilled2")}}), State::backfilled(false),
       O({{"type", S("Backfilled2")}, {"staged", B(false)}})},
      {O({{"type", S("Backfilled2")}, {"staged", N()}}), State::backfilled(false),
       O({{"type", S("Backfilled2")}, {"staged", B(false)}})},
      {O({{"type", S("Disabled")}}), State::backfilling(DatabaseIndexBackfillState::zero()),
       O({{"type", S("Backfilling")}, {"backfillState", zero_stored}})},
      {O({{"type", S("Enabled")}, {"staged", B(true)}}), State::enabled(),
       O({{"type", S("Enabled")}})},
      {A({S("Backfilled2"), B(true)}), State::backfilled(true),
       O({{"type", S("Backfilled2")}, {"staged", B(true)}})},
      {O({{"type", Bytes("Enabled")}}), State::enabled(), O({{"type", S("Enabled")}})},
      {A({S("Backfilling"), O({{"staged", B(true)}})}),
       State::backfilling({sync_types::Timestamp::min(), false, true}),
       O({{"type", S("Backfilling")},
          {"backfillState", O({{"indexCreatedLowerBound", I(0)},
                               {"retentionStarted", B(false)},
                               {"staged", B(true)}})}})},
  };
  for (const Case& c : cases) {
    State s = convert(c.stored);
    EXPECT_EQ(s, c.state) << c.stored.debug_string();
    EXPECT_EQ(written(s), c.rewritten) << c.stored.debug_string();
    EXPECT_EQ(convert(written(s)), s);
  }
  // A stored form that holds no staged value writes null.
  EXPECT_EQ(value::to_value(Serialized{Serialized::Backfilled2{}}),
            O({{"type", S("Backfilled2")}, {"staged", N()}}));
  EXPECT_EQ(State::backfilled(true).debug_string(), "Backfilled { staged: true }");
  EXPECT_EQ(State::enabled().debug_string(), "Enabled");
  EXPECT_EQ(State::backfilling(DatabaseIndexBackfillState::zero()).debug_string(),
            "Backfilling(DatabaseIndexBackfillState { index_created_lower_bound: Timestamp(0), "
            "retention_started: false, staged: false })");
  EXPECT_TRUE(State::backfilling({sync_types::Timestamp::min(), false, true}).is_staged());
  EXPECT_FALSE(State::enabled().is_staged());

  const std::string tags = "one of `Backfilling`, `Backfilled2`, `Enabled`, `Disabled`";
  const std::vector<std::pair<QuorvaValue, std::string>> errors = {
      {O({{"type", S("Backfilled")}}), "unknown variant `Backfilled`, expected " + tags},
      {O({{"type", S("enabled")}}), "unknown variant `enabled`, expected " + tags},
      {O({{"type", Bytes("\xff"
                         "x")}}),
       "unknown variant `\xEF\xBF\xBDx`, expected " + tags},
      {O({{"type", I(2)}}), "invalid type: integer `2`, expected variant identifier"},
      {O({{"staged", B(true)}}), "missing field `type`"},
      {O({{"type", S("Backfilling")}}), "missing field `backfillState`"},
      {O({{"type", S("Backfilled2")}, {"staged", I(1)}}),
       "invalid type: integer `1`, expected a boolean"},
      {S("Enabled"),
       "invalid type: string \"Enabled\", expected internally tagged enum "
       "SerializedDatabaseIndexState"},
      {A({}), "missing field `type`"},
      {A({S("Enabled"), B(true)}), "invalid length 1, expected 0 elements in sequence"},
      {A({S("Backfilling")}),
       "invalid length 0, expected struct variant SerializedDatabaseIndexState::Backfilling with 1 "
       "element"},
      {A({S("Backfilled2")}),
       "invalid length 0, expected struct variant SerializedDatabaseIndexState::Backfilled2 with 1 "
       "element"},
      {A({S("Backfilled2"), B(true), B(false)}),
       "invalid length 2, expected 1 element in sequence"},
      {O({{"type", S("Backfilling")}, {"backfillState", O({{"indexCreatedLowerBound", I(-5)}})}}),
       "out of range integral type conversion attempted"},
  };
  for (const auto& [v, error] : errors) {
    EXPECT_EQ(catch_error([&] { convert(v); }).message, error) << v.debug_string();
  }
}

}  // namespace database_index_test
}  // namespace
}  // namespace quorva::common::bootstrap_model
