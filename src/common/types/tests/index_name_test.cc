// Index descriptors, index names (both table forms), and the small index ids.
#include "common/types/index_name.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <unordered_set>

#include "errors/error_chain.h"

namespace quorva::common::types {
namespace {
namespace index_name_test {

struct Failure {
  std::string tag;  // "" when the error carries no metadata
  std::string message;
  std::string chain;
};

Failure failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    const errors::ErrorMetadata* md = errors::find_metadata(e);
    return {md ? md->short_msg.str() : "", e.display(), e.chain()};
  }
  ADD_FAILURE() << "expected an error";
  return {};
}

value::TableName table(std::string_view name) { return value::TableName::from_str(name); }

value::TabletId tablet(uint8_t fill) {
  value::TabletId t;
  t.bytes.fill(fill);
  return t;
}

const std::string kReservedTail =
    "\" because the name is reserved. Indexes may not start with an underscore or be named "
    "\"by_id\" or \"by_creation_time\".";

TEST(IndexNameParse, Cases) {
  struct Case {
    std::string text;
    std::string tag;      // "" for success
    std::string message;  // the outermost message on failure
  };
  const std::string bad_index =
      "\". Identifiers must be 64 characters or less, start with a "
      "letter, and only contain letters, digits, underscores.";
  const std::string bad_table =
      "\". Identifiers must start with a letter and can only contain "
      "letters, digits, and underscores.";
  std::vector<Case> cases = {
      {"messages.by_channel", "", ""},
      {"messages.by_id", "", ""},  // parsing does not refuse reserved descriptors
      {"messages._private", "", ""},
      {"_storage.by_creation_time", "", ""},
      {"messages", "IndexNotEnoughNameComponents",
       "Insufficient components in index name messages"},
      {"messages.", "InvalidIndexName", "Invalid index name: \"" + bad_index},
      {".by_id", "InvalidTableName", "Invalid table name: \"" + bad_table},
      {"", "InvalidTableName", "Invalid table name: \"" + bad_table},
      {"a.b.c", "IndexTooManyNameComponents", "Too many components in index name a.b.c"},
      {"a.b.", "IndexTooManyNameComponents", "Too many components in index name a.b."},
      {"1a.b", "InvalidTableName", "Invalid table name: \"1a" + bad_table},
      {"a.1b", "InvalidIndexName", "Invalid index name: \"1b" + bad_index},
      // The descriptor is checked before a third piece is looked for.
      {"a.b-c.d", "InvalidIndexName", "Invalid index name: \"b-c" + bad_index},
      {"t." + std::string(64, 'x'), "", ""},
      {"t." + std::string(65, 'x'), "InvalidIndexName",
       "Invalid index name: \"" + std::string(65, 'x') + bad_index},
  };
  for (const Case& c : cases) {
    if (c.tag.empty()) {
      IndexName name = IndexName::from_str(c.text);
      EXPECT_EQ(name.to_string(), c.text);
      EXPECT_EQ(name.debug_string(), c.text);
      continue;
    }
    Failure f = failure([&] { IndexName::from_str(c.text); });
    EXPECT_EQ(f.tag, c.tag) << c.text;
    EXPECT_EQ(f.message, c.message) << c.text;
  }
}

TEST(IndexNameParse, RuleErrorStaysBeneathTheMetadata) {
  Failure f = failure([] { IndexName::from_str("messages.a-b"); });
  EXPECT_NE(f.chain.find(": Identifier a-b has invalid character '-'"), std::string::npos)
      << f.chain;
  f = failure([] { IndexName::from_str(".x"); });
  EXPECT_NE(f.chain.find(": Identifier cannot be empty"), std::string::npos) << f.chain;
  // The component errors are single layers.
  f = failure([] { IndexName::from_str("a.b.c"); });
  EXPECT_EQ(f.chain, f.message);
}

TEST(IndexDescriptor, RuleAndReservedWords) {
  EXPECT_EQ(failure([] { IndexDescriptor::try_from(""); }).tag, "InvalidIndexName");
  EXPECT_EQ(failure([] { IndexDescriptor::try_from("__"); }).tag, "InvalidIndexName");
  EXPECT_EQ(IndexDescriptor::try_from(std::string(64, 'a')).as_str().size(), 64u);

  struct Case {
    std::string_view text;
    bool reserved;
  };
  for (Case c : {Case{"by_id", true}, Case{"by_creation_time", true}, Case{"_x", true},
                 Case{"by_id2", false}, Case{"by_creation", false}, Case{"by_idx", false},
                 Case{"by_creation_time2", false}, Case{"", false}, Case{"x_", false}}) {
    EXPECT_EQ(IndexDescriptor::is_reserved_text(c.text), c.reserved) << c.text;
  }
  EXPECT_EQ(IndexDescriptor::try_from("by_channel").debug_string(), "\"by_channel\"");
  EXPECT_EQ(IndexDescriptor::try_from("by_channel").display(), "by_channel");
}

TEST(IndexName, CreateRefusesReservedAndCreateReservedOnlyAcceptsThem) {
  for (std::string_view d : {"by_id", "by_creation_time", "_private"}) {
    Failure f = failure([&] { IndexName::create(table("messages"), d); });
    EXPECT_EQ(f.tag, "IndexNameReserved");
    EXPECT_EQ(f.message,
              "In table \"messages\" cannot name an index \"" + std::string(d) + kReservedTail);
    EXPECT_EQ(IndexName::create_reserved(table("messages"), d).to_string(),
              "messages." + std::string(d));
    // The same through an already checked descriptor.
    EXPECT_EQ(
        failure([&] { IndexName::create(table("messages"), IndexDescriptor::try_from(d)); }).tag,
        "IndexNameReserved");
  }
  // Over a tablet id the message names the tablet id's text.
  Failure f = failure([] { TabletIndexName::create(tablet(0), "by_id"); });
  EXPECT_EQ(f.message, "In table \"" + tablet(0).to_string() + "\" cannot name an index \"by_id" +
                           kReservedTail);

  f = failure([] { IndexName::create_reserved(table("messages"), "by_channel"); });
  EXPECT_EQ(f.tag, "");
  EXPECT_EQ(f.message, "Index descriptor is not reserved: by_channel");

  EXPECT_EQ(IndexName::create(table("messages"), "by_idx").to_string(), "messages.by_idx");
  EXPECT_EQ(IndexName::create(table("messages"), "by_creation_time2").to_string(),
            "messages.by_creation_time2");
}

TEST(IndexName, ConstructorsApplyTheRuleFirstWithoutMetadata) {
  for (std::string d : {std::string("1abc"), std::string(65, 'a'), std::string("_")}) {
    for (bool reserved : {false, true}) {
      Failure f = failure([&] {
        if (reserved) {
          TabletIndexName::create_reserved(tablet(1), d);
        } else {
          IndexName::create(table("t"), d);
        }
      });
      EXPECT_EQ(f.tag, "") << d;
      EXPECT_EQ(f.chain, f.message) << "a single plain error";
      EXPECT_TRUE(f.message.find("Identifier") != std::string::npos ||
                  f.message.find("character") != std::string::npos)
          << f.message;
    }
  }
}

TEST(IndexName, SystemOwnedAndForms) {
  EXPECT_TRUE(IndexName::from_str("_scheduled_functions.by_channel").is_system_owned());
  EXPECT_TRUE(IndexName::from_str("messages.by_id").is_system_owned());
  EXPECT_TRUE(IndexName::from_str("messages._x").is_system_owned());
  EXPECT_FALSE(IndexName::from_str("messages.by_channel").is_system_owned());

  TabletIndexName tn = TabletIndexName::create(tablet(7), "by_channel");
  EXPECT_EQ(tn.to_string(), tablet(7).to_string() + ".by_channel");
  EXPECT_EQ(debug_pair(tn, sync_types::Timestamp::from_u64(5)),
            "(" + tn.to_string() + ", Timestamp(5))");
  IndexedFields fields({value::FieldPath::from_str("a.b"), value::FieldPath::from_str("c")});
  EXPECT_EQ(debug_pair(tn, fields), "(" + tn.to_string() + ", [\"a.b\", \"c\"])");
}

TEST(IndexName, MapTable) {
  IndexName name = IndexName::create(table("messages"), "by_channel");
  std::map<std::string, value::TabletId, std::less<>> mapping = {{"messages", tablet(3)}};
  auto lookup = [&](const value::TableName& t) {
    auto it = mapping.find(t.as_str());
    if (it == mapping.end()) throw errors::Error("no table " + t.to_string());
    return it->second;
  };
  TabletIndexName mapped = name.map_table(lookup);
  EXPECT_EQ(mapped, TabletIndexName::create(tablet(3), "by_channel"));
  // Back again, and a failing conversion passes its error through unchanged.
  EXPECT_EQ(mapped.map_table([](const value::TabletId&) { return table("messages"); }), name);
  Failure f = failure([&] { IndexName::create(table("other"), "x").map_table(lookup); });
  EXPECT_EQ(f.message, "no table other");
  EXPECT_EQ(f.chain, "no table other");
  // A reserved name keeps its descriptor through a mapping.
  EXPECT_EQ(IndexName::by_id(table("messages")).map_table(lookup).to_string(),
            tablet(3).to_string() + ".by_id");
}

TEST(IndexName, OrderHashAndHeap) {
  // Table first, then descriptor bytes: one table's indexes lie together.
  std::vector<IndexName> names = {IndexName::from_str("b.a"), IndexName::from_str("a.z"),
                                  IndexName::from_str("a.b"), IndexName::from_str("a.B")};
  std::sort(names.begin(), names.end());
  std::vector<std::string> texts;
  for (const auto& n : names) texts.push_back(n.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"a.B", "a.b", "a.z", "b.a"}));

  std::unordered_set<TabletIndexName> set = {TabletIndexName::create(tablet(1), "x"),
                                             TabletIndexName::create(tablet(1), "x"),
                                             TabletIndexName::create(tablet(2), "x")};
  EXPECT_EQ(set.size(), 2u);

  EXPECT_EQ(TabletIndexName::create(tablet(1), std::string(24, 'a')).heap_size(), 0u);
  EXPECT_GE(TabletIndexName::create(tablet(1), std::string(25, 'a')).heap_size(), 25u);
}

