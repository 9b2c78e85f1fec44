/*
 * Tests a buffer that passes items from a producer thread to a consumer thread, with an optional
 * capacity, timed puts and gets, closing and draining. A put takes the item by reference and moves
 * it out only on success, so the caller can offer a refused item again. Several tests run one side
 * through std::async and use a long timeout, so a lost wake-up shows as a failure and not as a
 * hang.
 */
#include "vantor_protocol/utils/buffered_stream_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantor_protocol::utils::buffered_stream {
namespace {

using namespace std::chrono_literals;
using Buffer = ReadAheadBuffer<std::unique_ptr<int>>;

// Long enough that a test only reaches it when something is broken.
constexpr auto kLong = 10s;

// A unique_ptr cannot be copied and is null after a move, so the tests can see who owns an item.
std::unique_ptr<int> box(int v) { return std::make_unique<int>(v); }

TEST(ReadAheadBuffer, DeliversInOrderAndBoundsCapacity) {
  Buffer buffer(2);
  auto a = box(1), b = box(2), c = box(3);
  EXPECT_EQ(buffer.put_for(a, 0s), PutResult::kPut);
  EXPECT_EQ(a, nullptr);  // moved into the buffer
  EXPECT_EQ(buffer.put_for(b, 0s), PutResult::kPut);
  EXPECT_TRUE(buffer.full());
  EXPECT_EQ(buffer.put_for(c, 20ms), PutResult::kFull);
  ASSERT_NE(c, nullptr);  // a refused item stays with the caller
  EXPECT_EQ(*c, 3);

  auto first = buffer.get_for(0s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, 1);
  // The item refused above goes in once a slot is free, and leaves last, after 2.
  EXPECT_EQ(buffer.put_for(c, 0s), PutResult::kPut);
  EXPECT_EQ(**buffer.get_for(0s), 2);
  EXPECT_EQ(**buffer.get_for(0s), 3);
  EXPECT_FALSE(buffer.get_for(20ms).has_value());
  EXPECT_EQ(buffer.size(), 0u);
}

class Unbounded : public ::testing::TestWithParam<long long> {};

// Zero and negative capacities mean no limit. The zero timeout makes the test fail at once if a
// put ever has to wait for room.
TEST_P(Unbounded, CapacityZeroOrLessNeverFills) {
  Buffer buffer(GetParam());
  for (int i = 0; i < 1000; ++i) {
    auto item = box(i);
    ASSERT_EQ(buffer.put_for(item, 0s), PutResult::kPut);
  }
  EXPECT_FALSE(buffer.full());
  EXPECT_EQ(buffer.size(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(Capacities, Unbounded, ::testing::Values(0LL, -1LL, -100LL));

TEST(ReadAheadBuffer, CloseReleasesABlockedProducerAndKeepsBufferedItems) {
  Buffer buffer(1);
  auto first = box(1);
  ASSERT_EQ(buffer.put_for(first, 0s), PutResult::kPut);

  // Set just before the put, so close may run before or after the producer starts to wait. Both
  // orders must end in kClosed, because the single slot stays occupied until the producer has
  // finished.
  std::promise<void> waiting;
  auto producer = std::async(std::launch::async, [&] {
    auto item = box(2);
    waiting.set_value();
    PutResult r = buffer.put_for(item, kLong);
    return std::make_pair(r, item != nullptr);
  });
  waiting.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  buffer.close();
  ASSERT_EQ(producer.wait_for(kLong), std::future_status::ready);
  auto [result, kept] = producer.get();
  EXPECT_EQ(result, PutResult::kClosed);
  EXPECT_TRUE(kept);
  // Returning before the timeout shows that close itself woke the producer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLong);

  // Puts after the close are refused even with room; what was buffered
  // before it still reaches the consumer.
  EXPECT_EQ(**buffer.get_for(0s), 1);
  auto late = box(3);
  EXPECT_EQ(buffer.put_for(late, 0s), PutResult::kClosed);
  EXPECT_TRUE(buffer.closed());
  EXPECT_FALSE(buffer.get_for(0s).has_value());
}

TEST(ReadAheadBuffer, ConsumerWakesProducerWaitingForRoom) {
  // With one slot, nearly every item needs a handover between the threads. The buffer is declared
  // before the future, so it is destroyed after it; the future's destructor waits for the
  // producer, which uses the buffer by reference.
  Buffer buffer(1);
  constexpr int kCount = 2000;
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kCount; ++i) {
      auto item = box(i);
      // Returning the index ends the loop at the first failed put and shows in the final
      // comparison how far the producer came.
      if (buffer.put_for(item, kLong) != PutResult::kPut) return i;
    }
    return kCount;
  });
  std::vector<int> got;
  while (static_cast<int>(got.size()) < kCount) {
    auto item = buffer.get_for(kLong);
    ASSERT_TRUE(item.has_value()) << "after " << got.size() << " items";
    got.push_back(**item);
  }
  ASSERT_EQ(producer.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(producer.get(), kCount);
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

// The consumer may start waiting before or after the put, and must receive the item either way.
TEST(ReadAheadBuffer, ProducerWakesWaitingConsumer) {
  ReadAheadBuffer<std::string> buffer(2);
  auto consumer = std::async(std::launch::async, [&] { return buffer.get_for(kLong); });
  std::string item = "late";
  ASSERT_EQ(buffer.put_for(item, 0s), PutResult::kPut);
  ASSERT_EQ(consumer.wait_for(kLong), std::future_status::ready);
  auto got = consumer.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "late");
}

TEST(ReadAheadBuffer, DrainEmptiesAndMakesRoom) {
  Buffer buffer(2);
  for (int i = 0; i < 2; ++i) {
    auto item = box(i);
    ASSERT_EQ(buffer.put_for(item, 0s), PutResult::kPut);
  }
  // Takes everything at once, oldest first, and leaves the buffer open: the put that follows
  // succeeds without waiting.
  auto all = buffer.drain();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(*all[0], 0);
  EXPECT_EQ(*all[1], 1);
  EXPECT_EQ(buffer.size(), 0u);
  auto next = box(7);
  EXPECT_EQ(buffer.put_for(next, 0s), PutResult::kPut);
}

}  // namespace
}  // namespace vantor_protocol::utils::buffered_stream
