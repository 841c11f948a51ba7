// Request ids, execution ids and client metadata.
#include <gtest/gtest.h>

#include <set>

#include "base/error/error.h"
#include "common/execution_context/execution_id.h"
#include "common/execution_context/request_id.h"
#include "common/execution_context/request_metadata.h"
#include "errors/error_chain.h"
#include "runtime/testing.h"
#include "value/sha256.h"
#include "value/value_serde.h"

namespace quorva::common::execution_context {
namespace {
namespace ids_test {

bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RequestIds, FreshIdsAreSixteenHexDigitsFromTheRuntime) {
  auto rt = runtime::TestRuntime::make(7);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = RequestId::new_id(*rt);
    EXPECT_EQ(id.as_str().size(), 16u);
    EXPECT_TRUE(is_lower_hex(id.as_str())) << id.as_str();
    seen.insert(id.as_str());
  }
  EXPECT_EQ(seen.size(), 50u);
  // The same seed gives the same ids: nothing but the runtime is read.
  auto again = runtime::TestRuntime::make(7);
  auto rt7 = runtime::TestRuntime::make(7);
  EXPECT_EQ(RequestId::new_id(*again), RequestId::new_id(*rt7));
}

TEST(RequestIds, WebSocketIdsHashSessionAndMessageNumber) {
  auto session = sync_types::SessionId::from_str("6f2c1d0e-8a4b-4c3d-9e2f-0123456789ab");
  // sha256("6f2c1d0e-8a4b-4c3d-9e2f-0123456789ab|42"), first 16 digits.
  auto id = RequestId::new_for_ws_session(session, 42);
  EXPECT_EQ(id.as_str().size(), 16u);
  EXPECT_TRUE(is_lower_hex(id.as_str()));
  EXPECT_EQ(id, RequestId::new_for_ws_session(session, 42));
  EXPECT_NE(RequestId::new_for_ws_session(session, 1), RequestId::new_for_ws_session(session, 10));
  EXPECT_EQ(RequestId::new_for_ws_session(session, 0).as_str(),
            value::Sha256::hash("6f2c1d0e-8a4b-4c3d-9e2f-0123456789ab|0").as_hex().substr(0, 16));
}

TEST(RequestIds, AnyTextIsAnId) {
  EXPECT_EQ(RequestId::from_str("abc").as_str(), "abc");
  EXPECT_EQ(RequestId::from_str("").as_str(), "");
  EXPECT_EQ(RequestId::from_str("a\"b").debug_string(), "RequestId(\"a\\\"b\")");
}

TEST(ExecutionIds, TextFormsAndParsing) {
  auto rt = runtime::TestRuntime::make(1);
  auto id = ExecutionId::new_id(*rt);
  std::string text = id.to_string();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');  // version 4
  EXPECT_EQ(ExecutionId::from_str(text), id);

  auto upper = ExecutionId::from_str("6F2C1D0E8A4B4C3D9E2F0123456789AB");
  EXPECT_EQ(upper.to_string(), "6f2c1d0e-8a4b-4c3d-9e2f-0123456789ab");
  for (std::string form : {"{6f2c1d0e-8a4b-4c3d-9e2f-0123456789ab}",
                           "urn:uuid:6f2c1d0e-8a4b-4c3d-9e2f-0123456789ab"}) {
    EXPECT_EQ(ExecutionId::from_str(form), upper) << form;
  }
  EXPECT_EQ(upper.debug_string(), "ExecutionId(6f2c1d0e-8a4b-4c3d-9e2f-0123456789ab)");
  for (std::string bad : {"", "6f2c1d0e", "6f2c1d0e-8a4b-4c3d-9e2f-0123456789ag"}) {
    try {
      ExecutionId::from_str(bad);
      ADD_FAILURE() << bad;
    } catch (const errors::Error& e) {
      EXPECT_FALSE(errors::is_bad_request(e)) << bad;
    }
  }
}

TEST(ExecutionIds, WrittenAsDocumentFieldText) {
  auto id = ExecutionId::from_str("6f2c1d0e-8a4b-4c3d-9e2f-0123456789ab");
  value::ValueSerializer s;
  auto m = s.serialize_map(2);
  m->serialize_field("executionId", value::serde::Str("replaced"));
  id.serialize_field(*m, "executionId");
  m->end();
  value::QuorvaValue v = s.take();
  EXPECT_EQ(v.display(), "{executionId: \"6f2c1d0e-8a4b-4c3d-9e2f-0123456789ab\"}");

  // As a record field it reads back from its text.
  EXPECT_EQ(value::from_value<ExecutionId>(value::to_value(id)), id);
  EXPECT_THROW(value::from_value<ExecutionId>(value::QuorvaValue::string("nope")), errors::Error);

  value::ValueSerializer bad;
  auto m2 = bad.serialize_map(1);
  EXPECT_THROW(id.serialize_field(*m2, "$bad"), errors::Error);
}

TEST(ClientMetadata, CutAtCharacterBoundaries) {
  EXPECT_EQ(ClientUserAgent(std::string(600, 'a')).as_str(), std::string(512, 'a'));
  EXPECT_EQ(ClientIp(std::string(256, 'b')).as_str(), std::string(256, 'b'));
  // A character starting at each of the bytes 255, 254 and 253 straddles the limit of 256.
  struct Case {
    std::string text;
    size_t kept;
  };
  std::vector<Case> cases = {
      {std::string(255, 'x') + "\xC3\xA9", 255},
      {std::string(254, 'x') + "\xE2\x82\xAC", 254},
      {std::string(253, 'x') + "\xF0\x9F\x98\x80", 253},
      {std::string(252, 'x') + "\xF0\x9F\x98\x80" + "tail", 256},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientIp(c.text).as_str(), c.text.substr(0, c.kept));
}

}  // namespace ids_test
}  // namespace
}  // namespace quorva::common::execution_context
