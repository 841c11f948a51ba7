// Reading snapshot archives: entry names (tables and their components, system tables, stored
// files, bad names), `_tables` rows, generated schemas, and a whole archive of the export layout
// written by Python's zipfile into the local store, its stored files streamed back.
#include <gtest/gtest.h>

#include "application/snapshot_import/import_error.h"
#include "application/snapshot_import/tests/import_test_util.h"
#include "application/snapshot_import/zip_import.h"
#include "base/log/log.h"
#include "errors/error_chain.h"

namespace quorva::application::snapshot_import::testing {
namespace {
namespace zip_import_test {

std::string id_text(uint32_t table, uint8_t seed) {
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return value::DeveloperDocumentId(value::TableNumber::try_from(table), value::InternalId(bytes))
      .encode();
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    if (const ImportError* ie = e.find<ImportError>()) {
      return std::string(ie->name()) + ": " + ie->display();
    }
    return std::string(errors::short_msg(e)) + ": " + std::string(errors::msg(e));
  }
  return "";
}

TEST(ZipNames, TablesAndComponents) {
  const ComponentPath base = ComponentPath::from_str("app");
  struct Case {
    std::string name;
    std::optional<std::string> component;  // none: no match
    std::string table;
    std::string error;
  };
  const Case cases[] = {
      {"users/documents.jsonl", "app", "users", ""},
      {"_components/a/_components/b/users/documents.jsonl", "app/a/b", "users", ""},
      {"backup/users/documents.jsonl", "app", "users", ""},
      {"_components/a/x/users/documents.jsonl", "app", "users", ""},
      {"_components/c/users/documents.jsonl", "app/c", "users", ""},
      {"_tables/documents.jsonl", "app", "_tables", ""},
      {"README.md", std::nullopt, "", ""},
      {"users/documents.json", std::nullopt, "", ""},
      {"bad name/documents.jsonl", std::nullopt, "", "InvalidTableName: table name 'bad name' invalid: "},
      {"_components/no way/t/documents.jsonl", std::nullopt, "",
       "InvalidComponentName: component name 'no way' invalid: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::pair<ComponentPath, TableName>> got;
    std::string err = error_of([&] { got = parse_documents_jsonl_table_name(c.name, base); });
    EXPECT_TRUE(err.starts_with(c.error)) << err;
    if (!c.error.empty()) {
      EXPECT_FALSE(err.empty());
      continue;
    }
    ASSERT_EQ(got.has_value(), c.component.has_value());
    if (got) {
      EXPECT_EQ(got->first.to_string(), *c.component);
      EXPECT_EQ(got->second.to_string(), c.table);
    }
  }
  // Generated schemas: the same rule with their own file name.
  auto g = parse_table_filename("user_storage/generated_schema.jsonl", base, generated_schema_pattern());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->second.to_string(), "user_storage");
}

TEST(ZipNames, StoredFiles) {
  const ComponentPath base;
  const std::string id = id_text(10001, 3);
  struct Case {
    std::string name;
    std::optional<std::string> component;
    std::string error;
  };
  const Case cases[] = {
      {"_storage/" + id + ".png", "", ""},
      {"_storage/" + id, "", ""},
      {"_components/c/_storage/" + id + ".txt", "c", ""},
      {"_storage/documents.jsonl", std::nullopt, ""},
      // Matched from the start: a table whose name ends in "_storage" holds no stored files.
      {"user_storage/documents.jsonl", std::nullopt, ""},
      {"user_storage/generated_schema.jsonl", std::nullopt, ""},
      {"x/y_storage/" + id, std::nullopt, ""},
      {"_storage/notanid", std::nullopt, "InvalidStorageId: _storage id 'notanid' invalid: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::pair<ComponentPath, value::DeveloperDocumentId>> got;
    std::string err = error_of([&] { got = parse_storage_filename(c.name, base); });
    EXPECT_TRUE(err.starts_with(c.error)) << err;
    if (!c.error.empty()) continue;
    ASSERT_EQ(got.has_value(), c.component.has_value());
    if (got) {
      EXPECT_EQ(got->first.to_string(), *c.component);
      EXPECT_EQ(got->second.encode(), id);
    }
  }
}

using ZipImportTest = ImportTest;

TEST_F(ZipImportTest, TablesRows) {
  struct Case {
    std::string row;
    std::string result;
  };
  const Case cases[] = {
      {R"({"name":"users","id":10001})", "users 10001"},
      {R"({"name":"users","id":10001.9,"extra":true})", "users 10001"},
      {R"({"name":"users","id":1e20})", "users 4294967295"},
      {R"({"name":"users","id":0})", "InvalidQuorvaValue: Row 1 wasn't a valid Quorva value: table requires id (received Some(0))"},
      {R"({"name":"users","id":-5})", "InvalidQuorvaValue: Row 1 wasn't a valid Quorva value: table requires id (received Some(-5))"},
      {R"({"name":"users"})", "InvalidQuorvaValue: Row 1 wasn't a valid Quorva value: table requires id (received None)"},
      {R"({"name":"users","id":"7"})", "InvalidQuorvaValue: Row 1 wasn't a valid Quorva value: table requires id (received Some(\"7\"))"},
      {R"({"id":7})", "InvalidQuorvaValue: Row 1 wasn't a valid Quorva value: table requires name"},
      {R"({"name":"bad name","id":7})", "InvalidName: \"bad name\" isn't a valid table name: "},
      {R"([1])", "NotAnObject: Row 1 wasn't an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    auto stream = parse_tables_table(rows_of({json::parse(R"({"name":"first","id":1})"), json::parse(c.row)}));
    std::string got;
    std::string err = error_of([&] {
      auto first = run(stream.next());
      ASSERT_TRUE(first);
      EXPECT_EQ(first->second.value(), 1u);
      auto r = run(stream.next());
      ASSERT_TRUE(r);
      got = r->first.to_string() + " " + std::to_string(r->second.value());
    });
    // The row counter counts from the first row: errors here name row 2.
    std::string expected = c.result;
    if (auto at = expected.find("Row 1"); at != std::string::npos) expected.replace(at, 5, "Row 2");
    if (err.empty()) {
      EXPECT_EQ(got, expected);
    } else {
      EXPECT_TRUE(err.starts_with(expected)) << err;
    }
  }
}

// An archive in the export layout, written with Python's zipfile from (name, bytes) pairs.
std::string make_archive(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& entries) {
  return python_zip(dir, entries);
}

TEST_F(ZipImportTest, ReadsAnExportLayoutArchive) {
  const std::string id = id_text(10002, 9);
  const std::string archive = make_archive(
      dir_, {{"README.md", "exported\n"},
             {"_tables/documents.jsonl", "{\"name\":\"users\",\"id\":10001}\n"},
             {"users/documents.jsonl", "{\"name\":\"ada\"}\n{\"name\":\"bob\"}\n"},
             {"users/generated_schema.jsonl", "\"uniform\"\n"},
             {"_scheduled_jobs/documents.jsonl", "{}\n"},
             {"_storage/documents.jsonl", "{\"_id\":\"" + id + "\"}\n"},
             {"_storage/" + id + ".txt", "stored file bytes"},
             {"_components/c/notes/documents.jsonl", "{\"t\":1}\n"},
             {"user_storage/documents.jsonl", "{\"u\":1}\n"}});
  auto key = put("snap.zip", archive);
  log::CapturedLogs logs;
  ParsedImport p = run(parse_import_file(ImportFormat{ImportFormat::Zip{}}, ComponentPath(), store_, key));
  EXPECT_TRUE(logs.contains(log::Level::info, "Skipping system table entry _scheduled_jobs/documents.jsonl"));
  EXPECT_TRUE(logs.contains(log::Level::info, "importing zip file containing table c:notes"));
  EXPECT_TRUE(logs.contains(log::Level::info, "importing zip file containing generated_schema users"));
  // The uniform schema is kept, so the table's rows are read in the lossless export form.
  ASSERT_EQ(p.generated_schemas.size(), 1u);
  EXPECT_TRUE(p.generated_schemas[0].schema.is_uniform());
  std::vector<std::string> tables;
  for (auto& t : p.documents) tables.push_back(t.component_path.to_string() + ":" + t.table_name.to_string());
  EXPECT_EQ(tables, (std::vector<std::string>{":_tables", ":users", ":_storage", "c:notes", ":user_storage"}));
  EXPECT_EQ(pull(*p.documents[1].rows).rows,
            (std::vector<std::string>{R"({"name":"ada"})", R"({"name":"bob"})"}));
  auto file = run(p.storage_files->next());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->id.encode(), id);
  EXPECT_TRUE(file->component_path.is_root());
  storage::StorageGetStream s{0, file->open()};
  EXPECT_EQ(run(std::move(s).collect()), "stored file bytes");
  EXPECT_FALSE(run(p.storage_files->next()).has_value());
}

TEST_F(ZipImportTest, BadArchivesAndEntries) {
  // Not an archive: "InvalidZip" from opening.
  auto not_zip = put("text.zip", "hello, this is not a zip file");
  std::string err = error_of([&] {
    (void)run(parse_import_file(ImportFormat{ImportFormat::Zip{}}, ComponentPath(), store_, not_zip));
  });
  EXPECT_EQ(err, "InvalidZip: invalid zip file");

  // A bad table name fails the whole parse; a bad line fails its stream naming the line.
  {
    TempDir d;
    auto key = put("badname.zip", make_archive(d, {{"bad name/documents.jsonl", "{}\n"}}));
    err = error_of([&] { (void)run(parse_import_file(ImportFormat{ImportFormat::Zip{}}, ComponentPath(), store_, key)); });
    EXPECT_TRUE(err.starts_with("InvalidTableName: table name 'bad name' invalid")) << err;
  }
  {
    TempDir d;
    auto key = put("badline.zip", make_archive(d, {{"t/documents.jsonl", "{}\n{\n{}\n"}}));
    ParsedImport p = run(parse_import_file(ImportFormat{ImportFormat::Zip{}}, ComponentPath(), store_, key));
    Pulled rows = pull(*p.documents[0].rows);
    EXPECT_EQ(rows.rows.size(), 1u);
    EXPECT_TRUE(rows.error_text().starts_with("Row 2 wasn't valid JSON: ")) << rows.error_text();
  }
  {
    // Corrupt entry data: "InvalidZip" from the row stream.
    TempDir d;
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
    std::string a = make_archive(d, {{"t/documents.jsonl", text}});
    a[30 + 17 + 40] ^= 0x5a;  // inside the deflate data of the first entry
    auto key = put("corrupt.zip", a);
    ParsedImport p = run(parse_import_file(ImportFormat{ImportFormat::Zip{}}, ComponentPath(), store_, key));
    Pulled rows = pull(*p.documents[0].rows);
    ASSERT_TRUE(rows.error);
    EXPECT_EQ(errors::short_msg(*rows.error), "InvalidZip");
    EXPECT_EQ(errors::msg(wrap_import_err(*rows.error)), "Hit an error while importing: invalid zip file");
  }
  {
    // A stored file under a name that is no id fails the stored-files stream.
    TempDir d;
    auto key = put("badfile.zip", make_archive(d, {{"_storage/notanid.png", "x"}}));
    ParsedImport p = run(parse_import_file(ImportFormat{ImportFormat::Zip{}}, ComponentPath(), store_, key));
    err = error_of([&] { (void)run(p.storage_files->next()); });
    EXPECT_TRUE(err.starts_with("InvalidStorageId: _storage id 'notanid' invalid: ")) << err;
  }
}

TEST_F(ZipImportTest, GeneratedSchemas) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: parses (uniform or legacy)
    bool legacy;
  };
  const std::string id = id_text(10001, 5);
  const Case cases[] = {
      {"uniform, rest unread", "\"uniform\"\nthis is never read\n", "", false},
      {"first line a number", "7\n", "InvalidQuorvaValue: Row 1 wasn't a valid Quorva value: first line of generated_schema must be a string", true},
      {"first line not JSON", "uniform\n", "JsonInvalidRow: Row 1 wasn't valid JSON: ", false},
      {"empty entry", "", "JsonInvalidRow: Row 1 wasn't valid JSON: ", false},
      {"legacy shape with overrides", R"("{\"n\": int64}")" "\n{\"" + id + "\": \"int64\"}\n", "", true},
      {"legacy override of two items",
       R"("{\"n\": int64}")" "\n{\"" + id + "\": \"int64\", \"b\": \"int64\"}\n",
       "InvalidQuorvaValue: Row 2 wasn't a valid Quorva value: override object should have one item", true},
      {"legacy override not an object", R"("{\"n\": int64}")" "\n[1]\n",
       "InvalidQuorvaValue: Row 2 wasn't a valid Quorva value: overrides should be object", true},
      {"shape text left over", R"("{\"n\": int64} trailing")" "\n", "InvalidGeneratedSchema: cannot parse t/generated_schema.jsonl: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto key = put("gs-" + std::to_string(&c - cases) + ".zip",
                   make_archive(d, {{"t/generated_schema.jsonl", c.text}, {"t/documents.jsonl", "{}\n"}}));
    std::optional<ParsedImport> p;
    std::string err = error_of([&] {
      p = run(parse_import_file(ImportFormat{ImportFormat::Zip{}}, ComponentPath(), store_, key));
    });
    if (c.error.empty()) {
      ASSERT_TRUE(err.empty()) << err;
      ASSERT_EQ(p->generated_schemas.size(), 1u);
      EXPECT_EQ(p->generated_schemas[0].schema.is_uniform(), !c.legacy);
    } else {
      EXPECT_TRUE(err.starts_with(c.error)) << err;
    }
  }
}

}  // namespace zip_import_test
}  // namespace
}  // namespace quorva::application::snapshot_import::testing
