// Stored-file entries: the stored form (table-driven), storage id texts, the table and its
// `_storage` virtual table, the document mapper by client version, and the lookups of
// `FileStorageModel` over a whole database on SQLite.
#include "model/file_storage/file_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// g++ 12 sees the empty optional inside `Identity::unknown()` as uninitialised when inlined.
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/version/client_version.h"
#include "errors/testing.h"
#include "model/file_storage/types.h"
#include "model/file_storage/virtual_table.h"
#include "model/tests/file_storage_test_util.h"

namespace quorva::model::file_storage {
namespace {
namespace file_storage_test {

using errors::testing::catch_error;
using testing::entry;
using testing::uuid;
using value::QuorvaObject;
using value::QuorvaValue;

QuorvaValue str(std::string_view s) { return QuorvaValue::string(s); }

std::vector<std::string> keys(const QuorvaObject& o) {
  std::vector<std::string> out;
  for (const auto& f : o) out.push_back(std::string(f.first.as_str()));
  return out;
}

// The stored form of entry 1 with the given keys replaced (none removes the key).
QuorvaObject stored(std::vector<std::pair<std::string, std::optional<QuorvaValue>>> changes) {
  return model::testing::with_changes(entry(1, 10).to_object(), std::move(changes));
}

TEST(FileStorageEntryTest, StoredFormRoundTrips) {
  FileStorageEntry e = entry(7, 1234, "image/png");
  QuorvaObject o = e.to_object();
  EXPECT_EQ(keys(o),
            (std::vector<std::string>{"contentType", "sha256", "size", "storageId", "storageKey"}));
  EXPECT_EQ(*o.get("storageId"), str(uuid(7).to_string()));
  EXPECT_EQ(*o.get("storageKey"), str("files/7"));
  EXPECT_EQ(*o.get("size"), QuorvaValue::int64(1234));
  EXPECT_EQ(o.get("sha256")->kind(), value::Kind::Bytes);
  EXPECT_EQ(FileStorageEntry::from_object(o), e);

  FileStorageEntry untyped = entry(8, 0, std::nullopt);
  EXPECT_TRUE(untyped.to_object().get("contentType")->is_null());
  EXPECT_EQ(FileStorageEntry::from_object(untyped.to_object()), untyped);
}

TEST(FileStorageEntryTest, ReadingFieldByField) {
  struct Case {
    std::string name;
    QuorvaObject object;
    std::string error;  // empty: reads
  };
  const std::vector<uint8_t> bytes31(31, 1), bytes33(33, 1);
  const std::vector<Case> cases = {
      {"no content type", stored({{"contentType", std::nullopt}}), ""},
      {"null content type", stored({{"contentType", QuorvaValue::null()}}), ""},
      {"extra keys", stored({{"other", str("x")}, {"_hidden", QuorvaValue::int64(1)}}), ""},
      {"negative size", stored({{"size", QuorvaValue::int64(-5)}}), ""},
      {"numeric content type", stored({{"contentType", QuorvaValue::int64(1)}}),
       "Invalid 'content_type' in "},
      {"no storage id", stored({{"storageId", std::nullopt}}), "Missing 'storageId' in "},
      {"numeric storage id", stored({{"storageId", QuorvaValue::int64(1)}}),
       "Can only convert Value::String to StorageUuid"},
      {"numeric storage key", stored({{"storageKey", QuorvaValue::int64(1)}}),
       "Missing 'storageKey' in "},
      {"no storage key", stored({{"storageKey", std::nullopt}}), "Missing 'storageKey' in "},
      {"storage key with a space", stored({{"storageKey", str("a b")}}),
       "Condition failed: `OBJECT_KEY_REGEX.is_match(&s)`"},
      {"no sha256", stored({{"sha256", std::nullopt}}), "Missing 'sha256' in "},
      {"string sha256", stored({{"sha256", str("abc")}}),
       "Unexpected non-bytes value in sha256digest"},
      {"31-byte sha256", stored({{"sha256", QuorvaValue::bytes(bytes31)}}), "?"},
      {"33-byte sha256", stored({{"sha256", QuorvaValue::bytes(bytes33)}}), "?"},
      {"no size", stored({{"size", std::nullopt}}), "Missing 'size' in "},
      {"float size", stored({{"size", QuorvaValue::float64(10)}}), "Value must be an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto caught = catch_error([&] { (void)FileStorageEntry::from_object(c.object); });
    if (c.error.empty()) {
      EXPECT_FALSE(caught.thrown) << caught.chain;
    } else if (c.error == "?") {
      EXPECT_TRUE(caught.thrown);
    } else {
      EXPECT_THAT(caught.message, ::testing::StartsWith(c.error));
    }
  }
  // Messages show the keys not yet read: after "storageKey" fails, "sha256" and "size" remain,
  // "storageId" (already read) does not.
  auto caught = catch_error([] {
    (void)FileStorageEntry::from_object(stored({{"storageKey", QuorvaValue::int64(1)}}));
  });
  EXPECT_THAT(caught.message, ::testing::HasSubstr("size"));
  EXPECT_THAT(caught.message, ::testing::Not(::testing::HasSubstr("storageId")));
}

TEST(FileStorageIdTest, Texts) {
  const value::DeveloperDocumentId doc_id(value::TableNumber::try_from(540),
                                          value::InternalId(std::array<uint8_t, 16>{1, 2, 3}));
  FileStorageId by_doc = FileStorageId::from_str(doc_id.encode());
  ASSERT_NE(by_doc.document_id(), nullptr);
  EXPECT_EQ(*by_doc.document_id(), doc_id);
  EXPECT_EQ(by_doc.display(), doc_id.encode());

  const std::string lower = uuid(3).to_string();
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple = lower;
  std::erase(simple, '-');
  for (const std::string& text : {lower, upper, simple, "{" + lower + "}", "urn:uuid:" + lower}) {
    SCOPED_TRACE(text);
    FileStorageId legacy = FileStorageId::from_str(text);
    ASSERT_NE(legacy.legacy(), nullptr);
    EXPECT_EQ(*legacy.legacy(), uuid(3));
    EXPECT_EQ(legacy.display(), lower);
  }

  auto caught = catch_error([] { (void)FileStorageId::from_str("not-an-id"); });
  EXPECT_TRUE(caught.bad_request);
  EXPECT_EQ(caught.tag, "InvalidStorageId");
  EXPECT_EQ(caught.message,
            "Invalid storage ID: \"not-an-id\". Storage ID should be an\n"
            "                    Id of '_storage' table, or a UUID string.");
  // The UUID parser's error stays beneath.
  EXPECT_GT(caught.chain.size(), caught.message.size());
}

TEST(FileStorageTableTest, DefinitionAndVirtualTable) {
  const auto& table = database::erased_system_table<FileStorageTable>();
  EXPECT_EQ(table->table_name().to_string(), "_file_storage");
  auto indexes = table->indexes();
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_EQ(indexes[0].name.to_string(), "_file_storage.by_storage_id");
  EXPECT_EQ(indexes[0].fields, common::types::IndexedFields({FILE_STORAGE_ID_FIELD()}));

  std::optional<database::SystemVirtualTable> virt = table->virtual_table();
  ASSERT_TRUE(virt.has_value());
  const auto* primary = virt->as_primary();
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->virtual_table.to_string(), "_storage");
  ASSERT_NE(primary->doc_mapper, nullptr);
  // Both the shared mapper and each call's description are the same object.
  EXPECT_EQ(primary->doc_mapper, FileStorageTable::virtual_table()->as_primary()->doc_mapper);
  std::map<std::string, std::string> index_map;
  for (const auto& [from, to] : primary->indexes) index_map[from.to_string()] = to.to_string();
  EXPECT_EQ(index_map, (std::map<std::string, std::string>{
                           {"_storage.by_creation_time", "_file_storage.by_creation_time"},
                           {"_storage.by_id", "_file_storage.by_id"}}));
}

class FileStorageModelTest : public testing::FileStorageDatabase {
 protected:
  value::QuorvaObject virtual_doc(const value::ResolvedDocumentId& id, std::string_view version) {
    database::Transaction tx = begin();
    common::document::ResolvedDocument doc = run(database::testing::must_get(tx, id));
    virtual_table::FileStorageDocMapper mapper;
    return run(mapper.system_to_virtual_doc(tx, tx.virtual_system_mapping(), std::move(doc),
                                            tx.table_mapping(),
                                            common::version::ClientVersion::parse(version)));
  }

