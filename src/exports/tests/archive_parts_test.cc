// The small parts of a snapshot archive: `_storage` metadata lines read back by their rules,
// extensions of media types, component path prefixes, grouped counts, and the system-table entry
// opener's refusal.
#include <gtest/gtest.h>

#include "base/error/error.h"
#include "common/components/component_path.h"
#include "common/runtime/bounded_channel.h"
#include "exports/in_process.h"
#include "exports/storage_export.h"
#include "exports/zip_upload.h"

namespace quorva::exports {
namespace {
namespace archive_parts_test {

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "";
}

TEST(FileStorageZipMetadata, ReadsByItsRules) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads as `expected`
    FileStorageZipMetadata expected;
  };
  const std::string full =
      R"({"_id":"k1","_creationTime":1700000000000.5,"sha256":"AAAA","size":12,"contentType":"image/png","internalId":"u"})";
  const FileStorageZipMetadata all{"k1", 1700000000000.5, "AAAA", 12, "image/png", "u"};
  const std::vector<Case> cases = {
      {full, "", all},
      {R"({"_id":"k1"})", "", {"k1", {}, {}, {}, {}, {}}},
      {R"({"internalId":null,"other":1,"_id":"k1","size":null})", "", {"k1", {}, {}, {}, {}, {}}},
      {R"(["k1",1700000000000.5,"AAAA",12,"image/png","u"])", "", all},
      {R"({"size":3})", "missing field `_id`", {}},
      {R"(["k1",null,null])",
       "invalid length 3, expected struct FileStorageZipMetadata with 6 elements",
       {}},
      {R"("k1")", "invalid type: string \"k1\", expected struct FileStorageZipMetadata", {}},
      {R"({"_id":"k1","size":"12"})", "invalid type: string \"12\", expected i64 for `size`", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    if (c.error.empty()) {
      EXPECT_EQ(FileStorageZipMetadata::from_json(json::parse(c.json)), c.expected);
    } else {
      EXPECT_EQ(failure_of([&] { (void)FileStorageZipMetadata::from_json(json::parse(c.json)); }),
                c.error);
    }
  }
  // A key given twice (our JSON reader refuses such text itself, so the object is built).
  json::Object twice;
  twice.push_back("_id", json::Value("a"));
  twice.push_back("_id", json::Value("b"));
  EXPECT_EQ(
      failure_of([&] { (void)FileStorageZipMetadata::from_json(json::Value(std::move(twice))); }),
      "duplicate field `_id`");
  // Written with all six keys, nulls included, and read back the same.
  const FileStorageZipMetadata sparse{"k2", 5.0, {}, {}, {}, {}};
  EXPECT_EQ(
      json::to_string(sparse.to_json()),
      R"({"_id":"k2","_creationTime":5.0,"sha256":null,"size":null,"contentType":null,"internalId":null})");
  EXPECT_EQ(FileStorageZipMetadata::from_json(all.to_json()), all);
}

TEST(ArchiveNames, ExtensionsPrefixesAndCounts) {
  const std::pair<std::string, std::string> extensions[] = {
      {"image/png", ".png"},
      {"IMAGE/PNG", ".png"},
      {"text/plain; charset=utf-8", ".txt"},
      {"application/json", ".json"},
      {"application/x-quorva-unknown", ""},
      {"not a type", ""},
  };
  for (const auto& [type, ext] : extensions)
    EXPECT_EQ(extension_for_content_type(type), ext) << type;

  using common::components::ComponentName;
  using common::components::ComponentPath;
  EXPECT_EQ(get_export_path_prefix(ComponentPath::root()), "");
  EXPECT_EQ(get_export_path_prefix(ComponentPath({ComponentName::from_str("a")})),
            "_components/a/");
  EXPECT_EQ(get_export_path_prefix(
                ComponentPath({ComponentName::from_str("a"), ComponentName::from_str("b")})),
            "_components/a/_components/b/");

  const std::pair<uint64_t, std::string> counts[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {100000, "100,000"}};
  for (const auto& [n, text] : counts) EXPECT_EQ(format_with_commas(n), text);
}

TEST(ArchiveNames, SystemTableEntriesNeedASystemName) {
  auto [tx, rx] = runtime::bounded_channel<storage::Bytes>(1);
  storage::ChannelWriter writer(std::move(tx), 1024);
  ZipSnapshotUpload zip(writer);
  EXPECT_EQ(failure_of(
                [&] { (void)start_system_table(zip, "", value::TableName::from_str("messages")); }),
            "Condition failed: `table_name.is_system()`");
  // Nothing was opened: a system table's entry still opens.
  EXPECT_NO_THROW((void)start_system_table(zip, "", value::TableName::from_str("_tables")));
}

}  // namespace archive_parts_test
}  // namespace
}  // namespace quorva::exports
