// The developer's document access through public ids, the component check of writes, and the
// import insert that keeps exported ids.
#include <gtest/gtest.h>

#include "database/bootstrap_model/user_facing.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// g++ 12 sees the empty optional inside `Identity::unknown()` as uninitialised when inlined.
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "common/bootstrap_model/components/component_metadata.h"
#include "common/bootstrap_model/schema_metadata.h"
#include "database/bootstrap_model/import_facing.h"
#include "database/bootstrap_model/schema.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/tests/bootstrap_model_test_util.h"

namespace quorva::database::testing {
namespace {
namespace bootstrap_model_user_facing_test {

namespace bmd = bootstrap_model;
using common::bootstrap_model::SchemaMetadata;
using common::bootstrap_model::SchemaState;
using common::identity::Identity;
using V = value::QuorvaValue;

const value::TableNamespace kGlobal = value::TableNamespace::global();

value::QuorvaObject obj(std::vector<std::pair<const char*, V>> fields) {
  value::FieldMap m;
  for (auto& [k, v] : fields) m.emplace(value::FieldName::from_str(k), std::move(v));
  return value::QuorvaObject::try_from(std::move(m));
}

std::optional<std::string> error_tag(const errors::Error& e) {
  if (const auto* md = e.find<errors::ErrorMetadata>()) return md->short_msg.str();
  return std::nullopt;
}

const V* field(const value::QuorvaObject& o, const char* name) { return o.get(name); }

Identity admin_with(std::set<std::string> ops) {
  return Identity::InstanceAdmin{common::identity::AdminIdentity{
      "test-instance",
      common::identity::AdminIdentityPrincipal{common::identity::AdminIdentityPrincipal::Team{}},
      std::move(ops)}};
}

class UserFacingTest : public ::testing::Test {
 protected:
  FreshDatabase db_;
};

TEST_F(UserFacingTest, InsertGetPatchReplaceDeleteByPublicId) {
  Transaction tx = db_.begin(Identity::unknown());
  bmd::UserFacingModel model(tx, kGlobal);
  // The table does not exist yet: the first insert creates it.
  value::DeveloperDocumentId id =
      db_.run(model.insert(tn("users"), obj({{"name", V::string("ada")}, {"age", V::int64(36)}})));
  EXPECT_EQ(id.table().value(), 10001u);
  value::DeveloperDocumentId other = db_.run(model.insert(tn("users"), obj({})));
  EXPECT_NE(id, other);

  auto got = db_.run(model.get_with_ts(id, std::nullopt));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first.id, id);
  EXPECT_EQ(field(got->first.value, "name")->as_string()->as_str(), "ada");
  EXPECT_EQ(got->second, common::types::WriteTimestamp::pending());
  // A fresh model over the same transaction finds it by the text form as well.
  auto again = db_.run(bmd::UserFacingModel(tx, kGlobal)
                           .get_with_ts(value::DeveloperDocumentId::from_str(id.encode()),
                                        std::nullopt));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->first, got->first);

  std::map<value::FieldName, common::types::MaybeValue> fields;
  fields.emplace(value::FieldName::from_str("age"), common::types::MaybeValue(V::int64(37)));
  fields.emplace(value::FieldName::from_str("name"), common::types::MaybeValue());
  common::document::PendingDocument patched =
      db_.run(model.patch(id, PatchValue::from_map(std::move(fields))));
  auto after_patch = db_.run(model.get_with_ts(id, std::nullopt));
  ASSERT_TRUE(after_patch.has_value());
  EXPECT_EQ(field(after_patch->first.value, "name"), nullptr) << "the patch removed it";
  EXPECT_EQ(*field(after_patch->first.value, "age"), V::int64(37));
  EXPECT_EQ(patched.creation_time(), got->first.creation_time);

  (void)db_.run(model.replace(id, obj({{"nick", V::string("a")}})));
  auto after_replace = db_.run(model.get_with_ts(id, std::nullopt));
  ASSERT_TRUE(after_replace.has_value());
  EXPECT_EQ(field(after_replace->first.value, "age"), nullptr);
  EXPECT_EQ(field(after_replace->first.value, "nick")->as_string()->as_str(), "a");
  EXPECT_EQ(after_replace->first.creation_time, got->first.creation_time);

