// Import errors: every kind's tag and message, the size-limit text, and how `wrap_import_err`
// classifies failures (an import error anywhere in the chain wins; other metadata keeps its tag
// behind the prefix; plain failures stay internal).
#include <gtest/gtest.h>

#include "application/snapshot_import/import_error.h"
#include "errors/error_chain.h"
#include "value/table_name.h"

namespace quorva::application::snapshot_import {
namespace {
namespace import_error_test {

TEST(ImportError, TagsAndMessages) {
  struct Case {
    ImportError error;
    std::string_view tag;
    std::string message;
  };
  const Case cases[] = {
      {ImportError::table_exists(value::TableName::from_str("users")), "TableExists",
       "Table users already exists. Please choose a new table name or use replace/append modes."},
      {ImportError::invalid_name("my \"table\"", "bad char"), "InvalidName",
       "\"my \\\"table\\\"\" isn't a valid table name: bad char"},
      {ImportError::not_utf8("stream did not contain valid UTF-8"), "NotUtf8",
       "Import wasn't valid UTF8: stream did not contain valid UTF-8"},
      {ImportError::utf8_bom_not_supported(), "Utf8BomNotSupported",
       "UTF-8 BOM is not supported. Please save your file without BOM."},
      {ImportError::json_array_too_large(16777217), "JsonArrayTooLarge",
       "Import is too large for JSON (16777217 bytes > maximum 16 MiB). Consider converting data "
       "to JSONLines"},
      {ImportError::csv_invalid_header("$a\n", "starts with $"), "CsvInvalidHeader",
       "CSV header \"$a\\n\" isn't a valid field name: starts with $"},
      {ImportError::csv_invalid_row(3, "bad"), "CsvInvalidRow", "Failed to parse CSV row 3: bad"},
      {ImportError::csv_row_missing_fields(2), "CsvRowMissingFields",
       "CSV row 2 doesn't have all of the fields in the header"},
      {ImportError::json_invalid_row(7, "x"), "JsonInvalidRow", "Row 7 wasn't valid JSON: x"},
      {ImportError::invalid_quorva_value(1, "y"), "InvalidQuorvaValue",
       "Row 1 wasn't a valid Quorva value: y"},
      {ImportError::not_an_object(4), "NotAnObject", "Row 4 wasn't an object"},
      {ImportError::not_json_array(), "NotJsonArray", "Not a JSON array"},
      {ImportError::not_json("z"), "NotJson", "Not valid JSON: z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(c.error.name(), c.tag);
    EXPECT_EQ(c.error.display(), c.message);
    errors::Error e = c.error.to_error();
    EXPECT_TRUE(errors::is_bad_request(errors::Error(c.error.error_metadata())));
    EXPECT_EQ(c.error.error_metadata().short_msg.view(), c.tag);
    EXPECT_EQ(c.error.error_metadata().msg.view(), c.message);
    // Unclassified until wrapped.
    EXPECT_FALSE(errors::is_bad_request(e));
  }
}

TEST(ImportError, SizeLimitText) {
  const std::pair<uint64_t, std::string> cases[] = {
      {16777216, "16 MiB"}, {10000000, "9.54 MiB"}, {1536, "1.50 KiB"},
      {1023, "1023 B"},     {0, "0 B"},             {1024, "1 KiB"},
      {uint64_t{1} << 60, "1 EiB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_binary_size(bytes), text) << bytes;
  EXPECT_EQ(import_size_limit(), "16 MiB");
}

TEST(WrapImportErr, Classification) {
  {
    errors::Error e = wrap_import_err(ImportError::not_json_array().to_error());
    EXPECT_TRUE(errors::is_bad_request(e));
    EXPECT_EQ(errors::short_msg(e), "NotJsonArray");
    EXPECT_EQ(errors::msg(e), "Not a JSON array");
  }
  {
    // Buried under a caller's context layers: still found.
    errors::Error inner = ImportError::not_an_object(12).to_error();
    inner.context("while importing table users").context("pass 3");
    errors::Error e = wrap_import_err(std::move(inner));
    EXPECT_EQ(errors::short_msg(e), "NotAnObject");
    EXPECT_EQ(errors::msg(e), "Row 12 wasn't an object");
  }
  {
    errors::Error e = wrap_import_err(
        errors::Error(errors::ErrorMetadata::bad_request("InvalidZip", "invalid zip file")));
    EXPECT_TRUE(errors::is_bad_request(e));
    EXPECT_EQ(errors::short_msg(e), "InvalidZip");
    EXPECT_EQ(errors::msg(e), "Hit an error while importing: invalid zip file");
  }
  {
    errors::Error plain("connection reset");
    plain.context("reading object");
    errors::Error e = wrap_import_err(std::move(plain));
    EXPECT_FALSE(errors::is_bad_request(e));
    EXPECT_EQ(errors::short_msg(e), "InternalServerError");
    EXPECT_EQ(e.display(), "Hit an error while importing: reading object");
  }
}

}  // namespace import_error_test
}  // namespace
}  // namespace quorva::application::snapshot_import
