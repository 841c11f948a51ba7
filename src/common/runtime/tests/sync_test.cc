#include <gtest/gtest.h>

#include <thread>

#include "common/runtime/sync.h"
#include "runtime/testing.h"

namespace quorva::runtime {
namespace {

using std::chrono::milliseconds;

TEST(UnboundedChannel, ConsumerSeesEverySentItemThenTheEnd) {
  auto rt = TestRuntime::make();
  auto [tx, rx] = unbounded_spsc<int>();
  auto producer = rt->spawn("test_spsc", [](Runtime& rt, UnboundedSender<int> tx) -> Future<void> {
    for (int i = 0; i < 3; ++i) {
      co_await rt.wait(milliseconds(1));
      tx.send(i);
    }
    tx.close();
    tx.close();  // harmless
    EXPECT_TRUE(tx.send(9).has_value());
  }(*rt, std::move(tx)));
  auto got = rt->block_on([](UnboundedReceiver<int> rx) -> Future<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(OneShot, DroppedSenderGivesNoneAndDroppedReceiverRefuses) {
  auto rt = TestRuntime::make();
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(tx); }
  EXPECT_EQ(rt->block_on(rx.recv()), std::nullopt);

  auto [tx2, rx2] = oneshot<int>();
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx2.send(5), 5);
}

// An event set from another thread resumes the waiter on its own executor.
TEST(AsyncEvent, SetFromAnotherThreadWakesTheWaiter) {
  auto rt = TestRuntime::make();
  auto ev = AsyncEvent::make();
  std::thread setter([ev] {
    std::this_thread::sleep_for(milliseconds(20));
    ev->set();
  });
  rt->block_on(ev->wait());
  setter.join();
  EXPECT_TRUE(ev->is_set());
}

TEST(SplitRwLock, WriterChangesWhatReadersSee) {
  auto [reader, writer] = new_split_rw_lock<std::string>("a");
  EXPECT_EQ(*reader.lock(), "a");
  *writer.write() = "b";
  EXPECT_EQ(*reader.lock(), "b");
  EXPECT_EQ(*writer.read(), "b");
  // Shared access is shared: two readers at once.
  auto r1 = reader.lock();
  auto r2 = writer.reader().lock();
  EXPECT_EQ(*r1, *r2);
}

}  // namespace
}  // namespace quorva::runtime