  bmd::DeveloperDocument deleted = db_.run(model.delete_document(id));
  EXPECT_EQ(deleted.id, id);
  EXPECT_FALSE(db_.run(model.get_with_ts(id, std::nullopt)).has_value());
  EXPECT_EQ(error_tag(db_.run_error(model.delete_document(id))), "NonexistentDocument");
  EXPECT_EQ(error_tag(db_.run_error(model.patch(id, PatchValue()))), "NonexistentDocument");

  // An id whose table number no table of the namespace has reads as absent, but cannot be
  // written.
  value::DeveloperDocumentId stray(value::TableNumber::try_from(9999), id.internal_id());
  EXPECT_FALSE(db_.run(model.get_with_ts(stray, std::nullopt)).has_value());
  EXPECT_EQ(db_.run_error(model.delete_document(stray)).display(),
            "cannot find table with id 9999");
}

TEST_F(UserFacingTest, InsertRefusalsAndSystemWrites) {
  Transaction tx = db_.begin(Identity::unknown());
  bmd::UserFacingModel model(tx, kGlobal);
  const common::document::CreationTime before = tx.next_creation_time();
  errors::Error e = db_.run_error(model.insert(tn("_modules"), obj({})));
  EXPECT_EQ(error_tag(e), "InvalidTableName");
  EXPECT_EQ(e.display(), "Invalid table name _modules starts with metadata prefix '_'");
  EXPECT_GT(tx.next_creation_time().value(), before.value())
      << "the creation time is drawn before the name check";
  EXPECT_TRUE(tx.writes().is_empty());

  // A system document: a user may read it but not change it; the system may.
  Transaction sys = db_.begin();
  value::ResolvedDocumentId worker = db_.run(bmd::SystemMetadataModel(sys, kGlobal)
                                                 .insert(tn("_index_worker_metadata"), obj({})));
  for (auto* op : {"replace", "patch", "delete"}) {
    Transaction user = db_.begin(Identity::unknown());
    bmd::UserFacingModel m(user, kGlobal);
    // Reads its id from the snapshot: the system insert above is not committed, so use an id of
    // a bootstrap document instead.
    const ResolvedDocument& counter = db_.boot().documents.back();
    value::DeveloperDocumentId sys_id = counter.id().developer_id;
    errors::Error err("none");
    if (std::string(op) == "replace") err = db_.run_error(m.replace(sys_id, obj({})));
    if (std::string(op) == "patch") err = db_.run_error(m.patch(sys_id, PatchValue()));
    if (std::string(op) == "delete") err = db_.run_error(m.delete_document(sys_id));
    EXPECT_EQ(error_tag(err), "SystemIdentityRequired") << op;
    EXPECT_EQ(err.display(), fmt::format("Operation {} not permitted", op));
    EXPECT_TRUE(user.writes().is_empty());
    EXPECT_TRUE(db_.run(m.get_with_ts(sys_id, std::nullopt)).has_value())
        << "a system table without a virtual table reads as stored";
  }
  Transaction admin = db_.begin(admin_with({}));
  (void)db_.run(bmd::UserFacingModel(admin, kGlobal)
                    .patch(db_.boot().documents.back().id().developer_id, PatchValue()));
  (void)db_.run(bmd::UserFacingModel(sys, kGlobal).delete_document(worker.developer_id));
  EXPECT_FALSE(db_.run(sys.get(worker)).has_value());
}

TEST_F(UserFacingTest, WritesNeedAMountedComponent) {
  Transaction tx = db_.begin();
  const value::TabletIdAndTableNumber components =
      tx.table_mapping().namespace_view(kGlobal).id(tn("_components"));
  common::components::ComponentMetadata unmounted{
      value::DeveloperDocumentId(value::TableNumber::try_from(components.table_number.value()),
                                 value::InternalId()),
      common::components::ComponentType{common::components::ComponentType::App{}},
      common::components::ComponentState::Unmounted, std::nullopt};
  value::ResolvedDocumentId record = db_.run(
      bmd::SystemMetadataModel(tx, kGlobal).insert(tn("_components"), unmounted.to_object()));
  auto ns_of = [](const value::DeveloperDocumentId& id) {
    return value::TableNamespace::by_component(common::components::ComponentId::child(
        id.table().value(), id.internal_id().bytes()));
  };

  bmd::UserFacingModel in_unmounted(tx, ns_of(record.developer_id));
  errors::Error e = db_.run_error(in_unmounted.insert(tn("users"), obj({})));
  EXPECT_EQ(error_tag(e), "UnmountedComponent");
  EXPECT_EQ(e.display(),
            "Cannot perform write operations in an unmounted component. Make sure your component "
            "is installed in your `quorva.config.ts` file.");

  value::DeveloperDocumentId absent(components.table_number, value::InternalId());
  e = db_.run_error(bmd::UserFacingModel(tx, ns_of(absent)).require_active_component());
  EXPECT_EQ(e.display(), fmt::format("Component not found for id: {}", absent.encode()));

  // The root namespace reads nothing.
  Transaction fresh = db_.begin();
  const size_t reads_before = fresh.reads().read_set().indexed().size();
  db_.run(bmd::UserFacingModel(fresh, kGlobal).require_active_component());
  EXPECT_EQ(fresh.reads().read_set().indexed().size(), reads_before);
}

// `_index_worker_metadata` stands in for a system table that backs the virtual table "workers".
class WorkerMapper final : public common::virtual_system_mapping::VirtualSystemDocMapper {
 public:
  runtime::Future<value::QuorvaObject> system_to_virtual_doc(
      common::virtual_system_mapping::GetDocument&,
      const common::virtual_system_mapping::VirtualSystemMapping&, ResolvedDocument doc,
      const value::TableMapping&, common::version::ClientVersion) const override {
    co_return obj({{"_id", V::string(doc.developer_id().encode())},
                   {"_creationTime", V::float64(doc.creation_time().value())},
                   {"virtual", V::boolean(true)}});
  }
};

common::virtual_system_mapping::VirtualSystemMapping worker_mapping() {
  common::virtual_system_mapping::VirtualSystemMapping mapping;
  mapping.add_table(tn("_index_worker_metadata"),
                    common::virtual_system_mapping::AssociatedVirtualTable::primary(
                        {}, tn("workers"), std::make_shared<WorkerMapper>()));
  return mapping;
}

TEST_F(UserFacingTest, VirtualTables) {
  Transaction sys = db_.begin(Identity::system(), worker_mapping());
  value::ResolvedDocumentId worker = db_.run(
      bmd::SystemMetadataModel(sys, kGlobal).insert(tn("_index_worker_metadata"), obj({})));
  bmd::UserFacingModel model(sys, kGlobal);
  // Read without a client version: refused only when the document exists.
  errors::Error e = db_.run_error(model.get_with_ts(worker.developer_id, std::nullopt));
  EXPECT_EQ(error_tag(e), "InvalidClientVersion");
  value::DeveloperDocumentId absent(worker.developer_id.table(), value::InternalId());
  EXPECT_FALSE(db_.run(model.get_with_ts(absent, std::nullopt)).has_value());
  auto got = db_.run(
      model.get_with_ts(worker.developer_id, common::version::ClientVersion::parse("npm-1.20.0")));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first.id, worker.developer_id);
  EXPECT_EQ(*field(got->first.value, "virtual"), V::boolean(true));

