#include "common/document/parsed_document.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/document/tests/test_util.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "packed_value/byte_buffer.h"
#include "packed_value/string_buffer_serde.h"
#include "value/record.h"

namespace quorva::common::document {
namespace {
namespace parsed_document_test {

using namespace testing;  // NOLINT
using value::QuorvaObject;
using value::QuorvaValue;

struct SerializedWidget {
  std::string name;
  int64_t count = 0;
  std::optional<packed_value::StringBuffer> body;
  static constexpr std::string_view kRecordName = "SerializedWidget";
  static constexpr auto record_fields() {
    return std::tuple(value::field("name", &SerializedWidget::name),
                      value::field("count", &SerializedWidget::count),
                      value::field("body", &SerializedWidget::body));
  }
};

// A record whose conversion checks what the stored form cannot.
struct Widget {
  std::string name;
  uint32_t count = 0;
  std::optional<packed_value::StringBuffer> body;

  using Serialized = SerializedWidget;
  static Widget from_serialized(SerializedWidget s) {
    if (s.count < 0) {
      throw errors::into_error(
          errors::ErrorMetadata::bad_request("InvalidWidget", "count is negative"));
    }
    return Widget{std::move(s.name), static_cast<uint32_t>(s.count), std::move(s.body)};
  }
  std::string debug_string() const { return "Widget(" + name + ")"; }
  friend bool operator==(const Widget&, const Widget&) = default;
};

// A record that reads the whole object its own way.
struct FieldCount {
  size_t user_fields = 0;
  using Serialized = SerializedWidget;
  static FieldCount from_serialized(SerializedWidget) { return {}; }
  static FieldCount from_object(QuorvaObject o) {
    if (o.contains("poison")) throw errors::Error("poisoned");
    return FieldCount{o.filter_system_fields().len()};
  }
};

ResolvedDocument widget_doc(QuorvaObject fields, double creation_time = 1234.5) {
  return ResolvedDocument::make(make_id(), CreationTime::try_from(creation_time),
                                std::move(fields));
}

TEST(ParsedDocument, AllSourcesAgree) {
  ResolvedDocument doc =
      widget_doc(O({{"name", S("w")}, {"count", I(3)}, {"body", S("text")}, {"x", I(0)}}));
  PackedDocument packed = PackedDocument::pack(doc);

  ParsedDocument<Widget> borrowed = parse_document<Widget>(doc);
  ParsedDocument<Widget> from_packed = parse_document<Widget>(packed);
  ParsedDocument<Widget> owned = parse_document<Widget>(ResolvedDocument(doc));
  EXPECT_EQ(borrowed, from_packed);
  EXPECT_EQ(borrowed, owned);
  EXPECT_EQ(owned.id(), doc.id());
  EXPECT_EQ(owned.creation_time(), CreationTime::try_from(1234.5));
  EXPECT_EQ(owned->name, "w");
  EXPECT_EQ(owned->count, 3u);
  EXPECT_EQ(owned.debug_string(), "ParsedDocument { id: " + doc.id().debug_string() +
                                      ", creation_time: 1234.5, value: Widget(w) }");

  for (const auto& parsed : {parse_document<FieldCount>(doc), parse_document<FieldCount>(packed),
                             parse_document<FieldCount>(ResolvedDocument(doc))}) {
    EXPECT_EQ(parsed.value().user_fields, 4u);
  }
}

TEST(ParsedDocument, PackedStringsShareThePackedBuffer) {
  ResolvedDocument doc =
      widget_doc(O({{"name", S("w")}, {"count", I(1)}, {"body", S(std::string(100, 'b'))}}));
  PackedDocument packed = PackedDocument::pack(doc);
  ParsedDocument<Widget> parsed = parse_document<Widget>(packed);
  ASSERT_TRUE(parsed->body.has_value());
  EXPECT_TRUE(parsed->body->bytes().shares_storage_with(packed.value().buffer()));
  EXPECT_EQ(packed_value::parent_buffer(), nullptr);
  // Read from a resolved document, the text is a copy.
  EXPECT_FALSE(
      parse_document<Widget>(doc)->body->bytes().shares_storage_with(packed.value().buffer()));
}

TEST(ParsedDocument, ErrorsOfEachSource) {
  // The stored form does not read: only the owned source adds the document's id.
  ResolvedDocument missing = widget_doc(O({{"count", I(1)}}));
  const std::string context = "Failed to parse document id: " + missing.id().display();
  Caught owned = catch_error([&] { parse_document<Widget>(ResolvedDocument(missing)); });
  EXPECT_EQ(owned.message, context);
  EXPECT_EQ(owned.chain, context + ": missing field `name`");
  EXPECT_EQ(catch_error([&] { parse_document<Widget>(missing); }).chain, "missing field `name`");
  EXPECT_EQ(catch_error([&] { parse_document<Widget>(PackedDocument::pack(missing)); }).chain,
            "missing field `name`");
  EXPECT_EQ(packed_value::parent_buffer(), nullptr);

  // The conversion refuses: both resolved sources add the context, the packed one does not; the
  // conversion's metadata stays in the chain.
  ResolvedDocument negative = widget_doc(O({{"name", S("w")}, {"count", I(-1)}}));
  const std::string neg_context = "Failed to parse document id: " + negative.id().display();
  for (const Caught& c : {catch_error([&] { parse_document<Widget>(ResolvedDocument(negative)); }),
                          catch_error([&] { parse_document<Widget>(negative); })}) {
    EXPECT_EQ(c.message, neg_context);
    EXPECT_EQ(c.chain, neg_context + ": count is negative");
    EXPECT_EQ(c.tag, "InvalidWidget");
  }
  Caught packed = catch_error([&] { parse_document<Widget>(PackedDocument::pack(negative)); });
  EXPECT_EQ(packed.message, "count is negative");
  EXPECT_EQ(packed.tag, "InvalidWidget");

  // A record that reads the whole object: every resolved failure gets the context.
  ResolvedDocument poison = widget_doc(O({{"poison", I(1)}}));
  EXPECT_EQ(catch_error([&] { parse_document<FieldCount>(poison); }).chain,
            "Failed to parse document id: " + poison.id().display() + ": poisoned");
  EXPECT_EQ(catch_error([&] { parse_document<FieldCount>(PackedDocument::pack(poison)); }).chain,
            "poisoned");
}

TEST(ParsedDocument, PackedCreationTimeChecks) {
  auto id = make_id();
  auto packed_of = [&](QuorvaObject o) {
    return PackedDocument::from_parts(packed_value::PackedValue::pack_object(o),
                                      static_cast<uint32_t>(o.size()), id);
  };
  struct Case {
    QuorvaObject object;
    std::string error;
  };
  // The record's own fields are missing too: the creation time is checked first.
  std::vector<Case> cases = {
      {O({{"_id", id.to_value()}}), "PackedDocument missing _creationTime field"},
      {O({{"_creationTime", I(5)}}), "PackedDocument has non-float64 _creationTime field"},
      {O({{"_creationTime", F(-0.0)}}), "Condition failed: `!ts_ms.is_sign_negative()`"},
      {O({{"_creationTime", F(INFINITY)}}), "Invalid creation time inf"},
  };
  for (const Case& c : cases) {
    Caught caught = catch_error([&] { parse_document<Widget>(packed_of(c.object)); });
    EXPECT_EQ(caught.chain, c.error);
    EXPECT_FALSE(caught.tag.has_value());
  }
}

TEST(ParsedDocument, PackedUsesTheCarriedId) {
  auto carried = make_id(9, 0x33);
  ResolvedDocument doc = widget_doc(O({{"name", S("w")}, {"count", I(1)}}));
  // `from_packed` does not read `_id`, so the document keeps the other id's text in its field.
  ResolvedDocument mismatched = ResolvedDocument::from_packed(QuorvaValue(doc.value()), carried);
  ParsedDocument<Widget> parsed = parse_document<Widget>(PackedDocument::pack(mismatched));
  EXPECT_EQ(parsed.id(), carried);
}

TEST(ParsedDocument, MapAndTypeErasedHandle) {
  ResolvedDocument doc = widget_doc(O({{"name", S("w")}, {"count", I(2)}}));
  ParsedDocument<Widget> parsed = parse_document<Widget>(doc);
  ParsedDocument<std::string> mapped =
      ParsedDocument<Widget>(parsed).map([](Widget w) { return w.name + std::to_string(w.count); });
  EXPECT_EQ(mapped.value(), "w2");
  EXPECT_EQ(mapped.id(), parsed.id());
  EXPECT_EQ(mapped.creation_time(), parsed.creation_time());
  EXPECT_EQ(catch_error([&] {
              ParsedDocument<Widget>(parsed).map([](Widget) -> int { throw errors::Error("no"); });
            }).chain,
            "no");

  AnyParsedDocument slot(std::make_shared<const ParsedDocument<Widget>>(parsed));
  ASSERT_NE(slot.get<Widget>(), nullptr);
  EXPECT_EQ(*slot.get<Widget>(), parsed);
  EXPECT_EQ(slot.get<FieldCount>(), nullptr);
  EXPECT_TRUE(AnyParsedDocument().empty());
  EXPECT_EQ(AnyParsedDocument().get<Widget>(), nullptr);
}

}  // namespace parsed_document_test
}  // namespace
}  // namespace quorva::common::document
