/*
 * Exercises the channel from make_channel. Values arrive in send order, and try_recv returns at
 * once when nothing is queued. The receiver reports closed only after every live sender is gone
 * and the queue is drained, and send fails once the receiver is destroyed. A blocking recv wakes
 * for values sent from other threads and for the close.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

TEST(Channel, DeliversInOrderAndTryRecvNeverWaits) {
  auto [tx, rx] = make_channel<std::string>();
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_FALSE(rx.closed());
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx.send("b"));
  EXPECT_EQ(rx.try_recv(), "a");
  EXPECT_EQ(rx.recv(), "b");
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, ClosesWhenTheLastSenderCopyIsGoneAfterDraining) {
  auto [tx, rx] = make_channel<int>();
  {
    Sender<int> copy = tx;
    Sender<int> moved = std::move(tx);  // a moved-from sender no longer counts
    copy.send(1);
    moved.send(2);
    EXPECT_FALSE(rx.closed());
  }
  EXPECT_FALSE(rx.closed());  // still holds queued values
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.recv(), std::nullopt);  // does not block once closed
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, BlockingRecvWakesForSendersOnOtherThreadsAndForClose) {
  auto [tx, rx] = make_channel<int>();
  constexpr int kThreads = 4, kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, s = tx] {
      for (int i = 0; i < kEach; ++i) s.send(t * kEach + i);
    });
  { auto drop = std::move(tx); }
  std::vector<int> last(kThreads, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    // Values are t·kEach + i, so dividing recovers the sender: 23456 / 10000 gives thread 2.
    int t = *v / kEach;
    EXPECT_GT(*v, last[t]);  // each sender's values stay in order
    last[t] = *v;
    ++count;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
}  // namespace corvane