  // Virtual tables are read-only, for inserts and imports alike ("ReadOnlyTable" comes before
  // the system-name check).
  e = db_.run_error(model.insert(tn("workers"), obj({})));
  EXPECT_EQ(error_tag(e), "ReadOnlyTable");
  EXPECT_EQ(e.display(), "workers is a read-only table");
  const value::TabletIdAndTableNumber backing =
      sys.table_mapping().namespace_view(kGlobal).id(tn("_index_worker_metadata"));
  e = db_.run_error(
      bmd::ImportFacingModel(sys).insert(backing, tn("workers"), obj({}), sys.table_mapping()));
  EXPECT_EQ(error_tag(e), "ReadOnlyTable");
  e = db_.run_error(bmd::ImportFacingModel(sys).insert(backing, tn("_index_worker_metadata"),
                                                       obj({}), sys.table_mapping()));
  EXPECT_EQ(e.display(), "Cannot import into bootstrap system table _index_worker_metadata");
}

// ---- import ----

value::TabletIdAndTableNumber make_table(FreshDatabase& db, Transaction& tx, const char* name) {
  auto id = db.run(bmd::UserFacingModel(tx, kGlobal).insert(tn(name), obj({})));
  (void)db.run(bmd::UserFacingModel(tx, kGlobal).delete_document(id));
  return tx.table_mapping().namespace_view(kGlobal).id(tn(name));
}

