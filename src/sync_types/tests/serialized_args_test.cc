#include "sync_types/serialized_args.h"

#include <gtest/gtest.h>

#include "base/error/error.h"
#include "errors/error_metadata.h"

namespace quorva::sync_types {
namespace {
namespace serialized_args_test {

std::string nested_arrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

TEST(SerializedArgs, IntoArgs) {
  EXPECT_TRUE(SerializedArgs::from_slice("[]").into_args().empty());
  auto args = SerializedArgs::from_slice(R"([1, {"a": "b"}])").into_args();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(json::to_string(args[0]), "1");
  EXPECT_EQ(json::to_string(args[1]), R"({"a":"b"})");
  EXPECT_EQ(SerializedArgs::from_slice(" [true] \n").into_args().size(), 1u);
  EXPECT_EQ(SerializedArgs::from_slice(nested_arrays(127)).into_args().size(), 1u);
}

TEST(SerializedArgs, IntoArgsRefusesAllButOneArray) {
  for (std::string text : {std::string("null"), std::string(R"({"a":1})"), std::string("\"s\""),
                           std::string("5"), nested_arrays(128)}) {
    try {
      SerializedArgs::from_slice(text).into_args();
      FAIL() << text;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), "Invalid arguments provided") << text;
      auto* md = e.find<errors::ErrorMetadata>();
      ASSERT_NE(md, nullptr);
      EXPECT_EQ(md->short_msg.str(), "InvalidArguments");
      EXPECT_EQ(md->code.kind(), errors::ErrorCode::Kind::BadRequest);
      EXPECT_GT(e.layer_count(), 1u);  // the reader's error below
    }
  }
  // Made from a JSON tree: compact text, keys in their order; an object is refused when read.
  auto tree = SerializedArgs::from_json(json::parse(R"({"b":1,"a":[2]})"));
  EXPECT_EQ(tree.get(), R"({"b":1,"a":[2]})");
  EXPECT_THROW(tree.into_args(), errors::Error);
}

TEST(SerializedArgs, FromSlice) {
  auto args = SerializedArgs::from_slice("  [1, 2]  ");
  EXPECT_EQ(args.get(), "[1, 2]");
  EXPECT_EQ(args.debug_string(), "SerializedArgs(\"[1, 2]\")");
  EXPECT_EQ(SerializedArgs::from_slice("null").get(), "null");
  for (std::string bad : {std::string("[1] [2]"), std::string("[1"), std::string(""),
                          std::string("[\"\xff\"]"), std::string("[1] x")}) {
    try {
      SerializedArgs::from_slice(bad);
      FAIL() << bad;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.find<errors::ErrorMetadata>(), nullptr) << bad;
    }
  }
}

}  // namespace serialized_args_test
}  // namespace
}  // namespace quorva::sync_types
