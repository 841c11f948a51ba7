#include "base/slug/slug.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorva::base::slug {
namespace {
namespace slug_test {

TEST(Slug, Table) {
  struct Case {
    std::string input;
    std::string slug;
  };
  const std::vector<Case> cases = {
      {"messages", "messages"},
      {"Order Items", "order_items"},
      {"  padded  ", "padded"},
      {"_internal", "internal"},
      {"a__b--c", "a_b_c"},
      {"trailing!!", "trailing"},
      {"!!!", ""},
      {"", ""},
      {"\xc3\x89mile\xe2\x80\x94"
       "2024!",
       "emile_2024"},  // Émile—2024!
      {"Stra\xc3\x9f"
       "e",
       "strasse"},                                                     // Straße
      {"\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", "moskva"},  // Москва
      {"caf\xc3\xa9 \xe2\x98\x95", "cafe"},                            // café ☕
      {"I\xe2\x9d\xa4NY", "i_ny"},                                     // I❤NY
  };
  for (const Case& c : cases) EXPECT_EQ(slugify(c.input, '_'), c.slug) << c.input;
  EXPECT_EQ(slugify("Order Items", '-'), "order-items");
}

TEST(Slug, IllFormedBytesAndThreads) {
  // Ill-formed UTF-8 does not break the walk.
  EXPECT_EQ(slugify("ab\xff\xfe"
                    "cd",
                    '_'),
            "ab_cd");
  std::vector<std::thread> threads;
  std::vector<std::string> out(8);
  for (size_t i = 0; i < out.size(); ++i) {
    threads.emplace_back(
        [&out, i] { out[i] = slugify("\xc3\x89t\xc3\xa9 " + std::to_string(i), '_'); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], "ete_" + std::to_string(i));
}

}  // namespace slug_test
}  // namespace
}  // namespace quorva::base::slug
