// Parsing uploaded files: CSV (header names, cells, quoting, line numbers, the byte-order mark,
// and records equal to Python's csv.reader on generated files), JSON lines, JSON arrays (the size
// limit at its edge), dispatch by format with a missing object, empty optional cells, and storage
// failures that stay internal.
#include <gtest/gtest.h>

#include <random>

#include "application/snapshot_import/import_error.h"
#include "application/snapshot_import/tests/import_test_util.h"
#include "errors/error_chain.h"

namespace quorva::application::snapshot_import::testing {
namespace {
namespace parse_test {

const std::string kBom = "\xEF\xBB\xBF";

using ParseTest = ImportTest;

TEST_F(ParseTest, CsvCases) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> rows;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"keys sorted, header trimmed", "b, a\n1,x\n", {R"({"a":"x","b":1.0})"}, ""},
      {"cells", "a,b,c,d,e,f\n1e3, 5,NaN,,0x10,-inf\n",
       {R"({"a":1000.0,"b":" 5","c":null,"d":"","e":"0x10","f":null})"}, ""},
      {"quotes, doubled quotes, newlines in quotes", "a,b\n\"x,\"\"y\"\"\",\"two\nlines\"\n",
       {R"({"a":"x,\"y\"","b":"two\nlines"})"}, ""},
      {"CR and CRLF terminators", "a\r1\r\n2\r3", {R"({"a":1.0})", R"({"a":2.0})", R"({"a":3.0})"}, ""},
      {"later duplicate header wins", "a,a\n1,2\n", {R"({"a":2.0})"}, ""},
      {"empty file", "", {}, ""},
      {"header only", "a,b\n", {}, ""},
      {"byte-order mark skipped", kBom + "a\n1\n", {R"({"a":1.0})"}, ""},
      {"empty header cell", "a, \n1,2\n", {R"({"":2.0,"a":1.0})"}, ""},
      {"one cell too many", "a,b\n1,2\n1,2,3\n", {R"({"a":1.0,"b":2.0})"},
       "CSV row 3 doesn't have all of the fields in the header"},
      {"line of a record after a quoted newline", "a\n\"x\ny\"\n1,2\n", {R"({"a":"x\ny"})"},
       "CSV row 4 doesn't have all of the fields in the header"},
      {"dollar header", "a,$b\n1,2\n", {}, "CSV header \"$b\" isn't a valid field name: "},
      {"invalid UTF-8 in a record", "a\n\xff\xfe\n", {},
       "Failed to parse CSV row 2: invalid UTF-8 in field 0 of the record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Chunked one byte at a time and whole: the same rows.
    for (bool bytewise : {false, true}) {
      std::vector<std::string> chunks;
      if (bytewise) {
        for (char ch : c.input) chunks.emplace_back(1, ch);
      } else {
        chunks.push_back(c.input);
      }
      auto rows = parse_csv_import(reader(chunks));
      Pulled p = pull(*rows);
      EXPECT_EQ(p.rows, c.rows);
      EXPECT_TRUE(p.error_text().starts_with(c.error)) << p.error_text();
      EXPECT_EQ(p.error.has_value(), !c.error.empty());
      if (p.error) {
        EXPECT_NE(p.error->find<ImportError>(), nullptr);
      }
    }
  }
}

TEST_F(ParseTest, CsvRecordsMatchPythonCsvReader) {
  // Files with quotes, commas, CR, LF and CR LF inside quoted fields, each file with its own
  // terminator, quoted where a field needs it; Python's csv.reader gives the expected records.
  write_file(dir_.path() + "/gen.py", R"(
import csv, json, random, sys
random.seed(int(sys.argv[2]))
alphabet = ['a', 'b', ',', '"', '\n', '\r', '\r\n', ' ', '1', '.', '5', 'e', '\u00e9']
term = random.choice(['\n', '\r', '\r\n'])
cols = random.randint(2, 5)
def cell(text):
  if any(c in text for c in ',"\r\n'): return '"' + text.replace('"', '""') + '"'
  return text
with open(sys.argv[1], 'w', newline='', encoding='utf-8') as f:
  f.write(','.join(f'h{i}' for i in range(cols)) + term)
  for _ in range(300):
    f.write(','.join(cell(''.join(random.choice(alphabet) for _ in range(random.randint(0, 8)))) for _ in range(cols)) + term)
with open(sys.argv[1], newline='', encoding='utf-8') as f:
  rows = list(csv.reader(f))
json.dump(rows, open(sys.argv[1] + '.json', 'w'))
)");
  for (int seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    const std::string path = dir_.path() + "/f" + std::to_string(seed) + ".csv";
    ASSERT_EQ(sh("python3 " + dir_.path() + "/gen.py " + path + " " + std::to_string(seed)), 0);
    json::Value expected = json::parse(read_file(path + ".json"));
    const auto& records = expected.as_array();
    auto rows = parse_csv_import(reader(read_file(path)));
    Pulled p = pull(*rows);
    ASSERT_FALSE(p.error) << p.error_text();
    ASSERT_EQ(p.rows.size() + 1, records.size());
    for (size_t r = 1; r < records.size(); ++r) {
      json::Value got = json::parse(p.rows[r - 1]);
      const auto& fields = records[r].as_array();
      for (size_t i = 0; i < fields.size(); ++i) {
        const json::Value* v = got.find("h" + std::to_string(i));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, parse_csv_cell(fields[i].as_string())) << "record " << r << " field " << i;
      }
    }
  }
}