TEST(IndexIds, Forms) {
  value::InternalId internal({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  IndexId id(internal);
  EXPECT_EQ(id.to_string(), internal.to_string());
  EXPECT_EQ(id.debug_string(), "IndexId(InternalId(" + internal.to_string() + "))");
  EXPECT_EQ(IndexId::from_str(id.to_string()), id);
  EXPECT_FALSE(failure([] { IndexId::from_str("nope"); }).message.empty());

  EXPECT_EQ(failure([] { PersistenceIndexId::try_from(0); }).message,
            "persistence index IDs must be nonzero");
  EXPECT_EQ(PersistenceIndexId::try_from(1).value(), 1u);
  EXPECT_EQ(PersistenceIndexId::try_from(4294967295u).debug_string(),
            "PersistenceIndexId(4294967295)");

  EXPECT_EQ(DatabaseIndexValue::deleted().debug_string(), "Deleted");
  value::ResolvedDocumentId doc{
      tablet(4), value::DeveloperDocumentId(value::TableNumber::try_from(3), internal)};
  EXPECT_EQ(DatabaseIndexValue::non_clustered(doc).debug_string(),
            "NonClustered(" + doc.debug_string() + ")");
}

TEST(StableIndexName, DebugForms) {
  IndexName name = IndexName::from_str("messages.by_channel");
  TabletIndexName tn = TabletIndexName::create(tablet(2), "by_channel");
  EXPECT_EQ(StableIndexName::missing(name).debug_string(), "Missing(messages.by_channel)");
  EXPECT_EQ(StableIndexName::missing(name).tablet_index_name(), nullptr);
  EXPECT_EQ(StableIndexName::physical(tn).debug_string(), "Physical(" + tn.to_string() + ")");
  StableIndexName v = StableIndexName::virtual_(name, tn);
  EXPECT_EQ(v.debug_string(), "Virtual(messages.by_channel, " + tn.to_string() + ")");
  EXPECT_EQ(*v.tablet_index_name(), tn);
}

}  // namespace index_name_test
}  // namespace
}  // namespace quorva::common::types
