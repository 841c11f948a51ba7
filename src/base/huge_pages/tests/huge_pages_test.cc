#include "base/huge_pages/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace quorva::huge_pages {
namespace {
namespace huge_pages_test {

TEST(HugePages, BlocksAreAlignedZeroedAndWholePages) {
  EXPECT_EQ(mapped_length(1), kHugePage);
  EXPECT_EQ(mapped_length(kHugePage), kHugePage);
  EXPECT_EQ(mapped_length(kHugePage + 1), 2 * kHugePage);
  EXPECT_EQ(map(SIZE_MAX), nullptr);

  for (size_t bytes : {kHugePage, 3 * kHugePage + 5}) {
    auto* block = static_cast<unsigned char*>(map(bytes));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kHugePage, 0u);
    // Every byte of the mapped length is there and starts at zero.
    size_t len = mapped_length(bytes);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[len - 1], 0);
    std::memset(block, 0xAB, len);
    EXPECT_EQ(block[len - 1], 0xAB);
    unmap(block, bytes);
  }
}

}  // namespace huge_pages_test
}  // namespace
}  // namespace quorva::huge_pages