  std::optional<FileEntry> get_file(const FileStorageId& id,
                                    value::TableNamespace ns = value::TableNamespace::global()) {
    database::Transaction tx = begin();
    return run(FileStorageModel(tx, std::move(ns)).get_file(id));
  }
};

TEST_F(FileStorageModelTest, VirtualDocumentByClientVersion) {
  FileStorageEntry e = entry(1, 5, "text/plain");
  value::ResolvedDocumentId id = store(e);

  auto too_old = catch_error([&] { (void)virtual_doc(id, "npm-1.6.0"); });
  EXPECT_EQ(too_old.message, "System document cannot be converted to a virtual document");
  EXPECT_FALSE(too_old.tag.has_value());
  auto pre_release = catch_error([&] { (void)virtual_doc(id, "npm-1.6.1-beta.1"); });
  EXPECT_TRUE(pre_release.thrown);

  QuorvaObject hex = virtual_doc(id, "npm-1.6.1");
  EXPECT_EQ(keys(hex),
            (std::vector<std::string>{"_creationTime", "_id", "contentType", "sha256", "size"}));
  EXPECT_EQ(*hex.get("sha256"), str(e.sha256.as_hex()));
  EXPECT_EQ(*hex.get("size"), QuorvaValue::float64(5.0));
  EXPECT_EQ(*hex.get("contentType"), str("text/plain"));
  EXPECT_EQ(*hex.get("_id"), str(id.developer_id.encode()));

  QuorvaObject b64 = virtual_doc(id, "npm-1.9.0");
  EXPECT_EQ(*b64.get("sha256"), str(e.sha256.as_base64()));
  EXPECT_EQ(b64.get("sha256")->as_string()->as_str().size(), 44u);
  EXPECT_EQ(*b64.get("_creationTime"), *hex.get("_creationTime"));

  // A document that is not an entry.
  database::Transaction tx = begin();
  value::ResolvedDocumentId bad = insert(tx, stored({{"size", std::nullopt}}));
  commit(std::move(tx));
  auto unreadable = catch_error([&] { (void)virtual_doc(bad, "npm-1.9.0"); });
  EXPECT_EQ(unreadable.message, "Failed to parse document id: " + bad.developer_id.encode());
  EXPECT_THAT(unreadable.chain, ::testing::HasSubstr("Missing 'size' in "));
}

TEST_F(FileStorageModelTest, GetFileByPublicIdOrUuid) {
  FileStorageEntry e = entry(2, 42);
  value::ResolvedDocumentId id = store(e);

  std::optional<FileEntry> by_id = get_file(FileStorageId(id.developer_id));
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->id(), id);
  EXPECT_EQ(by_id->value(), e);