TEST_F(ParseTest, JsonLinesCases) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> rows;
    std::string error;
    std::string tag;
  };
  const std::vector<Case> cases = {
      {"rows of any kind", "{\"a\":1}\n[1]\n\"s\"\n", {R"({"a":1})", "[1]", "\"s\""}, "", ""},
      {"last line without terminator", "{\"a\":1}\n{\"b\":2}", {R"({"a":1})", R"({"b":2})"}, "", ""},
      {"final blank line", "{\"a\":1}\n\n", {R"({"a":1})"}, "Row 2 wasn't valid JSON: ", "JsonInvalidRow"},
      {"blank line between rows", "1\n\n2\n", {"1"}, "Row 2 wasn't valid JSON: ", "JsonInvalidRow"},
      {"byte-order mark on line 1", kBom + "{}\n", {}, "UTF-8 BOM is not supported.", "Utf8BomNotSupported"},
      {"byte-order mark on line 2", "{}\n" + kBom + "{}\n", {"{}"}, "Row 2 wasn't valid JSON: ", "JsonInvalidRow"},
      {"not UTF-8", "{}\n\"\xff\"\n", {"{}"}, "Import wasn't valid UTF8: ", "NotUtf8"},
      {"syntax error", "{\"a\":}\n", {}, "Row 1 wasn't valid JSON: ", "JsonInvalidRow"},
      {"empty file", "", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = parse_json_lines(reader(c.input));
    Pulled p = pull(*rows);
    EXPECT_EQ(p.rows, c.rows);
    EXPECT_TRUE(p.error_text().starts_with(c.error)) << p.error_text();
    EXPECT_EQ(p.error.has_value(), !c.error.empty());
    if (p.error) {
      errors::Error wrapped = wrap_import_err(*p.error);
      EXPECT_EQ(errors::short_msg(wrapped), c.tag);
    }
  }
}

TEST_F(ParseTest, StorageFailuresStayInternal) {
  // A storage stream that breaks after its first chunk: the read error passes unchanged, so the
  // import is retried rather than failed as a bad file.
  for (int format = 0; format < 2; ++format) {
    std::vector<storage::StreamItem> items;
    items.emplace_back(storage::Bytes(std::string("{\"a\":1}\n{\"b\"")));
    items.emplace_back(errors::Error("connection reset by peer"));
    ByteReaderPtr r = reader_of_stream(storage::stream_of(std::move(items)));
    auto rows = format == 0 ? parse_json_lines(std::move(r)) : parse_csv_import(std::move(r));
    Pulled p = pull(*rows);
    ASSERT_TRUE(p.error);
    EXPECT_EQ(p.error->display(), "connection reset by peer");
    EXPECT_EQ(p.error->find<ImportError>(), nullptr);
    EXPECT_FALSE(errors::is_bad_request(wrap_import_err(*p.error)));
  }
}