TEST_F(UserFacingTest, ImportKeepsExportedIds) {
  Transaction tx = db_.begin();
  value::TabletIdAndTableNumber users = make_table(db_, tx, "users");
  bmd::ImportFacingModel import(tx);
  value::DeveloperDocumentId exported(users.table_number,
                                      value::InternalId(std::array<uint8_t, 16>{7, 7, 7}));
  value::DeveloperDocumentId id =
      db_.run(import.insert(users, tn("users"),
                            obj({{"_id", V::string(exported.encode())},
                                 {"_creationTime", V::float64(1234.5)},
                                 {"n", V::int64(1)}}),
                            tx.table_mapping()));
  EXPECT_EQ(id, exported);
  auto got = db_.run(bmd::UserFacingModel(tx, kGlobal).get_with_ts(exported, std::nullopt));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first.creation_time.value(), 1234.5);

  // Without `_id` and `_creationTime`: fresh ones, creation times increasing.
  value::DeveloperDocumentId a =
      db_.run(import.insert(users, tn("users"), obj({}), tx.table_mapping()));
  value::DeveloperDocumentId b =
      db_.run(import.insert(users, tn("users"), obj({}), tx.table_mapping()));
  EXPECT_EQ(a.table(), users.table_number);
  auto ga = db_.run(bmd::UserFacingModel(tx, kGlobal).get_with_ts(a, std::nullopt));
  auto gb = db_.run(bmd::UserFacingModel(tx, kGlobal).get_with_ts(b, std::nullopt));
  ASSERT_TRUE(ga && gb);
  EXPECT_LT(ga->first.creation_time.value(), gb->first.creation_time.value());
}

TEST_F(UserFacingTest, ImportRefusals) {
  Transaction tx = db_.begin();
  value::TabletIdAndTableNumber users = make_table(db_, tx, "users");
  value::TabletIdAndTableNumber posts = make_table(db_, tx, "posts");
  bmd::ImportFacingModel import(tx);
  value::DeveloperDocumentId of_posts(posts.table_number, value::InternalId());
  const std::string conflict_msg = fmt::format(
      "_id {} cannot be imported into 'users' because it came from a different deployment and "
      "conflict with preexisting tables in this deployment. Try deleting preexisting tables or "
      "importing into an empty\n                         deployment.",
      of_posts.encode());

  struct Case {
    const char* what;
    value::QuorvaObject doc;
    std::optional<std::string> short_msg;
    std::optional<std::string> display;
  };
  std::vector<Case> cases;
  cases.push_back({"other table number", obj({{"_id", V::string(of_posts.encode())}}),
                   "ImportConflict", conflict_msg});
  cases.push_back({"malformed id", obj({{"_id", V::string("nope")}}), "InvalidId",
                   "invalid _id 'nope'"});
  cases.push_back({"id of another kind", obj({{"_id", V::int64(5)}}), "InvalidIdError", {}});
  cases.push_back({"negative creation time", obj({{"_creationTime", V::float64(-1)}}), {}, {}});
  for (auto& c : cases) {
    errors::Error e = db_.run_error(
        import.insert(users, tn("users"), std::move(c.doc), tx.table_mapping()));
    if (c.short_msg) {
      EXPECT_EQ(error_tag(e), c.short_msg) << c.what << ": " << e.chain();
    }
    if (c.display) {
      EXPECT_EQ(e.display(), *c.display) << c.what;
    }
  }

  const value::TabletIdAndTableNumber tables =
      tx.table_mapping().namespace_view(kGlobal).id(tn("_tables"));
  EXPECT_EQ(db_.run_error(import.insert(tables, tn("_tables"), obj({}), tx.table_mapping()))
                .display(),
            "Cannot import into bootstrap system table _tables");

  // A caller without the import right writes nothing.
  for (Identity who : {Identity::unknown(), admin_with({"ViewData"})}) {
    Transaction user = db_.begin(std::move(who));
    errors::Error e = db_.run_error(bmd::ImportFacingModel(user).insert(
        users, tn("users"), obj({}), user.table_mapping()));
    EXPECT_TRUE(error_tag(e) == "BadDeployKey" || error_tag(e) == "OperationNotPermitted")
        << e.chain();
    EXPECT_TRUE(user.writes().is_empty());
  }
  Transaction allowed = db_.begin(admin_with({"ImportBackups"}));
  value::TabletIdAndTableNumber t = make_table(db_, allowed, "users");
  (void)db_.run(bmd::ImportFacingModel(allowed).insert(t, tn("users"), obj({}),
                                                       allowed.table_mapping()));
}

