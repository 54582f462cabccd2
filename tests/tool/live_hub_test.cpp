// The live page's hub: a viewer that falls behind skips to the oldest kept
// message and is told how many it lost, the status reaches it coalesced to
// the latest, the end comes once it has caught up, and the run's side never
// waits for a viewer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "live_hub.h"

using track::LiveHub;
using track::Message;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> texts(const std::vector<Message> &ms) {
  std::vector<std::string> out;
  for (const Message &m : ms) out.push_back(*m);
  return out;
}

} // namespace

TEST(LiveHub, BehindViewerSkipsToTheOldestKeptAndIsToldHowMany) {
  struct Case {
    size_t max_messages, max_bytes;
    int published;
    std::vector<std::string> kept;
    long long skipped;
  };
  const Case cases[] = {
      {4, 1 << 20, 10, {"6", "7", "8", "9"}, 6}, // the message cap
      {100, 3, 10, {"7", "8", "9"}, 7},          // the byte cap (one byte a message)
      {100, 1 << 20, 3, {"0", "1", "2"}, 0},     // nothing lost
  };
  for (const Case &c : cases) {
    LiveHub hub(c.max_messages, c.max_bytes);
    hub.set_setup("S");
    for (int i = 0; i < c.published; ++i) hub.publish(std::to_string(i));
    LiveHub::Cursor cur;
    std::vector<Message> got;
    ASSERT_TRUE(hub.take(cur, got, 64, 0ms));
    std::vector<std::string> want{"S"};
    want.insert(want.end(), c.kept.begin(), c.kept.end());
    EXPECT_EQ(texts(got), want) << c.max_messages << " " << c.max_bytes;
    EXPECT_EQ(cur.skipped, c.skipped);
    EXPECT_LE(hub.ring_bytes(), c.max_bytes);
  }
}

TEST(LiveHub, BatchesStatusAndEnd) {
  LiveHub hub(100, 1 << 20);
  hub.set_setup("S");
  hub.attach();
  for (int i = 0; i < 5; ++i) hub.publish(std::to_string(i));
  for (int i = 0; i < 3; ++i) hub.set_status("status " + std::to_string(i));
  hub.finish("E");
  LiveHub::Cursor cur;
  std::vector<Message> got;
  // A batch of three: the setup and two rows, no status or end before the
  // viewer has caught up.
  ASSERT_TRUE(hub.take(cur, got, 3, 0ms));
  EXPECT_EQ(texts(got), (std::vector<std::string>{"S", "0", "1"}));
  ASSERT_TRUE(hub.take(cur, got, 3, 0ms));
  EXPECT_EQ(texts(got), (std::vector<std::string>{"2", "3", "4", "status 2", "E"}));
  // After the end: nothing more, at once.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(hub.take(cur, got, 3, 2000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  // Every attached viewer has taken the end: drain returns at once.
  const auto t1 = std::chrono::steady_clock::now();
  hub.drain(2000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 1000ms);
}

TEST(LiveHub, AWaitingViewerWakesOnPublishAndTheRunNeverWaits) {
  LiveHub hub(8, 1 << 20);
  LiveHub::Cursor cur;
  std::vector<Message> got;
  ASSERT_TRUE(hub.take(cur, got, 64, 0ms)); // nothing yet: an empty batch
  EXPECT_TRUE(got.empty());
  std::thread run([&] {
    std::this_thread::sleep_for(50ms);
    // A viewer that never reads: publishing far past the cap does not block.
    for (int i = 0; i < 10000; ++i) hub.publish("row");
  });
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(hub.take(cur, got, 64, 5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4000ms);
  EXPECT_FALSE(got.empty());
  run.join();
  // A viewer gone without the end does not hold the drain; a closed hub ends
  // every viewer.
  hub.attach();
  hub.finish("E");
  hub.detach(LiveHub::Cursor{});
  const auto t1 = std::chrono::steady_clock::now();
  hub.drain(5000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 4000ms);
  hub.close();
  EXPECT_FALSE(hub.take(cur, got, 64, 5000ms));
}
