// The index config of all three kinds, and the index metadata record that carries it.
#include "common/bootstrap_model/index_config.h"

#include <gtest/gtest.h>

#include "common/bootstrap_model/index_metadata.h"
#include "common/bootstrap_model/record_sources.h"
#include "common/bootstrap_model/tests/test_util.h"
#include "common/document/resolved_document.h"
#include "value/table_mapping.h"

namespace quorva::common::bootstrap_model {
namespace {
namespace index_config_test {

using namespace testing;  // NOLINT
namespace si = search_index;

value::FieldPath path(std::string_view text) { return value::FieldPath::from_str(text); }

const QuorvaValue kEnabled = O({{"type", S("Enabled")}});

IndexConfig database(std::vector<std::string> fields, DatabaseIndexState state,
                     std::optional<uint32_t> id = std::nullopt) {
  std::vector<value::FieldPath> paths;
  for (const auto& f : fields) paths.push_back(path(f));
  std::optional<types::PersistenceIndexId> pid;
  if (id) pid = types::PersistenceIndexId::try_from(*id);
  return {IndexConfig::Database{DatabaseIndexSpec{types::IndexedFields::try_from(std::move(paths))},
                                state, pid}};
}

si::TextIndexSpec text_spec(std::string_view search, std::vector<std::string> filters) {
  si::TextIndexSpec s{path(search), {}};
  for (const auto& f : filters) s.filter_fields.insert(path(f));
  return s;
}

si::VectorIndexSpec vector_spec(uint32_t dims, std::vector<std::string> filters = {}) {
  si::VectorIndexSpec s{si::VectorDimensions::try_from(dims), path("embedding"), {}};
  for (const auto& f : filters) s.filter_fields.insert(path(f));
  return s;
}

si::FragmentedVectorSegment vector_segment(uint32_t num_vectors, uint32_t num_deleted) {
  return {types::ObjectKey::try_from("seg"),
          types::ObjectKey::try_from("ids"),
          types::ObjectKey::try_from("del"),
          num_vectors,
          num_deleted,
          "id-1"};
}

si::FragmentedTextSegment text_segment(uint64_t size) {
  return {types::ObjectKey::try_from("seg"),
          types::ObjectKey::try_from("ids"),
          types::ObjectKey::try_from("terms"),
          types::ObjectKey::try_from("alive"),
          10,
          1,
          size,
          "id-2"};
}

si::VectorIndexSnapshot vector_snapshot(std::vector<si::FragmentedVectorSegment> segments) {
  return {si::VectorIndexSnapshotData::multi_segment(std::move(segments)),
          sync_types::Timestamp::from_u64(100)};
}

si::TextIndexSnapshot text_snapshot(std::vector<si::FragmentedTextSegment> segments) {
  return {si::TextIndexSnapshotData::multi_segment(std::move(segments)),
          sync_types::Timestamp::from_u64(100), si::TextSnapshotVersion::V2UseStringIds};
}

IndexConfig text(si::TextIndexState state,
                 si::TextIndexSpec spec = text_spec("body", {"channel"})) {
  return {IndexConfig::Text{std::move(spec), std::move(state)}};
}
IndexConfig vector(si::VectorIndexState state, si::VectorIndexSpec spec = vector_spec(128)) {
  return {IndexConfig::Vector{std::move(spec), std::move(state)}};
}

si::TextIndexState text_backfilling(bool staged) {
  return {si::TextIndexState::Backfilling{si::TextBackfillState{{}, std::nullopt, staged}}};
}
si::VectorIndexState vector_backfilling(bool staged) {
  return {si::VectorIndexState::Backfilling{si::VectorBackfillState{{}, std::nullopt, staged}}};
}

// A config read as the index record reads it: from the object directly, and from its packed form.
IndexConfig read_config(const QuorvaValue& v) {
  return IndexConfig::try_from(value::from_value<SerializedIndexConfig>(v));
}
std::string config_error(const QuorvaValue& v) {
  std::string direct = catch_error([&] { read_config(v); }).message;
  if (const auto* o = v.as_object()) {
    std::string packed =
        catch_error([&] {
          packed_value::PackedValue::pack_object(*o).parse([](value::serde::Deserializer& d) {
            return IndexConfig::try_from(value::read<SerializedIndexConfig>(d));
          });
        }).message;
    EXPECT_EQ(direct, packed) << v.debug_string();
  }
  return direct;
}

TEST(IndexConfig, RoundTripsEveryKind) {
  const std::vector<IndexConfig> configs = {
      database({"a", "b.c"}, DatabaseIndexState::enabled(), 7),
      database({},
               DatabaseIndexState::backfilling({sync_types::Timestamp::from_u64(5), true, true})),
      database({"x"}, DatabaseIndexState::backfilled(true)),
      text(text_backfilling(true)),
      text({si::TextIndexState::SnapshottedAt{text_snapshot({text_segment(10)})}}),
      vector(vector_backfilling(false), vector_spec(1536, {"a", "b"})),
      vector({si::VectorIndexState::Backfilled{vector_snapshot({vector_segment(3, 1)}), true}}),
  };
  for (const IndexConfig& c : configs) {
    QuorvaValue v = c.to_value();
    EXPECT_EQ(read_config(v), c) << c.debug_string();
  }
  // The database config's stored keys; the persistence index id only when there is one.
  EXPECT_EQ(database({"a"}, DatabaseIndexState::enabled(), 7).to_value(),
            O({{"type", S("database")},
               {"fields", A({S("a")})},
               {"onDiskState", kEnabled},
               {"persistenceIndexId", I(7)}}));
  EXPECT_EQ(database({"a"}, DatabaseIndexState::enabled()).to_value(),
            O({{"type", S("database")}, {"fields", A({S("a")})}, {"onDiskState", kEnabled}}));
  EXPECT_EQ(database({"a"}, DatabaseIndexState::enabled(), 7).debug_string(),
            "Database { spec: DatabaseIndexSpec { fields: [\"a\"] }, on_disk_state: Enabled, "
            "persistence_index_id: Some(PersistenceIndexId(7)) }");
}

TEST(IndexConfig, ReadsStoredForms) {
  // The tag sorts after the other keys of a stored database config: the whole object is gone
  // through before the variant is read.
  QuorvaValue db = O({{"fields", A({S("a")})}, {"onDiskState", kEnabled}, {"type", S("database")}});
  ASSERT_EQ(db.as_object()->fields().back().first.as_str(), "type");
  EXPECT_EQ(read_config(db), database({"a"}, DatabaseIndexState::enabled()));

  // Fields of other variants are ignored, "persistenceIndexId" included outside "database".
  EXPECT_EQ(read_config(O({{"type", S("database")},
                           {"fields", A({S("a")})},
                           {"onDiskState", kEnabled},
                           {"searchField", S("x")}})),
            database({"a"}, DatabaseIndexState::enabled()));
  QuorvaValue search = O({{"type", S("search")},
                          {"searchField", S("body")},
                          {"filterFields", A({S("channel")})},
                          {"onDiskState", O({{"state", S("backfilling")}, {"staged", B(false)}})},
                          {"persistenceIndexId", I(3)}});
  EXPECT_EQ(read_config(search), text(text_backfilling(false)));

  // The older "dimension" key reads like "dimensions"; written back as "dimensions".
  QuorvaValue old_vector = O({{"type", S("vector")},
                              {"dimension", I(128)},
                              {"vectorField", S("embedding")},
                              {"filterFields", A({})},
                              {"onDiskState", O({{"state", S("backfilling")}})}});
  IndexConfig v = read_config(old_vector);
  EXPECT_EQ(v, vector(vector_backfilling(false)));
  EXPECT_EQ(*v.to_value().as_object()->get("dimensions"), I(128));
  EXPECT_FALSE(v.to_value().as_object()->contains("dimension"));

  // "Disabled" reads as backfilling from the zero progress record and is written as such.
  IndexConfig disabled = read_config(O(
      {{"type", S("database")}, {"fields", A({})}, {"onDiskState", O({{"type", S("Disabled")}})}}));
  EXPECT_EQ(disabled,
            database({}, DatabaseIndexState::backfilling(DatabaseIndexBackfillState::zero())));
  EXPECT_EQ(*disabled.to_value().as_object()->get("onDiskState")->as_object()->get("type"),
            S("Backfilling"));

  // Persistence index ids: missing or null is none; in range is kept.
  for (const QuorvaValue& none : {N()}) {
    EXPECT_EQ(read_config(O({{"type", S("database")},
                             {"fields", A({})},
                             {"onDiskState", kEnabled},
                             {"persistenceIndexId", none}})),
              database({}, DatabaseIndexState::enabled()));
  }
  EXPECT_EQ(read_config(O({{"type", S("database")},
                           {"fields", A({})},
                           {"onDiskState", kEnabled},
                           {"persistenceIndexId", I(4294967295)}})),
            database({}, DatabaseIndexState::enabled(), 4294967295u));
}

TEST(IndexConfig, ReadingAndConversionErrors) {
  auto db = [](std::vector<std::pair<std::string_view, QuorvaValue>> extra) {
    std::vector<std::pair<std::string_view, QuorvaValue>> f = {
        {"type", S("database")}, {"fields", A({S("a")})}, {"onDiskState", kEnabled}};
    for (auto& e : extra) f.push_back(std::move(e));
    return O(std::move(f));
  };
  const std::string tags = "one of `database`, `search`, `vector`";
  const std::vector<std::pair<QuorvaValue, std::string>> cases = {
      {S("database"),
       "invalid type: string \"database\", expected internally tagged enum "
       "SerializedIndexConfig"},
      {N(), "invalid type: unit value, expected internally tagged enum SerializedIndexConfig"},
      {O({{"fields", A({})}}), "missing field `type`"},
      {O({{"type", S("text")}}), "unknown variant `text`, expected " + tags},
      {O({{"type", S("")}}), "unknown variant ``, expected " + tags},
      {O({{"type", Bytes("database")}}), "Invalid type: received Bytes, expected String"},
      {O({{"type", I(0)}}), "Invalid type: received Int64, expected String"},
      {A({}), "missing field `type`"},
      {A({S("vector"), I(3)}),
       "invalid type: sequence, expected struct variant SerializedIndexConfig::Vector"},
      {A({S("nope")}), "unknown variant `nope`, expected " + tags},
      {O({{"type", S("database")}, {"fields", A({})}}), "missing field `onDiskState`"},
      {O({{"type", S("database")}, {"onDiskState", kEnabled}}), "missing field `fields`"},
      // A state error is met before the missing spec key.
      {O({{"type", S("database")}, {"onDiskState", S("Enabled")}}),
       "invalid type: string \"Enabled\", expected internally tagged enum "
       "SerializedDatabaseIndexState"},
      {db({{"persistenceIndexId", S("7")}}), "invalid type: string \"7\", expected i64"},
      {db({{"persistenceIndexId", F(7.0)}}), "invalid type: floating point `7.0`, expected i64"},
      // Out-of-range persistence index ids fail instead of cutting the index off its rows.
      {db({{"persistenceIndexId", I(0)}}), "persistence index IDs must be nonzero"},
      {db({{"persistenceIndexId", I(-1)}}), "out of range integral type conversion attempted"},
      {db({{"persistenceIndexId", I(4294967296)}}),
       "out of range integral type conversion attempted"},
      {O({{"type", S("database")},
          {"fields", A({S("a")})},
          {"onDiskState", O({{"type", S("Backfilling")},
                             {"backfillState", O({{"indexCreatedLowerBound", I(-1)}})}})}}),
       "out of range integral type conversion attempted"},
      {O({{"type", S("database")}, {"fields", A({S("_id")})}, {"onDiskState", kEnabled}}),
       "`_id` is not a valid index field. To load documents by ID, use `db.get(id)`."},
      {O({{"type", S("vector")},
          {"dimensions", I(1)},
          {"vectorField", S("v")},
          {"filterFields", A({})},
          {"onDiskState", O({{"state", S("backfilling")}})}}),
       "Dimensions 1 must be between 2 and 4096."},
  };
  for (const auto& [v, error] : cases) EXPECT_EQ(config_error(v), error) << v.debug_string();
  // Reading errors are internal; spec rule errors keep their BadRequest metadata.
  EXPECT_FALSE(catch_error([&] { read_config(O({{"type", S("text")}})); }).tag.has_value());
  EXPECT_EQ(
      catch_error([&] {
        read_config(O(
            {{"type", S("database")}, {"fields", A({S("a"), S("a")})}, {"onDiskState", kEnabled}}));
      }).tag,
      std::optional<std::string>("FieldsNotUniqueWithinIndex"));
}

TEST(IndexConfig, SameSpecStagedAndPricing) {
  IndexConfig ab = database({"a", "b"}, DatabaseIndexState::enabled(), 1);
  EXPECT_TRUE(ab.same_spec(database({"a", "b"}, DatabaseIndexState::backfilled(true), 9)));
  EXPECT_FALSE(ab.same_spec(database({"b", "a"}, DatabaseIndexState::enabled(), 1)));
  EXPECT_TRUE(text(text_backfilling(false), text_spec("body", {"x", "y"}))
                  .same_spec(text(text_backfilling(true), text_spec("body", {"y", "x"}))));
  EXPECT_FALSE(text(text_backfilling(false)).same_spec(vector(vector_backfilling(false))));
  EXPECT_FALSE(vector(vector_backfilling(false), vector_spec(128))
                   .same_spec(vector(vector_backfilling(false), vector_spec(64))));

  const si::VectorIndexState snapshotted{
      si::VectorIndexState::SnapshottedAt{vector_snapshot({vector_segment(10, 3)})}};
  struct Case {
    IndexConfig config;
    bool staged;
    std::optional<uint64_t> bytes;  // none: the estimate fails
  };
  const std::vector<Case> cases = {
      {database({}, DatabaseIndexState::enabled()), false, std::nullopt},
      {database({}, DatabaseIndexState::backfilled(true)), true, std::nullopt},
      {database({}, DatabaseIndexState::backfilling({sync_types::Timestamp::min(), false, true})),
       true, std::nullopt},
      {text(text_backfilling(true)), true, 0},
      {text({si::TextIndexState::Backfilled{text_snapshot({text_segment(5)}), false}}), false, 0},
      {text({si::TextIndexState::Backfilled{text_snapshot({text_segment(5), text_segment(6)}),
                                            true}}),
       true, 11},
      {text({si::TextIndexState::SnapshottedAt{text_snapshot({})}}), false, 0},
      {vector(vector_backfilling(true)), true, 0},
      {vector(snapshotted), false, 3584},
      {vector({si::VectorIndexState::SnapshottedAt{vector_snapshot({vector_segment(3, 5)})}}),
       false, 0},
      {vector({si::VectorIndexState::SnapshottedAt{
           {si::VectorIndexSnapshotData::unknown(Obj({{"data_type", S("Future")}})),
            sync_types::Timestamp::from_u64(1)}}}),
       false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.config.is_staged(), c.staged) << c.config.debug_string();
    std::optional<uint64_t> bytes;
    Caught e = catch_error([&] { bytes = c.config.estimate_pricing_size_bytes(); });
    EXPECT_EQ(bytes, c.bytes) << c.config.debug_string();
    if (!c.bytes) {
      EXPECT_EQ(e.message, "Not supported for database indexes!");
    }
  }
  // The sizes are summed in 64 bits (valid dimensions keep dimensions × live below 2^62).
  IndexConfig huge =
      vector({si::VectorIndexState::SnapshottedAt{vector_snapshot(
                 std::vector<si::FragmentedVectorSegment>(1, vector_segment(4294967295u, 0)))}},
             vector_spec(4096));
  EXPECT_EQ(huge.estimate_pricing_size_bytes(), uint64_t{4294967295u} * 4096 * 4);
}

value::TabletId tablet(uint8_t fill) {
  value::TabletId t;
  t.bytes.fill(fill);
  return t;
}

TEST(IndexMetadata, WritesAndReadsRecords) {
  TabletIndexMetadata by_id{types::TabletIndexName::by_id(tablet(1)),
                            database({}, DatabaseIndexState::enabled())};
  TabletIndexMetadata mine{types::TabletIndexName::create(tablet(1), "by_channel"),
                           database({"channel"}, DatabaseIndexState::backfilled(false), 12)};
  for (const TabletIndexMetadata& m : {by_id, mine}) {
    value::QuorvaObject o = m.to_object();
    EXPECT_EQ(*o.get("table_id"), index_metadata_serialize_tablet_id(tablet(1)));
    auto [err, back] = read_both<TabletIndexMetadata>(o, TabletIndexMetadata::from_value,
                                                      TabletIndexMetadata::from_packed);
    ASSERT_EQ(err, "");
    EXPECT_EQ(*back, m);
  }
  EXPECT_EQ(TABLE_ID_FIELD_PATH().to_string(), "table_id");
  EXPECT_EQ(&TABLE_ID_FIELD_PATH(), &TABLE_ID_FIELD_PATH());

  const QuorvaValue config = database({}, DatabaseIndexState::enabled()).to_value();
  const std::string t = tablet(1).to_string();
  auto rec = [&](QuorvaValue table_id, QuorvaValue descriptor) {
    return Obj({{"table_id", std::move(table_id)},
                {"descriptor", std::move(descriptor)},
                {"config", config}});
  };
  struct Case {
    value::QuorvaObject object;
    std::string error;
    std::optional<std::string> tag;
  };
  const std::vector<Case> cases = {
      {rec(S(t), S("by_creation_time")), "", std::nullopt},
      {rec(S(t), S("_private")), "", std::nullopt},
      {Obj({{"table_id", S(t)}, {"descriptor", S("x")}, {"config", config}, {"extra", I(1)}}), "",
       std::nullopt},
      {rec(S(t), S("___")),
       "Invalid index name: \"___\". Identifiers must be 64 characters or less, start with a "
       "letter, and only contain letters, digits, underscores.",
       "InvalidIndexName"},
      {rec(S(t), S("1st")),
       "Invalid index name: \"1st\". Identifiers must be 64 characters or less, start with a "
       "letter, and only contain letters, digits, underscores.",
       "InvalidIndexName"},
      {Obj({{"table_id", S(t)}, {"descriptor", S("x")}}), "missing field `config`", std::nullopt},
      {rec(I(1), S("x")), "Invalid type: received Int64, expected String", std::nullopt},
      {rec(S(t + "A"), S("1st")), "Found V4 Internal ID", std::nullopt},
      {rec(S("AAAA"), S("x")), "could not convert slice to array", std::nullopt},
      // The config is read before anything is converted.
      {Obj({{"table_id", S("bad")}, {"descriptor", S("x")}, {"config", S("c")}}),
       "invalid type: string \"c\", expected internally tagged enum SerializedIndexConfig",
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto [err, back] = read_both<TabletIndexMetadata>(c.object, TabletIndexMetadata::from_value,
                                                      TabletIndexMetadata::from_packed);
    EXPECT_EQ(err, c.error) << c.object.debug_string();
    EXPECT_EQ(catch_error([&] { TabletIndexMetadata::try_from_object(c.object); }).tag, c.tag);
  }
  // Reserved descriptors make reserved names.
  EXPECT_TRUE(TabletIndexMetadata::try_from_object(rec(S(t), S("_private"))).name.is_reserved());
}

TEST(IndexMetadata, FromDocumentAndMapTable) {
  value::ResolvedDocumentId id{
      tablet(9), value::DeveloperDocumentId(value::TableNumber::try_from(2), value::InternalId())};
  auto doc_of = [&](value::QuorvaObject o) {
    return document::ResolvedDocument::make(id, document::CreationTime::try_from(1000.0),
                                            std::move(o));
  };
  TabletIndexMetadata m{types::TabletIndexName::create(tablet(1), "by_a"),
                        database({"a"}, DatabaseIndexState::enabled())};
  auto parsed = TabletIndexMetadata::from_document(doc_of(m.to_object()));
  EXPECT_EQ(parsed.value(), m);
  EXPECT_EQ(parsed.id(), id);

  value::QuorvaObject bad =
      Obj({{"table_id", S(tablet(1).to_string())},
           {"descriptor", S("by_a")},
           {"config",
            O({{"type", S("database")}, {"fields", A({S("")})}, {"onDiskState", kEnabled}})}});
  Caught e = catch_error([&] { TabletIndexMetadata::from_document(doc_of(bad)); });
  EXPECT_EQ(e.message, "Failed to parse document id: " + id.display());
  EXPECT_EQ(e.chain, "Failed to parse document id: " + id.display() + ": Empty path ");

  value::TableMapping mapping;
  mapping.insert(tablet(4), value::TableNamespace::global(), value::TableNumber::try_from(3),
                 value::TableName::from_str("messages"));
  DeveloperIndexMetadata declared{
      types::IndexName::create(value::TableName::from_str("messages"), "by_a"),
      database({"a"}, DatabaseIndexState::enabled())};
  TabletIndexMetadata mapped =
      declared.map_table(mapping.namespace_view(value::TableNamespace::global()));
  EXPECT_EQ(mapped.name, types::TabletIndexName::create(tablet(4), "by_a"));
  EXPECT_EQ(mapped.config, declared.config);
  // "users" exists, but in another namespace than the one given.
  mapping.insert(
      tablet(5),
      value::TableNamespace::by_component(components::ComponentId::child(2, tablet(6).bytes)),
      value::TableNumber::try_from(3), value::TableName::from_str("users"));
  DeveloperIndexMetadata other{
      types::IndexName::create(value::TableName::from_str("users"), "by_a"), declared.config};
  EXPECT_EQ(catch_error([&] {
              other.map_table(mapping.namespace_view(value::TableNamespace::global()));
            }).message,
            "cannot find table \"users\"");
}

}  // namespace index_config_test
}  // namespace
}  // namespace quorva::common::bootstrap_model
