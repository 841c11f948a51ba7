// The converted module texts kept per loaded source: a source keeps its one conversion while it
// lives, and a source that came after it (even at the same address) never gets its text.
#include "isolate/converted_sources.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorva::isolate {
namespace {
namespace converted_sources_test {

model::config::FullModuleSourcePtr loaded(const std::string& text, std::optional<std::string> map) {
  return std::make_shared<const model::config::FullModuleSource>(
      model::config::FullModuleSource{model::modules::ModuleSource(text), std::move(map)});
}

TEST(ConvertedSources, OneConversionPerLoadedSourceAndNoneForItsSuccessors) {
  model::config::FullModuleSourcePtr first = loaded("export const a = 1;", "{\"version\":3}");
  V8ModuleSourcePtr converted = converted_module_source(first);
  ASSERT_NE(converted, nullptr);
  EXPECT_EQ(converted_module_source(first), converted);
  EXPECT_EQ(converted->source().length(), std::string("export const a = 1;").size());
  ASSERT_TRUE(converted->source_map().has_value());
  EXPECT_EQ(*converted->source_map(), "{\"version\":3}");

  // Equal texts in another loaded source: converted apart, with the same result.
  model::config::FullModuleSourcePtr twin = loaded("export const a = 1;", "{\"version\":3}");
  EXPECT_NE(converted_module_source(twin), converted);

  // The source let go of and new ones made, until one lands where it was (its memory goes once its
  // entry is dropped, as later sources come in): each gets its own text, whatever its address.
  const void* old_address = first.get();
  first.reset();
  bool reused_address = false;
  std::vector<model::config::FullModuleSourcePtr> later;
  for (int i = 0; i < 64 && !reused_address; ++i) {
    const std::string text = "export const b = " + std::to_string(i) + "; // é";
    model::config::FullModuleSourcePtr next = loaded(text, std::nullopt);
    reused_address = next.get() == old_address;
    V8ModuleSourcePtr got = converted_module_source(next);
    EXPECT_NE(got, converted);
    EXPECT_FALSE(got->source_map().has_value());
    // "é" is one Latin-1 code unit: the length counts characters, not UTF-8 bytes.
    EXPECT_EQ(got->source().length(), text.size() - 1);
    later.push_back(std::move(next));
  }
}

}  // namespace converted_sources_test
}  // namespace
}  // namespace quorva::isolate
