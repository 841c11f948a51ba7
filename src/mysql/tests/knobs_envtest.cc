// MYSQL_DOCUMENT_ENCODING=2 (set by ctest for this process): every encode fails, decode works.
#include <gtest/gtest.h>

#include "common/document/tests/test_util.h"
#include "mysql/document_encoding.h"

namespace quorva::mysql::document_encoding {
namespace {

namespace t = common::document::testing;

TEST(DocumentEncodingKnob, UnknownVersionRefusesEveryEncode) {
  auto doc = ResolvedDocument::make(t::make_id(), common::document::CreationTime::try_from(1.0),
                                    t::O({{"a", t::I(1)}}));
  for (const value::QuorvaObject* body :
       {&doc.value(), static_cast<const value::QuorvaObject*>(nullptr)}) {
    try {
      encode(body);
      ADD_FAILURE();
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.chain(), "Unknown encoding version 2");
    }
  }
  auto back = decode(encode_with(1, &doc.value()), t::make_id().tablet_id);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, doc);
  EXPECT_EQ(*decode(encode_with(0, &doc.value()), t::make_id().tablet_id), doc);
}

}  // namespace
}  // namespace quorva::mysql::document_encoding