TEST_F(ParseTest, JsonArrayLimitAndChecks) {
  const uint64_t limit = 16777216;
  // Exactly the limit: an array padded with blanks.
  std::string exact = "[1,2]" + std::string(limit - 5, ' ');
  auto ok = run(parse_json_array(reader(exact)));
  EXPECT_EQ(pull(*ok).rows, (std::vector<std::string>{"1", "2"}));
  for (uint64_t size : {limit + 1, limit + 100000}) {
    std::string big = "[1]" + std::string(size - 3, ' ');
    try {
      (void)run(parse_json_array(reader(big)));
      ADD_FAILURE() << "accepted " << size;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), "Import is too large for JSON (16777217 bytes > maximum 16 MiB). "
                             "Consider converting data to JSONLines");
    }
  }
  const std::pair<std::string, std::string> failures[] = {
      {kBom + "[]", "UTF-8 BOM is not supported. Please save your file without BOM."},
      {"{\"a\":1}", "Not a JSON array"},
      {"[1,2", "Not valid JSON: "},
      {"", "Not valid JSON: "},
  };
  for (const auto& [input, message] : failures) {
    try {
      (void)run(parse_json_array(reader(input)));
      ADD_FAILURE() << input;
    } catch (const errors::Error& e) {
      EXPECT_TRUE(e.display().starts_with(message)) << e.display();
    }
  }
  EXPECT_TRUE(pull(*run(parse_json_array(reader("[]")))).rows.empty());
}

TEST_F(ParseTest, FormatsThroughStorage) {
  auto csv = put("a.csv", "name,age\nada,36\n");
  auto jsonl = put("a.jsonl", "{\"x\":1}\n");
  auto arr = put("a.json", "[{\"y\":2}]");
  const auto table = value::TableName::from_str("people");
  struct Case {
    ImportFormat format;
    storage::FullyQualifiedObjectKey key;
    std::string row;
  };
  const Case cases[] = {
      {ImportFormat{ImportFormat::Csv{table}}, csv, R"({"age":36.0,"name":"ada"})"},
      {ImportFormat{ImportFormat::JsonLines{table}}, jsonl, R"({"x":1})"},
      {ImportFormat{ImportFormat::JsonArray{table}}, arr, R"({"y":2})"},
  };
  const auto component = ComponentPath::from_str("app");
  for (const Case& c : cases) {
    ParsedImport p = run(parse_import_file(c.format, component, store_, c.key));
    EXPECT_TRUE(p.generated_schemas.empty());
    ASSERT_EQ(p.documents.size(), 1u);
    EXPECT_EQ(p.documents[0].component_path, component);
    EXPECT_EQ(p.documents[0].table_name, table);
    EXPECT_EQ(pull(*p.documents[0].rows).rows, std::vector<std::string>{c.row});
    EXPECT_FALSE(run(p.storage_files->next()).has_value());
  }
  auto missing = store_->fully_qualified_key(storage::ObjectKey::try_from("gone.csv"));
  try {
    (void)run(parse_import_file(ImportFormat{ImportFormat::Csv{table}}, component, store_, missing));
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Missing import object " + storage::debug_string(missing));
    EXPECT_FALSE(errors::is_bad_request(wrap_import_err(e)));
  }
}

TEST(RemoveEmptyOptional, DropsOnlyEmptyOptionalCells) {
  std::set<value::IdentifierFieldName> optional = {value::IdentifierFieldName::from_str("nickname"),
                                                   value::IdentifierFieldName::from_str("age")};
  json::Value row = json::parse(R"({"age":1.0,"name":"","nickname":"","x":""})");
  remove_empty_string_optional_entries(optional, row);
  EXPECT_EQ(json::to_string(row), R"({"age":1.0,"name":"","x":""})");
  json::Value kept = json::parse(R"({"nickname":"x"})");
  remove_empty_string_optional_entries(optional, kept);
  EXPECT_EQ(json::to_string(kept), R"({"nickname":"x"})");
  json::Value not_object = json::parse("[\"\"]");
  remove_empty_string_optional_entries(optional, not_object);
  EXPECT_EQ(json::to_string(not_object), "[\"\"]");
}

}  // namespace parse_test
}  // namespace
}  // namespace quorva::application::snapshot_import::testing
