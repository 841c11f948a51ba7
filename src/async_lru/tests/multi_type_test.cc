#include "async_lru/multi_type.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "runtime/testing.h"

namespace quorva::async_lru {
namespace {
namespace multi_type_test {

using runtime::Future;
using runtime::SpawnHandle;
using runtime::TestRuntime;

// Two key kinds with the same fields.
struct IndexKey : LruKey<IndexKey> {
  explicit IndexKey(std::string id) : id(std::move(id)) {}
  std::string id;
  friend bool operator==(const IndexKey& a, const IndexKey& b) { return a.id == b.id; }
  template <typename H>
  friend H AbslHashValue(H h, const IndexKey& k) { return H::combine(std::move(h), k.id); }
  std::string debug_string() const { return "IndexKey(" + id + ")"; }
};
struct SchemaKey : LruKey<SchemaKey> {
  explicit SchemaKey(std::string id) : id(std::move(id)) {}
  std::string id;
  friend bool operator==(const SchemaKey& a, const SchemaKey& b) { return a.id == b.id; }
  template <typename H>
  friend H AbslHashValue(H h, const SchemaKey& k) { return H::combine(std::move(h), k.id); }
  std::string debug_string() const { return "SchemaKey(" + id + ")"; }
};

struct IndexValue : BaseLruValue {
  IndexValue(std::string c, uint64_t s) : contents(std::move(c)), weight(s) {}
  std::string contents;
  uint64_t weight;
  uint64_t size() const override { return weight; }
};
struct SchemaValue : BaseLruValue {
  explicit SchemaValue(int v, uint64_t s = 1) : version(v), weight(s) {}
  int version;
  uint64_t weight;
  uint64_t size() const override { return weight; }
};

template <typename V>
Future<V> ready(V v) {
  co_return v;
}

struct Result {
  std::shared_ptr<const BaseLruValue> value;
  std::optional<std::string> error;
};

template <typename V, typename K>
Future<void> fetch(MultiTypeAsyncLru* cache, K key, V v, Result* out) {
  try {
    auto pending = cache->get(std::move(key), [v] { return ready(v); });
    out->value = co_await std::move(pending);
  } catch (const errors::Error& e) {
    out->error = e.display();
  }
}

class MultiTypeTest : public ::testing::Test {
 protected:
  ~MultiTypeTest() override {
    tasks_.clear();
    rt->run_until_idle();
  }
  template <typename V, typename K>
  Result& fetch_now(MultiTypeAsyncLru& cache, K key, V v) {
    Result& out = results_.emplace_back();
    tasks_.push_back(rt->spawn("test_get", fetch<V, K>(&cache, std::move(key), std::move(v), &out)));
    rt->run_until_idle();
    return out;
  }

  std::shared_ptr<TestRuntime> rt = TestRuntime::make();

 private:
  std::deque<Result> results_;
  std::vector<std::unique_ptr<SpawnHandle>> tasks_;
};

TEST_F(MultiTypeTest, KeysOfDifferentTypesWithEqualFieldsAreDistinct) {
  MultiTypeAsyncLru cache(rt, 100, 0, 10, "t_multi_distinct");
  auto& index = fetch_now(cache, IndexKey("x"), IndexValue("rows", 1));
  auto& schema = fetch_now(cache, SchemaKey("x"), SchemaValue(3));
  ASSERT_TRUE(index.value && schema.value);
  EXPECT_EQ(dynamic_cast<const IndexValue&>(*index.value).contents, "rows");
  EXPECT_EQ(dynamic_cast<const SchemaValue&>(*schema.value).version, 3);
  EXPECT_EQ(cache.inner().num_entries(), 2u);
  // Hits return the value of their own kind.
  auto& again = fetch_now(cache, SchemaKey("x"), SchemaValue(99));
  EXPECT_EQ(again.value, schema.value);
  // A computation that hands back a shared value is cached as that same reference.
  auto shared = std::make_shared<const SchemaValue>(5);
  auto& by_ref = fetch_now(cache, SchemaKey("y"), shared);
  EXPECT_EQ(by_ref.value.get(), shared.get());
}

TEST_F(MultiTypeTest, OneKeyTypeWithTwoValueTypesIsAnError) {
  MultiTypeAsyncLru cache(rt, 100, 0, 10, "t_multi_wrong_type");
  fetch_now(cache, IndexKey("x"), IndexValue("rows", 1));
  auto& wrong = fetch_now(cache, IndexKey("x"), SchemaValue(1));
  EXPECT_EQ(wrong.error, "MultiTypeAsyncLru error: cached value was wrong type");
  EXPECT_TRUE(cache.inner().contains(ErasedKey(std::make_unique<IndexKey>("x"))));
}

TEST_F(MultiTypeTest, KindsShareOneSizeBudget) {
  MultiTypeAsyncLru cache(rt, 10, 0, 10, "t_multi_budget");
  fetch_now(cache, SchemaKey("a"), SchemaValue(1, 3));
  fetch_now(cache, SchemaKey("b"), SchemaValue(2, 3));
  fetch_now(cache, IndexKey("big"), IndexValue("many rows", 6));
  EXPECT_FALSE(cache.inner().contains(ErasedKey(std::make_unique<SchemaKey>("a"))));
  EXPECT_TRUE(cache.inner().contains(ErasedKey(std::make_unique<SchemaKey>("b"))));
  EXPECT_EQ(cache.inner().current_size(), 9u);
}

}  // namespace multi_type_test
}  // namespace
}  // namespace quorva::async_lru
