#include "aws_utils/xml.h"

#include <gtest/gtest.h>

#include "base/error/error.h"

namespace quorva::aws_utils {
namespace {
namespace xml_test {

TEST(Xml, ReadsS3Answers) {
  const xml::Element e = xml::parse(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<IsTruncated>true</IsTruncated>"
      "<Contents><Key>a&amp;b</Key><Size>3</Size></Contents>"
      "<Contents><Key><![CDATA[<c>]]></Key></Contents>"
      "</ListBucketResult>");
  EXPECT_EQ(e.name, "ListBucketResult");
  EXPECT_EQ(e.child_text("IsTruncated"), "true");
  const auto contents = e.children_named("Contents");
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[0]->child_text("Key"), "a&b");
  EXPECT_EQ(contents[1]->child_text("Key"), "<c>");
  EXPECT_EQ(contents[1]->child_text("Size"), std::nullopt);
  EXPECT_EQ(e.child("Missing"), nullptr);
}

TEST(Xml, RefusesBadDocuments) {
  const std::vector<std::string> bad = {
      "",
      "<a>",
      "<a></b>",
      "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>",
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
  };
  for (const auto& doc : bad) EXPECT_THROW(xml::parse(doc), errors::Error) << doc;
  try {
    xml::parse("<a>\n<b></a>");
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "invalid XML at line 2 column 6: mismatched tag");
  }
}

TEST(Xml, WriterEscapesAndRoundTrips) {
  xml::Writer w;
  w.open("CompleteMultipartUpload", "http://s3.amazonaws.com/doc/2006-03-01/")
      .open("Part")
      .leaf("ETag", "\"e<&>'\"")
      .leaf("PartNumber", "1")
      .close()
      .close();
  const std::string doc = std::move(w).finish();
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUpload "
            "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Part><ETag>&quot;e&lt;&amp;&gt;"
            "&apos;&quot;</ETag><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>");
  EXPECT_EQ(xml::parse(doc).child("Part")->child_text("ETag"), "\"e<&>'\"");
  xml::Writer open_left;
  open_left.open("a");
  EXPECT_THROW(std::move(open_left).finish(), errors::Error);
}

}  // namespace xml_test
}  // namespace
}  // namespace quorva::aws_utils