  std::string upper = uuid(2).to_string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::optional<FileEntry> by_uuid = get_file(FileStorageId::from_str(upper));
  ASSERT_TRUE(by_uuid.has_value());
  EXPECT_EQ(by_uuid->id(), id);

  EXPECT_FALSE(get_file(FileStorageId(uuid(99))).has_value());

  // Deleted: neither reference finds it.
  database::Transaction tx = begin();
  run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
          .delete_document(id));
  commit(std::move(tx));
  EXPECT_FALSE(get_file(FileStorageId(id.developer_id)).has_value());
  EXPECT_FALSE(get_file(FileStorageId(uuid(2))).has_value());
}

TEST_F(FileStorageModelTest, PublicIdsOfOtherTablesAreRefused) {
  const value::ResolvedDocumentId file = store(entry(1, 1));
  database::Transaction tx = begin();
  // A document of `_tables`, and an id whose table number this namespace does not know.
  const value::TabletIdAndTableNumber tables = tx.table_mapping()
                                                   .namespace_view(value::TableNamespace::global())
                                                   .id(value::TableName::from_str("_tables"));
  const value::DeveloperDocumentId other(tables.table_number, file.developer_id.internal_id());
  const value::DeveloperDocumentId unknown(value::TableNumber::try_from(9999),
                                           file.developer_id.internal_id());
  for (const auto& id : {other, unknown}) {
    SCOPED_TRACE(id.encode());
    auto caught = catch_error([&] { (void)get_file(FileStorageId(id)); });
    EXPECT_TRUE(caught.bad_request);
    EXPECT_EQ(caught.tag, "InvalidArgument");
    EXPECT_EQ(caught.message,
              "Invalid storage ID. Storage ID cannot be an ID on any table other than "
              "'_storage'.");
  }
  // The same `_storage` id means nothing in a namespace without files.
  create_file_storage(testing::component_ns(1));
  EXPECT_FALSE(get_file(FileStorageId(file.developer_id), testing::component_ns(1)).has_value());
}

TEST_F(FileStorageModelTest, BatchGivesEachKeyItsOwnResult) {
  const value::ResolvedDocumentId a = store(entry(1, 10));
  const value::ResolvedDocumentId b = store(entry(2, 20));
  database::Transaction tx = begin();
  const value::DeveloperDocumentId wrong_table(value::TableNumber::try_from(513),
                                               a.developer_id.internal_id());
  std::map<FileBatchKey, FileStorageId> batch = {
      {3, FileStorageId(a.developer_id)},
      {1, FileStorageId(uuid(2))},
      {7, FileStorageId(uuid(50))},
      {5, FileStorageId(wrong_table)},
  };
  std::map<FileBatchKey, FileBatchResult> results =
      run(FileStorageModel(tx, value::TableNamespace::global()).get_file_batch(batch));
  ASSERT_EQ(results.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<std::optional<FileEntry>>(results.at(3)));
  EXPECT_EQ(std::get<std::optional<FileEntry>>(results.at(3))->id(), a);
  EXPECT_EQ(std::get<std::optional<FileEntry>>(results.at(1))->id(), b);
  EXPECT_FALSE(std::get<std::optional<FileEntry>>(results.at(7)).has_value());
  ASSERT_TRUE(std::holds_alternative<errors::Error>(results.at(5)));
  EXPECT_EQ(std::get<errors::Error>(results.at(5)).display(),
            "Invalid storage ID. Storage ID cannot be an ID on any table other than '_storage'.");

  EXPECT_TRUE(
      run(FileStorageModel(tx, value::TableNamespace::global()).get_file_batch({})).empty());
}

TEST_F(FileStorageModelTest, SharedUuidGivesTheFirstInIndexOrderAndBadRowsFailTheirKey) {
  database::Transaction tx = begin();
  const value::ResolvedDocumentId first = insert(tx, entry(4, 1).to_object());
  const value::ResolvedDocumentId second = insert(tx, entry(4, 2).to_object());
  const value::ResolvedDocumentId bad =
      insert(tx, stored({{"storageId", str(uuid(6).to_string())}, {"sha256", str("x")}}));
  commit(std::move(tx));
  const value::ResolvedDocumentId expected =
      first.developer_id < second.developer_id ? first : second;
  std::optional<FileEntry> found = get_file(FileStorageId(uuid(4)));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id(), expected);

