// Index keys, database-index updates and the write log's per-index keys of a document write.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/query/search.h"
#include "indexing/index_registry.h"
#include "indexing/tests/test_util.h"

namespace quorva::indexing {
namespace {
namespace index_keys_test {

using namespace testing;  // NOLINT
using common::document_index_keys::IndexUpdate;
using common::document_index_keys::SearchValueTokens;
using common::index::IndexKeyBytes;
using common::persistence::DatabaseIndexUpdate;
using document::PackedDocument;

class IndexKeysTest : public ::testing::Test {
 protected:
  Tables t;
  IndexRegistry r = [this] {
    auto docs = standard_index_docs(t);
    docs.push_back(index_doc(t, 6, t.users, "by_email", db_config({"email"}, backfilling())));
    docs.push_back(index_doc(t, 7, t.users, "_hidden", db_config({"name", "email"})));
    docs.push_back(index_doc(t, 8, t.users, "search", text_config(true, "bio", {"name", "age"})));
    docs.push_back(index_doc(t, 9, t.users, "search_pending", text_config(false, "bio")));
    docs.push_back(index_doc(t, 10, t.users, "vec", vector_config(true)));
    return bootstrap_from(t, docs);
  }();

  // The expected key: the values at `fields` (absent when missing), then the id.
  IndexKeyBytes key_of(const ResolvedDocument& d, std::vector<std::string> fields) {
    std::vector<value::FieldPath> paths;
    for (const auto& f : fields) paths.push_back(path(f));
    return d.index_key(paths).to_bytes();
  }
};

// Applies updates to a model of the database indexes: (index id, key bytes) -> document.
using Model = std::map<std::pair<IndexId, IndexKeyBytes>, value::ResolvedDocumentId>;
void apply_updates(Model& model, const std::vector<DatabaseIndexUpdate>& updates) {
  for (const auto& u : updates) {
    auto k = std::make_pair(u.index_id, u.key.to_bytes());
    if (u.value.is_deleted()) {
      model.erase(k);
    } else {
      model.insert_or_assign(k, *u.value.document_id());
    }
  }
}

TEST_F(IndexKeysTest, IndexUpdatesCoverEveryDatabaseIndex) {
  EXPECT_TRUE(r.index_updates(nullptr, nullptr).empty());

  ResolvedDocument v1 = user_doc(t, t.users, 1, obj({{"name", QuorvaValue::string("ann")}}));
  std::vector<DatabaseIndexUpdate> insert = r.index_updates(nullptr, &v1);
  // by_id, by_creation_time, by_name, by_email (pending, still written) and _hidden; no record
  // for the text and vector indexes.
  ASSERT_EQ(insert.size(), 5u);
  std::set<IndexId> ids;
  for (const auto& u : insert) {
    EXPECT_FALSE(u.value.is_deleted());
    EXPECT_EQ(*u.value.document_id(), v1.id());
    ids.insert(u.index_id);
  }
  EXPECT_EQ(ids,
            (std::set<IndexId>{index_id(2), index_id(3), index_id(4), index_id(6), index_id(7)}));
  EXPECT_TRUE(std::is_sorted(insert.begin(), insert.end(), [](const auto& a, const auto& b) {
    return std::make_pair(a.index_id, a.key.to_bytes()) <
           std::make_pair(b.index_id, b.key.to_bytes());
  }));
  for (const auto& u : insert) {
    bool reserved =
        u.index_id == index_id(2) || u.index_id == index_id(3) || u.index_id == index_id(7);
    EXPECT_EQ(u.is_system_index, reserved) << u.index_id;
    // A missing field is an absent key part.
    if (u.index_id == index_id(6)) {
      EXPECT_EQ(u.key.to_bytes(), key_of(v1, {"email"}));
    }
  }

  // Nothing indexed changes: one NonClustered record per index.
  ResolvedDocument v2 =
      user_doc(t, t.users, 1,
               obj({{"name", QuorvaValue::string("ann")}, {"bio", QuorvaValue::string("hello")}}));
  std::vector<DatabaseIndexUpdate> same = r.index_updates(&v1, &v2);
  ASSERT_EQ(same.size(), 5u);
  for (const auto& u : same) EXPECT_FALSE(u.value.is_deleted());

  // An absent field becoming present: the old key goes, the new one comes.
  ResolvedDocument v3 =
      user_doc(t, t.users, 1,
               obj({{"name", QuorvaValue::string("ann")}, {"email", QuorvaValue::string("a@x")}}));
  std::vector<DatabaseIndexUpdate> change = r.index_updates(&v2, &v3);
  ASSERT_EQ(change.size(), 7u);  // by_email and _hidden each Deleted + NonClustered
  Model model;
  apply_updates(model, insert);
  apply_updates(model, same);
  apply_updates(model, change);
  Model expected;
  for (const auto& [id, fields] :
       std::vector<std::pair<uint32_t, std::vector<std::string>>>{{2, {}},
                                                                  {3, {"_creationTime"}},
                                                                  {4, {"name"}},
                                                                  {6, {"email"}},
                                                                  {7, {"name", "email"}}}) {
    expected.insert_or_assign({index_id(id), key_of(v3, fields)}, v3.id());
  }
  EXPECT_EQ(model, expected);

  // A deletion gives only Deleted records, leaving the model empty.
  std::vector<DatabaseIndexUpdate> del = r.index_updates(&v3, nullptr);
  for (const auto& u : del) EXPECT_TRUE(u.value.is_deleted());
  apply_updates(model, del);
  EXPECT_TRUE(model.empty());

  // The lazy walk sees enabled entries first, then pending ones.
  std::vector<std::string> seen;
  r.for_each_index_key(v3, [&](const Index& i, const common::index::IndexKey&) {
    seen.push_back(i.name_ref().descriptor().to_string());
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"_hidden", "by_creation_time", "by_id", "by_name",
                                            "by_email"}));
  EXPECT_EQ(r.index_keys(v3).size(), 5u);
}

TEST_F(IndexKeysTest, DocumentIndexKeysForTheWriteLog) {
  ResolvedDocument old_doc = user_doc(
      t, t.users, 1, obj({{"name", QuorvaValue::string("ann")}, {"bio", QuorvaValue::int64(5)}}));
  ResolvedDocument new_doc = user_doc(t, t.users, 1,
                                      obj({{"name", QuorvaValue::string("ann")},
                                           {"age", QuorvaValue::float64(30)},
                                           {"bio", QuorvaValue::string("Hello hello World")}}));
  PackedDocument old_packed = PackedDocument::pack(old_doc);
  PackedDocument new_packed = PackedDocument::pack(new_doc);
  int calls = 0;
  IndexRegistry::Tokenizer tokenizer = [&](const std::string& text) {
    ++calls;
    EXPECT_EQ(text, "Hello hello World");
    return SearchValueTokens::from_set(std::set<std::string>{"hello", "world"});
  };
  auto keys = r.document_index_keys(new_doc.id(), &old_packed, &new_packed, tokenizer);
  EXPECT_EQ(calls, 1);

  // Enabled database and text indexes only: no pending by_email, search_pending, no vector.
  std::vector<std::string> listed;
  for (const auto& [name, u] : keys) listed.push_back(name.descriptor().to_string());
  EXPECT_EQ(listed, (std::vector<std::string>{"_hidden", "by_creation_time", "by_id", "by_name",
                                              "search"}));
  const IndexUpdate& by_name = keys.at(types::TabletIndexName::create(t.users, "by_name"));
  const auto& db = std::get<IndexUpdate::Database>(by_name.change);
  EXPECT_EQ(db.old_key, key_of(old_doc, {"name"}));
  EXPECT_EQ(db.new_key, key_of(new_doc, {"name"}));
  ASSERT_TRUE(by_name.new_document.has_value());
  EXPECT_EQ(*by_name.new_document, new_packed);

  const IndexUpdate& search = keys.at(types::TabletIndexName::create(t.users, "search"));
  const auto& s = std::get<IndexUpdate::Search>(search.change);
  ASSERT_TRUE(s.old_value && s.new_value);
  // A number in the search field gives no tokens, but the filter values are there.
  EXPECT_FALSE(s.old_value->search_field_value().has_value());
  EXPECT_EQ(s.old_value->search_field(), path("bio"));
  ASSERT_EQ(s.old_value->filter_values().size(), 2u);
  EXPECT_EQ(s.old_value->filter_values().at(path("age")),
            common::query::FilterValue::from_search_value(nullptr));
  QuorvaValue ann = QuorvaValue::string("ann");
  EXPECT_EQ(s.old_value->filter_values().at(path("name")),
            common::query::FilterValue::from_search_value(&ann));
  ASSERT_TRUE(s.new_value->search_field_value().has_value());
  EXPECT_EQ(s.new_value->search_field_value()->tokens().size(), 2u);

  // A deletion: old keys only, no new revision.
  auto deleted = r.document_index_keys(old_doc.id(), &old_packed, nullptr, tokenizer);
  for (const auto& [name, u] : deleted) {
    EXPECT_FALSE(u.new_document.has_value());
    if (const auto* d = std::get_if<IndexUpdate::Database>(&u.change)) {
      EXPECT_TRUE(d->old_key && !d->new_key);
    } else {
      const auto& sv = std::get<IndexUpdate::Search>(u.change);
      EXPECT_TRUE(sv.old_value && !sv.new_value);
    }
  }
  EXPECT_TRUE(r.document_index_keys(old_doc.id(), nullptr, nullptr, tokenizer).empty());

  // The real analyzer lower-cases and keeps each token once.
  auto analyzed = r.document_index_keys(new_doc.id(), nullptr, &new_packed);
  const auto& nv = std::get<IndexUpdate::Search>(
                       analyzed.at(types::TabletIndexName::create(t.users, "search")).change)
                       .new_value;
  ASSERT_TRUE(nv && nv->search_field_value());
  std::set<std::string> tokens;
  for (const auto& tok : nv->search_field_value()->tokens()) tokens.insert(std::string(tok.view()));
  EXPECT_EQ(tokens, (std::set<std::string>{"hello", "world"}));
}

TEST_F(IndexKeysTest, WritesToTheIndexTableAddByTableId) {
  ResolvedDocument doc = index_doc(t, 20, t.messages, "by_text", db_config({"text"}));
  PackedDocument packed = PackedDocument::pack(doc);
  auto keys = r.document_index_keys(doc.id(), nullptr, &packed);
  ASSERT_EQ(keys.size(), 2u);
  const IndexUpdate& meta = keys.at(types::TabletIndexName::by_id(t.index));
  EXPECT_EQ(std::get<IndexUpdate::Database>(meta.change).new_key, key_of(doc, {}));
  const IndexUpdate& by_table = keys.at(types::TabletIndexName::create(t.index, "by_table_id"));
  const auto& change = std::get<IndexUpdate::Database>(by_table.change);
  EXPECT_FALSE(change.old_key.has_value());
  EXPECT_EQ(change.new_key, key_of(doc, {"table_id"}));
  // The key's first part is the described table's id text.
  QuorvaValue table_text = QuorvaValue::string(t.messages.to_string());
  EXPECT_EQ(change.new_key,
            doc.index_key(std::vector<value::FieldPath>{path("table_id")}).to_bytes());
  EXPECT_EQ(*doc.value().get_path(path("table_id")), table_text);
}

}  // namespace index_keys_test
}  // namespace
}  // namespace quorva::indexing
