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
  LiveHub::Cursor cur;
  hub.attach(cur); // before the rows: none of them is backlog
  for (int i = 0; i < 5; ++i) hub.publish(std::to_string(i));
  for (int i = 0; i < 3; ++i) hub.set_status("status " + std::to_string(i));
  hub.finish("E");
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
  LiveHub::Cursor gone;
  hub.attach(gone);
  hub.finish("E");
  hub.detach(gone);
  const auto t1 = std::chrono::steady_clock::now();
  hub.drain(5000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 4000ms);
  hub.close();
  EXPECT_FALSE(hub.take(cur, got, 64, 5000ms));
}

// A viewer that comes late gets what was published before it came in large
// batches (one "catchup" event each) before anything after, those of its
// channel and those meant for all; then the live messages one by one.
TEST(LiveHub, ALateViewerGetsItsChannelsBacklogInBatchesThenLiveMessages) {
  LiveHub hub(1 << 20, 1 << 30);
  hub.set_setup("S");
  const std::string row(1000, 'r');
  const int rows = 2600; // a row per channel each: 2 x 2.6 MB of backlog
  for (int i = 0; i < rows; ++i) {
    std::vector<std::string> both{"event: row\ndata: {\"i\":" + std::to_string(i) + ",\"c\":0,\"x\":\"" + row + "\"}\n\n",
                                  "event: row\ndata: {\"i\":" + std::to_string(i) + ",\"c\":1}\n\n"};
    hub.publish_rows(both);
    if (i % 1000 == 0) hub.publish("event: alarm\ndata: {\"record\":" + std::to_string(i) + "}\n\n");
  }
  hub.set_status("event: status\ndata: {}\n\n");
  LiveHub::Cursor cur;
  cur.channel = 0;
  hub.attach(cur);
  hub.publish("event: row\ndata: {\"i\":" + std::to_string(rows) + ",\"c\":0}\n\n", 0);
  std::vector<Message> got;
  std::vector<std::string> events;
  size_t takes = 0, backlog = 0;
  for (;;) {
    ASSERT_TRUE(hub.take(cur, got, 64, 0ms));
    if (cur.backlog == 0) break;
    ++takes;
    backlog += cur.backlog;
    EXPECT_EQ(got.size() - cur.backlog, takes == 1 ? 1u : 0u); // the setup before the first
    size_t bytes = 0;
    for (size_t i = got.size() - cur.backlog; i < got.size(); ++i) bytes += got[i]->size();
    EXPECT_LE(bytes, LiveHub::kBacklogBytes + row.size() + 100);
    events.push_back(track::catch_up_event(got.data() + (got.size() - cur.backlog), cur.backlog));
  }
  EXPECT_EQ(backlog, static_cast<size_t>(rows + 3)); // channel 0's rows and the three alarms
  EXPECT_GE(takes, 3u);
  EXPECT_LE(takes, 4u);
  // The first catch-up event: the first rows in order, as [event, data] pairs.
  const std::string head = "event: catchup\ndata: [[\"row\",{\"i\":0,\"c\":0,";
  EXPECT_EQ(events.front().compare(0, head.size(), head), 0) << events.front().substr(0, 80);
  EXPECT_NE(events.front().find("],[\"alarm\",{\"record\":0}],[\"row\",{\"i\":1,"), std::string::npos);
  EXPECT_EQ(events.front().substr(events.front().size() - 5), "}]]\n\n");
  for (const std::string &e : events) EXPECT_EQ(e.find("\"c\":1"), std::string::npos);
  // Then the live row and the status, as themselves.
  EXPECT_EQ(texts(got), (std::vector<std::string>{"event: row\ndata: {\"i\":2600,\"c\":0}\n\n",
                                                  "event: status\ndata: {}\n\n"}));
}