  for (const FileStorageId& ref : {FileStorageId(uuid(6)), FileStorageId(bad.developer_id)}) {
    auto caught = catch_error([&] { (void)get_file(ref); });
    EXPECT_EQ(caught.message, "Failed to parse document id: " + bad.developer_id.encode());
    EXPECT_THAT(caught.chain, ::testing::HasSubstr("Unexpected non-bytes value in sha256digest"));
  }
  database::Transaction reader = begin();
  common::document::ResolvedDocument doc = run(database::testing::must_get(reader, bad));
  auto refused = catch_error(
      [&] { database::erased_system_table<FileStorageTable>()->validate_document(doc); });
  EXPECT_EQ(refused.message, "Failed to parse document id: " + bad.developer_id.encode());
}

TEST_F(FileStorageModelTest, LookupConflictsWithAConcurrentChangeOfTheEntry) {
  const value::ResolvedDocumentId id = store(entry(1, 10));
  database::Transaction reader = begin();
  ASSERT_TRUE(run(FileStorageModel(reader, value::TableNamespace::global())
                      .get_file(FileStorageId(uuid(1))))
                  .has_value());
  insert(reader, entry(9, 1).to_object());  // a write, so that the reads are checked

  database::Transaction writer = begin();
  run(database::bootstrap_model::SystemMetadataModel(writer, value::TableNamespace::global())
          .delete_document(id));
  commit(std::move(writer));
  auto caught = catch_error([&] { commit(std::move(reader)); });
  EXPECT_EQ(caught.tag, "OptimisticConcurrencyControlFailure") << caught.chain;
}