// An exported id already present in the table is refused instead of being staged as a second
// document under the same id.
TEST_F(UserFacingTest, ImportOfAnExistingIdConflicts) {
  Transaction tx = db_.begin();
  bmd::UserFacingModel model(tx, kGlobal);
  value::DeveloperDocumentId existing =
      db_.run(model.insert(tn("users"), obj({{"n", V::int64(1)}})));
  value::TabletIdAndTableNumber users = tx.table_mapping().namespace_view(kGlobal).id(tn("users"));
  const size_t writes_before = tx.writes().updates().size();
  errors::Error e = db_.run_error(bmd::ImportFacingModel(tx).insert(
      users, tn("users"), obj({{"_id", V::string(existing.encode())}, {"n", V::int64(2)}}),
      tx.table_mapping()));
  EXPECT_EQ(error_tag(e), "ImportConflict");
  EXPECT_EQ(tx.writes().updates().size(), writes_before);
  auto kept = db_.run(model.get_with_ts(existing, std::nullopt));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*field(kept->first.value, "n"), V::int64(1));
}

const char* kNameIsString =
    R"({"tables":[{"tableName":"users","indexes":[],"documentType":{"type":"object","value":{"name":{"fieldType":{"type":"string"},"optional":false}}}}],"schemaValidation":true})";

TEST_F(UserFacingTest, ImportChecksSchemas) {
  Transaction tx = db_.begin();
  value::TabletIdAndTableNumber users = make_table(db_, tx, "users");
  SchemaMetadata pending_md{SchemaState::pending(), kNameIsString};
  value::ResolvedDocumentId pending = db_.run(
      bmd::SystemMetadataModel(tx, kGlobal).insert(tn("_schemas"), pending_md.to_object()));
  // Breaking only the pending schema writes the document and fails the schema.
  value::DeveloperDocumentId id = db_.run(bmd::ImportFacingModel(tx).insert(
      users, tn("users"), obj({{"name", V::int64(1)}}), tx.table_mapping()));
  EXPECT_TRUE(db_.run(bmd::UserFacingModel(tx, kGlobal).get_with_ts(id, std::nullopt)));
  auto schema = db_.run(tx.get(pending));
  ASSERT_TRUE(schema.has_value());
  EXPECT_TRUE(std::holds_alternative<SchemaState::Failed>(
      common::document::parse_document<SchemaMetadata>(*schema)->state.v));
}

// ---- system records with a given internal id ----

TEST_F(UserFacingTest, SystemInsertWithInternalId) {
  const value::InternalId chosen(std::array<uint8_t, 16>{1, 2, 3, 4});
  Transaction tx = db_.begin();
  bmd::SystemMetadataModel model(tx, kGlobal);
  value::ResolvedDocumentId id =
      db_.run(model.insert_with_internal_id(tn("_index_worker_metadata"), chosen, obj({})));
  EXPECT_EQ(id.developer_id.internal_id(), chosen);
  EXPECT_EQ(id.developer_id.table(),
            tx.table_mapping().namespace_view(kGlobal).id(tn("_index_worker_metadata")).table_number);
  EXPECT_TRUE(db_.run(tx.get(id)).has_value());

  EXPECT_EQ(db_.run_error(model.insert_with_internal_id(tn("users"), chosen, obj({}))).display(),
            "Condition failed: `table.is_system()`");
  Transaction user = db_.begin(Identity::unknown());
  errors::Error e = db_.run_error(bmd::SystemMetadataModel(user, kGlobal)
                                      .insert_with_internal_id(tn("_index_worker_metadata"),
                                                               chosen, obj({})));
  EXPECT_EQ(e.display(), "Operation insert_metadata not permitted");
  EXPECT_TRUE(user.writes().is_empty());

  // Unchanged replace and patch stage nothing; a second delete finds nothing.
  const size_t before = tx.writes().updates().size();
  auto current = db_.run(tx.get(id));
  (void)db_.run(model.replace(id, obj({})));
  (void)db_.run(model.patch(id, PatchValue()));
  EXPECT_EQ(tx.writes().updates().size(), before);
  (void)db_.run(model.delete_document(id));
  EXPECT_EQ(db_.run_error(model.delete_document(id)).display(),
            fmt::format("Delete on nonexistent document ID {}", id.display()));
}

}  // namespace bootstrap_model_user_facing_test
}  // namespace
}  // namespace quorva::database::testing
