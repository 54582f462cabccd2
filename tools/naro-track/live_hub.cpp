/*
 * Fans out a live run's events to several readers through a bounded ring of shared strings guarded
 * by one mutex. Producers publish messages tagged with a channel, or -1 for all channels. Each
 * reader keeps a Cursor that take advances, waiting on a condition variable until something new
 * arrives. Old messages are dropped past the message or byte cap, and first_ counts the dropped
 * ones so that cursor positions stay absolute. Besides the ring, the hub holds a setup message
 * sent first to each reader, the latest status and an end message; drain lets the producer wait
 * until readers have received the end.
 */
#include "live_hub.h"

namespace track {

LiveHub::LiveHub(size_t max_messages, size_t max_bytes) : max_messages_(max_messages), max_bytes_(max_bytes) {}

void LiveHub::set_setup(std::string event) {
  // The shared string is built before the lock is taken, keeping the locked section short; every
  // reader shares the same immutable copy.
  auto msg = std::make_shared<const std::string>(std::move(event));
  std::lock_guard<std::mutex> lock(m_);
  setup_ = std::move(msg);
}

void LiveHub::publish(std::string event, int channel) {
  auto msg = std::make_shared<const std::string>(std::move(event));
  {
    std::lock_guard<std::mutex> lock(m_);
    append(std::move(msg), channel);
  }
  // Readers are notified after the lock is released, so woken readers do not block on it.
  cv_.notify_all();
}

void LiveHub::publish_rows(std::vector<std::string> &rows) {
  std::vector<Message> made;
  for (std::string &r : rows) made.push_back(std::make_shared<const std::string>(std::move(r)));
  {
    std::lock_guard<std::mutex> lock(m_);
    // Row c is published for channel c, so each reader receives only its own channel's row.
    for (size_t c = 0; c < made.size(); ++c) append(std::move(made[c]), static_cast<int>(c));
  }
  cv_.notify_all();
}

// Under the lock: the message in the ring, the oldest let go past the caps.
void LiveHub::append(Message msg, int channel) {
  bytes_ += msg->size();
  ring_.push_back({std::move(msg), channel});
  // One message is always kept even if it alone exceeds the byte cap. For example, with a cap of 3
  // messages, pushing a fourth drops the oldest and first_ becomes 1.
  while (ring_.size() > max_messages_ || (bytes_ > max_bytes_ && ring_.size() > 1)) {
    bytes_ -= ring_.front().message->size();
    ring_.pop_front();
    ++first_;
  }
}

void LiveHub::set_status(std::string event) {
  auto msg = std::make_shared<const std::string>(std::move(event));
  {
    std::lock_guard<std::mutex> lock(m_);
    status_ = std::move(msg);
    ++status_version_;
  }
  cv_.notify_all();
}

void LiveHub::finish(std::string event) {
  auto msg = std::make_shared<const std::string>(std::move(event));
  {
    std::lock_guard<std::mutex> lock(m_);
    end_ = std::move(msg);
  }
  cv_.notify_all();
}

bool LiveHub::take(Cursor &c, std::vector<Message> &out, size_t batch, std::chrono::milliseconds wait) {
  out.clear();
  std::unique_lock<std::mutex> lock(m_);
  auto fresh = [&] {
    return closed_ || c.end_sent || (!c.setup_sent && setup_) || c.next < first_ + ring_.size() ||
           c.status_seen != status_version_ || (end_ && !c.end_sent);
  };
  // The wait is bounded by `wait`; on a timeout the take still runs and may return true with `out`
  // empty.
  if (!fresh()) cv_.wait_for(lock, wait, fresh);
  if (closed_ || c.end_sent) return false;
  if (!c.setup_sent && setup_) {
    out.push_back(setup_);
    c.setup_sent = true;
  }
  // A cursor that fell behind the ring's start loses the dropped messages, and skipped counts
  // them; e.g. next 5 with first_ 12 adds 7.
  if (c.next < first_) {
    c.skipped += static_cast<long long>(first_ - c.next);
    c.next = first_;
  }
  const uint64_t end = first_ + ring_.size();
  auto mine = [&c](const Entry &e) { return e.channel < 0 || e.channel == c.channel; };
  c.backlog = 0;
  // Messages before live_from were already in the ring when the reader attached. They go out
  // first, within the kBacklog caps for each take.
  if (c.next < c.live_from) {
    // The backlog in large batches, and nothing after it in the same take.
    size_t bytes = 0;
    while (c.next < c.live_from && c.next < end && c.backlog < kBacklogMessages && bytes < kBacklogBytes) {
      const Entry &e = ring_[c.next++ - first_];
      if (!mine(e)) continue;
      out.push_back(e.message);
      bytes += e.message->size();
      ++c.backlog;
    }
    return true;
  }
  // batch bounds the messages put out; messages for other channels are passed over without
  // counting toward it.
  while (out.size() < batch && c.next < end) {
    const Entry &e = ring_[c.next++ - first_];
    if (mine(e)) out.push_back(e.message);
  }
  const bool caught_up = c.next == end;
  // The status is sent only once the reader has caught up, and at most once per version, so a slow
  // reader gets only the latest status.
  if (caught_up && c.status_seen != status_version_ && status_) {
    out.push_back(status_);
    c.status_seen = status_version_;
  }
  // The end goes out only after the setup and every ring message, and it closes this cursor, so
  // later takes return false.
  if (caught_up && end_ && c.setup_sent) {
    out.push_back(end_);
    c.end_sent = true;
    // unfinished_ counts readers still owed the end. detach lowers it only when the end was not
    // sent, so each cursor is counted once.
    --unfinished_;
    drained_.notify_all();
  }
  return true;
}

void LiveHub::attach(Cursor &c) {
  std::lock_guard<std::mutex> lock(m_);
  c.next = first_;
  // A new reader replays what the ring holds as backlog, then follows on from live_from.
  c.live_from = first_ + ring_.size();
  ++unfinished_;
}

void LiveHub::detach(const Cursor &c) {
  std::lock_guard<std::mutex> lock(m_);
  if (!c.end_sent) --unfinished_;
  drained_.notify_all();
}

void LiveHub::drain(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_);
  // Returns once every attached reader has the end, when no end is set, or after `limit`.
  drained_.wait_for(lock, limit, [&] { return unfinished_ <= 0 || !end_; });
}

void LiveHub::close() {
  {
    std::lock_guard<std::mutex> lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t LiveHub::ring_bytes() const {
  std::lock_guard<std::mutex> lock(m_);
  return bytes_;
}

std::string catch_up_event(const Message *messages, size_t n) {
  std::string e = "event: catchup\ndata: [";
  for (size_t i = 0; i < n; ++i) {
    // "event: KIND\ndata: DATA\n\n", DATA on one line.
    const std::string &m = *messages[i];
    // Only messages shaped "event: KIND\ndata: DATA\n\n" are kept, with the data starting right at
    // the first newline; size - 2 drops the closing blank line. For example, "event: rpm\ndata:
    // 1200\n\n" becomes ["rpm",1200].
    const size_t kind = m.find("event: ") == 0 ? 7 : std::string::npos, nl = m.find('\n');
    const size_t data = m.find("\ndata: ");
    if (kind == std::string::npos || nl == std::string::npos || data != nl || m.size() < data + 9) continue;
    // A comma goes before every entry except the first.
    if (e.back() != '[') e += ',';
    e += "[\"";
    e.append(m, kind, nl - kind);
    e += "\",";
    e.append(m, data + 7, m.size() - 2 - (data + 7));
    e += ']';
  }
  e += "]\n\n";
  return e;
}

} // namespace track