TEST_F(FileStorageModelTest, StoreAndDeleteFile) {
  const value::TableNamespace ns = value::TableNamespace::global();
  database::Transaction tx = begin();
  const value::DeveloperDocumentId stored_id =
      run(FileStorageModel(tx, ns).store_file(entry(3, 7, std::nullopt)));
  commit(std::move(tx));
  std::optional<FileEntry> found = get_file(FileStorageId(stored_id));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->value(), entry(3, 7, std::nullopt));
  {
    database::Transaction reader = begin();
    common::document::ResolvedDocument doc = run(database::testing::must_get(reader, found->id()));
    EXPECT_TRUE(doc.value().get("contentType")->is_null());
  }

  // Deletion is the system's alone: anyone else is refused.
  database::Transaction refused_tx = begin();
  auto refused = catch_error([&] {
    (void)run(FileStorageModel(refused_tx, ns)
                  .delete_file(FileStorageId(uuid(3)), common::identity::Identity::unknown()));
  });
  EXPECT_EQ(refused.tag, "SystemIdentityRequired");
  EXPECT_EQ(refused.message, "Operation delete_file not permitted");

  // By UUID or by public id alike; a second deletion finds nothing.
  database::Transaction del = begin();
  std::optional<FileEntry> deleted = run(FileStorageModel(del, ns).delete_file(
      FileStorageId(uuid(3)), common::identity::Identity::system()));
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->id().developer_id, stored_id);
  EXPECT_FALSE(run(FileStorageModel(del, ns).delete_file(FileStorageId(stored_id),
                                                         common::identity::Identity::system()))
                   .has_value());
  commit(std::move(del));
  EXPECT_FALSE(get_file(FileStorageId(uuid(3))).has_value());
  const value::DeveloperDocumentId again = store(entry(4, 1)).developer_id;
  database::Transaction by_id = begin();
  EXPECT_TRUE(run(FileStorageModel(by_id, ns).delete_file(FileStorageId(again),
                                                          common::identity::Identity::system()))
                  .has_value());
  commit(std::move(by_id));
  EXPECT_FALSE(get_file(FileStorageId(again)).has_value());
}

}  // namespace file_storage_test
}  // namespace
}  // namespace quorva::model::file_storage
