// Per-context records on a real isolate: identities, the tables per record type, and what a
// collected context or a destroyed isolate leaves behind.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <string>

#include "isolate/context_slots.h"
#include "isolate/isolate.h"
#include "isolate/tests/pool_util.h"
#include "isolate/v8_init.h"

namespace quorva::isolate {
namespace {
namespace context_slots_test {

// A record whose release shows through `token`'s weak pointers.
struct Note {
  std::string text;
  std::shared_ptr<int> token = std::make_shared<int>(0);
};
// A second record type: the table of one type never answers for another.
struct Other {
  int value;
};

class ContextSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initialize_v8();
    isolate_ = Isolate::create(rt_, std::nullopt, SharedIsolateHeapStats::make());
  }
  v8::Isolate* v8() { return isolate_->v8_isolate(); }

  std::shared_ptr<runtime::ProdRuntime> rt_ = testing::prod_runtime();
  std::unique_ptr<Isolate> isolate_;
};

TEST_F(ContextSlotsTest, IdentityIsPerContextAndStable) {
  v8::HandleScope scope(v8());
  v8::Local<v8::Context> a = v8::Context::New(v8());
  v8::Local<v8::Context> b = v8::Context::New(v8());
  EXPECT_TRUE(ContextId::of(a) == ContextId::of(a));
  EXPECT_FALSE(ContextId::of(a) == ContextId::of(b));
}

TEST_F(ContextSlotsTest, StoreReadReplaceRemove) {
  v8::HandleScope scope(v8());
  v8::Local<v8::Context> a = v8::Context::New(v8());
  v8::Local<v8::Context> b = v8::Context::New(v8());
  // No table of the type yet: nothing found, nothing made.
  EXPECT_EQ(get_context_slot<Note>(a), nullptr);
  EXPECT_FALSE(remove_context_slot<Note>(a).has_value());
  EXPECT_EQ(IsolateSlots::of(v8())->get<PerContext<Note>>(), nullptr);

  EXPECT_TRUE(set_context_slot(a, Note{"first"}));
  ASSERT_NE(get_context_slot<Note>(a), nullptr);
  EXPECT_EQ(get_context_slot<Note>(a)->text, "first");
  std::weak_ptr<int> first = get_context_slot<Note>(a)->token;
  // A second store replaces and drops the first.
  EXPECT_FALSE(set_context_slot(a, Note{"second"}));
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(get_context_slot<Note>(a)->text, "second");

  // Contexts and record types are independent.
  EXPECT_TRUE(set_context_slot(b, Note{"of b"}));
  EXPECT_EQ(get_context_slot<Other>(a), nullptr);
  std::optional<Note> taken = remove_context_slot<Note>(a);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->text, "second");
  EXPECT_EQ(get_context_slot<Note>(a), nullptr);
  EXPECT_EQ(get_context_slot<Note>(b)->text, "of b");
  EXPECT_TRUE(set_context_slot(a, Note{"again"}));
}

TEST_F(ContextSlotsTest, CollectedContextFreesItsTableAndRecordsGoWithTheIsolate) {
  std::weak_ptr<int> kept;
  {
    v8::HandleScope scope(v8());
    v8::Local<v8::Context> a = v8::Context::New(v8());
    ContextId::of(a);
    v8::Local<v8::Context> b = v8::Context::New(v8());
    set_context_slot(b, Note{"kept"});
    kept = get_context_slot<Note>(b)->token;
  }
  ContextSlotTables* tables = IsolateSlots::of(v8())->get<ContextSlotTables>();
  ASSERT_NE(tables, nullptr);
  EXPECT_EQ(tables->live_tables(), 2u);
  v8()->LowMemoryNotification();
  EXPECT_EQ(tables->live_tables(), 0u);
  // The record of the collected context stays until it is removed or the isolate goes.
  EXPECT_FALSE(kept.expired());
  isolate_.reset();
  EXPECT_TRUE(kept.expired());
}

}  // namespace context_slots_test
}  // namespace
}  // namespace quorva::isolate
