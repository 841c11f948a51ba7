// The index registry: bootstrap, verified updates, lookups and the user-facing index errors.
#include "indexing/index_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "indexing/tests/test_util.h"

namespace quorva::indexing {
namespace {
namespace index_registry_test {

using namespace testing;  // NOLINT

std::vector<std::string> names(const std::vector<SharedIndexDocument>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d->value().name.descriptor().to_string());
  return out;
}

template <typename Range>
std::vector<std::string> descriptors(const Range& range) {
  std::vector<std::string> out;
  for (const Index& i : range) out.push_back(i.name_ref().descriptor().to_string());
  return out;
}

// Every entry of both maps, for checking that a failed update changed nothing.
std::vector<std::string> snapshot_of(const IndexRegistry& r) {
  std::vector<std::string> out;
  for (const auto& d : r.all_indexes()) out.push_back(d->debug_string());
  return out;
}

TEST(IndexRegistryTest, BootstrapBuildsTheCatalogue) {
  Tables t;
  auto docs = standard_index_docs(t);
  docs.push_back(index_doc(t, 6, t.users, "by_email", db_config({"email"}, backfilling())));
  docs.push_back(index_doc(t, 7, t.users, "search_body", text_config(true)));
  docs.push_back(index_doc(t, 8, t.users, "vec", vector_config(false)));
  docs.push_back(index_doc(t, 9, t.users, "search_old", text_config(false)));
  IndexRegistry r = bootstrap_from(t, docs);

  EXPECT_EQ(r.index_table(), t.index);
  EXPECT_EQ(r.index_table_number().value(), 1u);
  EXPECT_EQ(descriptors(r.enabled_indexes_for_table(t.users)),
            (std::vector<std::string>{"by_creation_time", "by_id", "by_name", "search_body"}));
  EXPECT_EQ(descriptors(r.pending_indexes_for_table(t.users)),
            (std::vector<std::string>{"by_email", "search_old", "vec"}));
  EXPECT_EQ(descriptors(r.enabled_indexes_for_table(t.messages)),
            (std::vector<std::string>{"by_id"}));
  EXPECT_TRUE(r.enabled_indexes_for_table(tablet(9)).empty());
  EXPECT_EQ(descriptors(r.text_indexes_by_table(t.users)),
            (std::vector<std::string>{"search_body", "search_old"}));
  EXPECT_EQ(descriptors(r.vector_indexes_by_table(t.users)), (std::vector<std::string>{"vec"}));

  // Enabled entries first, each part in name order (tablet 1 before 2 before 3).
  EXPECT_EQ(names(r.all_indexes()),
            (std::vector<std::string>{"by_id", "by_creation_time", "by_id", "by_name",
                                      "search_body", "by_id", "by_email", "search_old", "vec"}));
  EXPECT_EQ(names(r.all_database_indexes()),
            (std::vector<std::string>{"by_id", "by_creation_time", "by_id", "by_name", "by_id",
                                      "by_email"}));
  EXPECT_EQ(names(r.all_text_and_vector_indexes()),
            (std::vector<std::string>{"search_body", "search_old", "vec"}));
  EXPECT_EQ(names(r.all_vector_indexes()), (std::vector<std::string>{"vec"}));
  EXPECT_EQ(r.all_enabled_indexes().size(), 6u);
  EXPECT_EQ(r.all_tables_with_indexes(),
            (std::vector<value::TabletId>{t.index, t.users, t.messages}));
  EXPECT_EQ(r.by_id_indexes(),
            (std::map<value::TabletId, IndexId>{
                {t.index, index_id(1)}, {t.users, index_id(2)}, {t.messages, index_id(5)}}));

  ASSERT_NE(r.enabled_index_by_index_id(index_id(4)), nullptr);
  EXPECT_EQ(r.enabled_index_by_index_id(index_id(4))->name_ref().descriptor(), "by_name");
  EXPECT_EQ(r.enabled_index_by_index_id(index_id(6)), nullptr);
  ASSERT_NE(r.pending_index_by_index_id(index_id(6)), nullptr);
  EXPECT_EQ(r.must_get_by_id(t.users).id(), index_id(2));
  EXPECT_EQ(catch_error([&] { r.must_get_by_id(tablet(9)); }).message,
            "No `by_id` index for table " + tablet(9).display());
  EXPECT_FALSE(r.has_no_indexes(t.users));
  EXPECT_TRUE(r.has_no_indexes(tablet(9)));

  // Parsed documents bootstrap the same registry as packed ones.
  std::vector<ParsedIndexDocument> parsed;
  for (const auto& d : docs) parsed.push_back(TabletIndexMetadata::from_document(d));
  EXPECT_EQ(snapshot_of(IndexRegistry::bootstrap(t.mapping, parsed)), snapshot_of(r));
}

TEST(IndexRegistryTest, BootstrapFailures) {
  Tables t;
  ResolvedDocument meta = index_doc(t, 1, t.index, "by_id", db_config({}));
  // An index document stored under another table's tablet.
  value::ResolvedDocumentId stray_id{
      t.users, value::DeveloperDocumentId(t.number(t.users), internal(1, 40))};
  ResolvedDocument stray = ResolvedDocument::make(
      stray_id, document::CreationTime::try_from(5.0),
      bootstrap_model::TabletIndexMetadata{types::TabletIndexName::by_id(t.users), db_config({})}
          .to_object());
  value::ResolvedDocumentId bad_id{t.index,
                                   value::DeveloperDocumentId(t.number(t.index), internal(1, 41))};
  ResolvedDocument unparsable = ResolvedDocument::make(
      bad_id, document::CreationTime::try_from(5.0), obj({{"table_id", QuorvaValue::int64(3)}}));
  struct Case {
    std::string name;
    std::vector<ResolvedDocument> docs;
    std::string message;  // a prefix of the error text
  };
  std::vector<Case> cases = {
      {"no documents", {}, "Missing `by_id` index for _index"},
      {"only other indexes",
       {index_doc(t, 2, t.users, "by_id", db_config({}))},
       "Missing `by_id` index for _index"},
      {"two meta indexes",
       {meta, index_doc(t, 2, t.index, "by_id", db_config({}))},
       "Condition failed: `meta_index.is_none()`"},
      {"document of another table",
       {meta, stray},
       "Condition failed: `metadata.id().tablet_id == index_table`"},
      {"unparsable record", {meta, unparsable}, ""},
  };
  for (const Case& c : cases) {
    Caught caught = catch_error([&] { bootstrap_from(t, c.docs); });
    EXPECT_TRUE(caught.thrown) << c.name;
    EXPECT_EQ(caught.message.substr(0, c.message.size()), c.message) << c.name;
    EXPECT_FALSE(caught.bad_request) << c.name;
  }

  // Without `_index` in the mapping nothing can be built.
  value::TableMapping empty;
  std::vector<document::PackedDocument> none;
  EXPECT_EQ(catch_error([&] { IndexRegistry::bootstrap(empty, none); }).message,
            "cannot find table \"_index\"");

  // A `by_id` index of another table is an ordinary index; a later document of the same name
  // replaces the earlier one.
  IndexRegistry r = bootstrap_from(t, {meta, index_doc(t, 2, t.users, "by_id", db_config({})),
                                       index_doc(t, 3, t.users, "by_name", db_config({"a"})),
                                       index_doc(t, 4, t.users, "by_name", db_config({"b"}))});
  EXPECT_EQ(r.get_enabled(types::TabletIndexName::create(t.users, "by_name"))->id(), index_id(4));
}

class IndexRegistryUpdateTest : public ::testing::Test {
 protected:
  Tables t;
  IndexRegistry r = bootstrap_from(t, standard_index_docs(t));

