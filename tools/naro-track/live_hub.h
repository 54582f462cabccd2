// The live page's messages between the run's thread and its viewers.
//
// The run thread formats each message once (a Server-Sent Event) and appends
// it to the hub's ring; each viewer reads the ring at its own pace from its
// own thread. A viewer that falls behind the ring's oldest message skips to
// it (the rows in between are lost to it, told as a count); the status is
// coalesced to the latest. Rows are kept per channel: a viewer gets those of
// the channel it chose and every message meant for all. What was published
// before a viewer came is handed to it first, in a few large batches that
// the server sends as one "catchup" event each, so that its first live rows
// do not queue behind the backlog row by row. The hub's memory is bounded by
// its message and byte caps, a viewer's by one batch.
#ifndef NARO_TRACK_LIVE_HUB_H
#define NARO_TRACK_LIVE_HUB_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace track {

using Message = std::shared_ptr<const std::string>;

class LiveHub {
public:
  LiveHub(size_t max_messages, size_t max_bytes);

  // The run thread's side: none of them waits for a viewer.
  void set_setup(std::string event); // first to every viewer
  // Rows, faults, alarms: kept in the ring; `channel` >= 0 for the viewers
  // of that channel only (a row), -1 for all.
  void publish(std::string event, int channel = -1);
  // A record's rows, rows[c] for the viewers of channel c, the viewers woken once.
  void publish_rows(std::vector<std::string> &rows);
  void set_status(std::string event); // the latest only
  void finish(std::string event);    // the last message; viewers then end

  // A viewer's place in the stream.
  struct Cursor {
    int channel = -1;           // the rows it gets: those published for this channel
    uint64_t next = 0;          // sequence number of the next message
    uint64_t live_from = 0;     // messages before this one were published before it came
    uint64_t status_seen = 0;
    bool setup_sent = false, end_sent = false;
    long long skipped = 0;      // messages lost to it by falling behind
    size_t backlog = 0;         // of the last take: messages after the setup published before it came
  };
  // Messages of the backlog one take hands out at most: their count and bytes.
  static constexpr size_t kBacklogMessages = 8192, kBacklogBytes = 1 << 20;
  // Up to `batch` messages for `c` into out (the setup first when it has not
  // had it), waiting up to `wait` when there is none; while `c` is behind
  // the place it came at, up to kBacklogMessages of them within
  // kBacklogBytes instead, counted in c.backlog, and nothing else. Returns
  // false once the end has been handed out (or the hub is closed) and
  // nothing is left.
  bool take(Cursor &c, std::vector<Message> &out, size_t batch, std::chrono::milliseconds wait);
  // A viewer comes: what is in the ring now is its backlog.
  void attach(Cursor &c);
  void detach(const Cursor &c);
  // Waits until every attached viewer has taken the end, up to `limit`.
  void drain(std::chrono::milliseconds limit);
  // Wakes every waiting viewer for good (the server stops).
  void close();

  size_t ring_bytes() const;

private:
  void append(Message msg, int channel);

  mutable std::mutex m_;
  std::condition_variable cv_, drained_;
  const size_t max_messages_, max_bytes_;
  struct Entry {
    Message message;
    int channel;
  };
  std::deque<Entry> ring_;
  uint64_t first_ = 0; // sequence number of ring_.front()
  size_t bytes_ = 0;
  Message setup_, status_, end_;
  uint64_t status_version_ = 0;
  int unfinished_ = 0; // attached viewers that have not taken the end
  bool closed_ = false;
};

// The messages of a backlog as one event: "event: catchup" with the data
// [[EVENT, DATA], ...] of each message, in order.
std::string catch_up_event(const Message *messages, size_t n);

} // namespace track

#endif
