#include "async_lru/broadcast.h"

#include <gtest/gtest.h>

#include <string>

namespace quorva::async_lru {
namespace {
namespace broadcast_test {

using Result = std::optional<std::variant<std::string, RecvError>>;

std::string show(const Result& r) {
  if (!r) return "pending";
  if (auto* s = std::get_if<std::string>(&*r)) return "message " + *s;
  return std::get<RecvError>(*r) == RecvError::Closed ? "closed" : "lagged";
}

TEST(Broadcast, ClonesReceiveWhatTheirSourceHasNotConsumed) {
  auto [tx, rx] = make_broadcast<std::string>();
  EXPECT_EQ(show(rx.try_recv()), "pending");
  auto early = rx.clone();
  EXPECT_EQ(tx.send("result"), 2u);
  // Made after the send from a receiver that had not taken it: still gets it.
  auto late = rx.clone();
  EXPECT_EQ(show(late.try_recv()), "message result");
  EXPECT_EQ(show(early.try_recv()), "message result");
  EXPECT_EQ(show(rx.try_recv()), "message result");
  // A clone of a receiver that consumed the message starts after it.
  auto after = rx.clone();
  EXPECT_EQ(show(after.try_recv()), "pending");
  {
    auto gone = std::move(tx);
  }
  EXPECT_EQ(show(after.try_recv()), "closed");
  EXPECT_EQ(show(rx.try_recv()), "closed");
}

TEST(Broadcast, ClosedWithoutMessageAndLaggingReceivers) {
  {
    auto [tx, rx] = make_broadcast<std::string>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(show(rx.try_recv()), "closed");
  }
  auto [tx, rx] = make_broadcast<std::string>();
  tx.send("one");
  tx.send("two");
  EXPECT_EQ(show(rx.try_recv()), "lagged");
  EXPECT_EQ(show(rx.try_recv()), "message two");
}

TEST(Broadcast, SendingWithoutReceiversDropsTheMessage) {
  auto [tx, rx] = make_broadcast<std::string>();
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send("lost"), 0u);
}

}  // namespace broadcast_test
}  // namespace
}  // namespace quorva::async_lru