  // Runs `update` expecting `message` ("" for success); a failed update must change nothing.
  void expect_update(const ResolvedDocument* del, const ResolvedDocument* ins,
                     const std::string& message, const std::string& what) {
    auto before = snapshot_of(r);
    Caught c = catch_error([&] { r.update(del, ins); });
    if (message.empty()) {
      EXPECT_FALSE(c.thrown) << what << ": " << c.message;
      return;
    }
    EXPECT_TRUE(c.thrown) << what;
    EXPECT_EQ(c.message.substr(0, message.size()), message) << what << ": " << c.message;
    EXPECT_EQ(snapshot_of(r), before) << what;
  }
};

TEST_F(IndexRegistryUpdateTest, RefusedWrites) {
  value::TabletId fresh = tablet(7);
  t.mapping.insert(fresh, value::TableNamespace::global(), value::TableNumber::try_from(7),
                   value::TableName::from_str("fresh"));
  ResolvedDocument by_name = standard_index_docs(t)[3];
  ResolvedDocument creation = standard_index_docs(t)[2];
  ResolvedDocument user1 = user_doc(t, t.users, 1, obj({{"name", QuorvaValue::string("a")}}));
  ResolvedDocument user2 = user_doc(t, t.users, 2, obj({}));
  ResolvedDocument fresh_doc = user_doc(t, fresh, 1, obj({}));

  struct Case {
    std::string name;
    std::optional<ResolvedDocument> del;
    std::optional<ResolvedDocument> ins;
    std::string message;
  };
  std::vector<Case> cases = {
      {"replace with another id", user1, user2,
       "Condition failed: `old_document.id() == new_document.id()`"},
      {"move to another table", by_name,
       index_doc(t, 4, t.messages, "by_name", db_config({"name"})), "Can't change indexed table"},
      {"rename a system index", creation,
       index_doc(t, 3, t.users, "by_creation_time2", db_config({"_creationTime"})),
       "Can't rename system defined index " + t.users.display() + ".by_creation_time"},
      {"change the fields", by_name, index_doc(t, 4, t.users, "by_name", db_config({"other"})),
       "Can't modify index spec for existing indexes " + t.users.display() + ".by_name"},
      {"change the kind", by_name, index_doc(t, 4, t.users, "by_name", text_config(true)),
       "Can't modify index spec for existing indexes"},
      {"delete an unknown index", index_doc(t, 30, t.users, "nope", db_config({"x"})), std::nullopt,
       "Updating nonexistent index " + t.users.display() + ".nope"},
      {"delete an index under another id",
       index_doc(t, 30, t.users, "by_name", db_config({"name"})), std::nullopt,
       "Updating nonexistent index"},
      // The stored revision says pending, the registry holds the name enabled: refused, not a
      // crash in the removal.
      {"delete a revision in the wrong state",
       index_doc(t, 4, t.users, "by_name", db_config({"name"}, backfilled())), std::nullopt,
       "Updating nonexistent index " + t.users.display() + ".by_name"},
      {"delete from a table without by_id", fresh_doc, std::nullopt,
       "Removing document that doesn't exist in index"},
      {"insert into a table without by_id", std::nullopt, fresh_doc,
       "Missing `by_id` index for table " + fresh.display()},
      {"index on the index table", std::nullopt,
       index_doc(t, 31, t.index, "by_other", db_config({"x"})),
       "Condition failed: `metadata.name.is_by_id()`"},
      {"text by_id", std::nullopt, index_doc(t, 32, fresh, "by_id", text_config(true)),
       "`by_id` index must be a database index"},
      {"pending by_id", std::nullopt,
       index_doc(t, 33, fresh, "by_id", db_config({}, backfilling())),
       "All `by_id` indexes should be enabled: ParsedDocument {"},
      {"second enabled index", std::nullopt,
       index_doc(t, 34, t.users, "by_name", db_config({"name"})),
       "Cannot create a second enabled index with name " + t.users.display() +
           ".by_name, \ncurrent: Index { metadata: ParsedDocument {"},
  };
  for (const Case& c : cases) {
    expect_update(c.del ? &*c.del : nullptr, c.ins ? &*c.ins : nullptr, c.message, c.name);
  }
}

TEST_F(IndexRegistryUpdateTest, LifeOfAnIndex) {
  types::TabletIndexName name = types::TabletIndexName::create(t.users, "by_email");
  ResolvedDocument backfilling_doc =
      index_doc(t, 10, t.users, "by_email", db_config({"email"}, backfilling()));
  ResolvedDocument backfilled_doc =
      index_doc(t, 10, t.users, "by_email", db_config({"email"}, backfilled(true)));
  ResolvedDocument enabled_doc = index_doc(t, 10, t.users, "by_email", db_config({"email"}));

  expect_update(nullptr, &backfilling_doc, "", "create pending");
  EXPECT_EQ(r.get_enabled(name), nullptr);
  ASSERT_NE(r.get_pending(name), nullptr);
  EXPECT_EQ(r.get_pending(name)->id(), index_id(10));

  IndexRegistry before_state_change = r;  // an O(1) copy, unaffected by what follows
  expect_update(&backfilling_doc, &backfilled_doc, "", "backfilled");
  // Verified on a copy, applied to the kept registry: the transaction layer's way.
  IndexRegistry copy = r;
  copy.update(&backfilled_doc, &enabled_doc);
  EXPECT_TRUE(r.apply_verified_update(&backfilled_doc, &enabled_doc));
  EXPECT_EQ(snapshot_of(copy), snapshot_of(r));
  ASSERT_NE(r.get_enabled(name), nullptr);
  EXPECT_EQ(r.get_pending(name), nullptr);
  EXPECT_NE(before_state_change.get_pending(name), nullptr);
  EXPECT_EQ(before_state_change.get_enabled(name), nullptr);

  // A pending index of the name of an enabled one is no conflict; a second pending one is.
  ResolvedDocument replacement =
      index_doc(t, 11, t.users, "by_email", db_config({"email", "name"}, backfilling()));
  expect_update(nullptr, &replacement, "", "pending beside enabled");
  EXPECT_EQ(snapshot_of(r).size(), 7u);
  ResolvedDocument third =
      index_doc(t, 12, t.users, "by_email", db_config({"email"}, backfilling()));
  expect_update(nullptr, &third,
                "Cannot create a second pending index with name " + t.users.display() +
                    ".by_email, \n current: Index {",
                "second pending");
  // Both entries of the name are listed, enabled first.
  auto all = r.all_indexes();
  EXPECT_EQ(all[2]->value().name, name);
  EXPECT_EQ(all[2]->id().developer_id.internal_id(), internal(1, 10));
  EXPECT_EQ(all.back()->value().name, name);

  // Renaming an ordinary index keeps its entry under the new name.
  ResolvedDocument renamed = index_doc(t, 10, t.users, "by_mail", db_config({"email"}));
  expect_update(&enabled_doc, &renamed, "", "rename");
  EXPECT_EQ(r.get_enabled(name), nullptr);
  EXPECT_NE(r.get_enabled(types::TabletIndexName::create(t.users, "by_mail")), nullptr);

  // Deleting the document removes the entry.
  expect_update(&renamed, nullptr, "", "delete");
  EXPECT_EQ(r.enabled_index_by_index_id(index_id(10)), nullptr);
}

TEST_F(IndexRegistryUpdateTest, WritesToOrdinaryTablesChangeNothing) {
  ResolvedDocument a = user_doc(t, t.users, 1, obj({{"name", QuorvaValue::string("a")}}));
  ResolvedDocument b = user_doc(t, t.users, 1, obj({{"name", QuorvaValue::string("b")}}));
  auto before = snapshot_of(r);
  r.update(nullptr, &a);
  r.update(&a, &b);
  r.update(&b, nullptr);
  EXPECT_FALSE(r.apply_verified_update(&a, &b));
  EXPECT_EQ(snapshot_of(r), before);

  // The first document of a new table needs its `by_id` index first.
  value::TabletId fresh = tablet(7);
  t.mapping.insert(fresh, value::TableNamespace::global(), value::TableNumber::try_from(7),
                   value::TableName::from_str("fresh"));
  ResolvedDocument early = user_doc(t, fresh, 1, obj({}));
  EXPECT_TRUE(catch_error([&] { r.update(nullptr, &early); }).thrown);
  ResolvedDocument by_id = index_doc(t, 20, fresh, "by_id", db_config({}));
  r.update(nullptr, &by_id);
  ResolvedDocument doc = user_doc(t, fresh, 1, obj({}));
  EXPECT_FALSE(catch_error([&] { r.update(nullptr, &doc); }).thrown);
}

TEST_F(IndexRegistryUpdateTest, RequireEnabled) {
  ResolvedDocument staged = index_doc(t, 10, t.users, "staged", db_config({"a"}, backfilled(true)));
  ResolvedDocument backfilled_doc =
      index_doc(t, 11, t.users, "built", db_config({"b"}, backfilled(false)));
  ResolvedDocument staged_backfilling =
      index_doc(t, 12, t.users, "staged_early", db_config({"c"}, backfilling(true)));
  ResolvedDocument text_staged = index_doc(t, 13, t.users, "search", text_config(false));
  for (const auto* d : {&staged, &backfilled_doc, &staged_backfilling, &text_staged}) {
    r.update(nullptr, d);
  }

  struct Case {
    std::string descriptor;
    std::string tag;  // empty: enabled
    std::string message;
  };
  std::vector<Case> cases = {
      {"by_name", "", ""},
      {"staged", "IndexStagedError",
       "Index users.staged is currently staged and not available to query until it is enabled."},
      {"staged_early", "IndexStagedError",
       "Index users.staged_early is currently staged and not available to query until it is "
       "enabled."},
      {"built", "IndexBackfillingError",
       "Index users.built is currently backfilling and not available to query yet."},
      {"search", "IndexBackfillingError",
       "Index users.search is currently backfilling and not available to query yet."},
      {"missing", "IndexNotFoundError", "Index users.missing not found."},
  };
  for (const Case& c : cases) {
    types::TabletIndexName name = types::TabletIndexName::create(t.users, c.descriptor);
    std::optional<Index> got;
    Caught caught =
        catch_error([&] { got = r.require_enabled(name, printable("users", c.descriptor)); });
    if (c.tag.empty()) {
      ASSERT_TRUE(got.has_value()) << c.descriptor;
      EXPECT_EQ(got->name(), name);
      continue;
    }
    EXPECT_EQ(caught.tag, c.tag) << c.descriptor;
    EXPECT_TRUE(caught.bad_request) << c.descriptor;
    EXPECT_EQ(caught.message, c.message);
  }

  // A table whose only entries are pending still has indexes.
  value::TabletId other = tablet(8);
  ResolvedDocument other_index = index_doc(t, 14, other, "by_x", db_config({"x"}, backfilling()));
  r.update(nullptr, &other_index);
  EXPECT_FALSE(r.has_no_indexes(other));
  EXPECT_TRUE(r.enabled_indexes_for_table(other).empty());
}

}  // namespace index_registry_test
}  // namespace
}  // namespace quorva::indexing
