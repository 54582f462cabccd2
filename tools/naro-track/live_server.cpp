#include "live_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "options.h"

namespace track {

extern const char *const kLivePage; // live_page.html, embedded at build time

namespace {

constexpr int kMaxViewers = 16;         // event streams at once; more get 503
constexpr size_t kBatch = 64;           // messages a viewer takes at once
constexpr size_t kMaxBody = 1024;       // bytes of a request body (no endpoint takes one)
constexpr auto kWait = std::chrono::milliseconds(250);
constexpr int kKeepAliveBeats = 60;     // empty waits (15 s) between comments that probe the socket

void plain(httplib::Response &res, int status, const std::string &text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// What the parser lets through but no well-made client sends: a body with
// a GET (none is read), a length that is not a number, a path that is not
// absolute or climbs with "..".
bool well_formed(const httplib::Request &req) {
  if (req.has_header("Transfer-Encoding")) return false;
  const auto lengths = req.headers.equal_range("Content-Length");
  for (auto it = lengths.first; it != lengths.second; ++it)
    if (it->second.empty() || it->second.find_first_not_of("0") != std::string::npos) return false;
  const std::string &p = req.path;
  if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) return false;
  for (size_t at = 0; (at = p.find("..", at)) != std::string::npos; at += 2) {
    const bool starts = at == 0 || p[at - 1] == '/', ends = at + 2 == p.size() || p[at + 2] == '/';
    if (starts && ends) return false;
  }
  return true;
}

} // namespace

bool is_loopback(const std::string &host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

struct LiveServer::Impl {
  Impl(LiveHub &h, std::vector<int> c) : hub(h), channels(std::move(c)) {}
  LiveHub &hub;
  const std::vector<int> channels; // the written channels, in the records' order
  httplib::Server svr;
  std::thread thread;
  std::atomic<int> viewers{0};
};

namespace {

// Limits of the connections: threads, timeouts, body size, one run per port.
void limit_connections(httplib::Server &svr) {
  // One thread per open connection, a few beyond the event streams for the
  // page itself and for requests that are refused.
  svr.new_task_queue = [] { return new httplib::ThreadPool(kMaxViewers + 8); };
  svr.set_read_timeout(5, 0);
  svr.set_write_timeout(2, 0); // a viewer whose socket does not drain is dropped
  svr.set_keep_alive_max_count(20);
  svr.set_keep_alive_timeout(1); // an idle connection holds the end of the run up to 1 s
  svr.set_payload_max_length(kMaxBody);
  // SO_REUSEADDR only: with the library's default SO_REUSEPORT a second run
  // could bind the same port and take half of this one's viewers.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void *>(&yes), sizeof yes);
  });
}

// Read-only: GET and nothing else, well formed; errors as one plain line.
void refuse_the_rest(httplib::Server &svr) {
  svr.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
    if (req.method != "GET") {
      res.set_header("Allow", "GET");
      plain(res, 405, "method not allowed: this page is read-only");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!well_formed(req)) {
      plain(res, 400, "malformed request");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_error_handler([](const httplib::Request &, httplib::Response &res) {
    if (res.body.empty()) plain(res, res.status, res.status == 404 ? "not found: the page is at /" : "refused");
  });
  svr.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
    plain(res, 500, "internal error");
  });
}

void serve_page(httplib::Server &svr) {
  svr.Get("/", [](const httplib::Request &, httplib::Response &res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                   "img-src data:");
    res.set_content(kLivePage, "text/html; charset=utf-8");
  });
}

} // namespace

namespace {

// The channel a viewer asks for: "/events?channel=N", N a written channel's
// number; none asked: the first written. -2: not a channel number; -3: a
// number that is not a written channel.
int asked_channel(const httplib::Request &req, const std::vector<int> &channels) {
  const size_t asked = req.get_param_value_count("channel");
  if (asked == 0) return 0;
  const std::string v = req.get_param_value("channel");
  if (asked > 1 || v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return -2;
  const auto it = std::find(channels.begin(), channels.end(), std::stoi(v));
  return it == channels.end() ? -3 : static_cast<int>(it - channels.begin());
}

struct Viewing {
  LiveHub::Cursor cursor;
  std::vector<Message> batch;
  long long skipped_told = 0;
  int quiet = 0;
};

// One round of a viewer's stream: the backlog as one event, or the next
// batch message by message; false when the socket does not take them.
bool send_batch(Viewing &v, httplib::DataSink &sink) {
  if (v.cursor.skipped != v.skipped_told) {
    v.skipped_told = v.cursor.skipped;
    const std::string e = "event: skipped\ndata: " + std::to_string(v.skipped_told) + "\n\n";
    if (!sink.write(e.data(), e.size())) return false;
  }
  if (v.batch.empty()) {
    if (++v.quiet < kKeepAliveBeats) return true;
    v.quiet = 0;
    return sink.write(": still here\n\n", 14);
  }
  v.quiet = 0;
  const size_t backlog_at = v.batch.size() - v.cursor.backlog;
  for (size_t i = 0; i < backlog_at; ++i)
    if (!sink.write(v.batch[i]->data(), v.batch[i]->size())) return false;
  if (v.cursor.backlog == 0) return true;
  const std::string e = catch_up_event(v.batch.data() + backlog_at, v.cursor.backlog);
  return sink.write(e.data(), e.size());
}

} // namespace

// The event stream of one viewer: the hub's messages for its channel in
// batches, a note of those skipped, a comment now and then that probes the
// socket.
void LiveServer::serve_events() {
  Impl *impl = impl_.get();
  impl->svr.Get("/events", [impl](const httplib::Request &req, httplib::Response &res) {
    const int slot = asked_channel(req, impl->channels);
    if (slot < 0) {
      std::string written;
      for (int c : impl->channels) written += (written.empty() ? "" : ", ") + std::to_string(c);
      plain(res, slot == -2 ? 400 : 404, (slot == -2 ? "malformed request: channel is one number, one of " :
                                                      "not found: the channels written are ") + written);
      return;
    }
    if (impl->viewers.fetch_add(1) >= kMaxViewers) {
      impl->viewers.fetch_sub(1);
      plain(res, 503, "too many viewers (" + std::to_string(kMaxViewers) + ")");
      return;
    }
    auto state = std::make_shared<Viewing>();
    state->cursor.channel = slot;
    impl->hub.attach(state->cursor);
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_chunked_content_provider(
        "text/event-stream",
        [impl, state](size_t, httplib::DataSink &sink) {
          if (!impl->hub.take(state->cursor, state->batch, kBatch, kWait)) {
            sink.done();
            return true;
          }
          return send_batch(*state, sink);
        },
        [impl, state](bool) {
          impl->hub.detach(state->cursor);
          impl->viewers.fetch_sub(1);
        });
  });
}

LiveServer::LiveServer(const std::string &host, int port, LiveHub &hub, const std::vector<int> &channels)
    : impl_(std::make_unique<Impl>(hub, channels)) {
  httplib::Server &svr = impl_->svr;
  Impl *impl = impl_.get();
  limit_connections(svr);
  refuse_the_rest(svr);
  serve_page(svr);
  serve_events();
  port_ = port == 0 ? svr.bind_to_any_port(host) : (svr.bind_to_port(host, port) ? port : -1);
  if (port_ <= 0)
    throw ToolError("--serve: cannot listen on " + host + ":" + std::to_string(port) +
                    " (the port is taken, or the host is not an address of this machine)");
  impl_->thread = std::thread([impl] { impl->svr.listen_after_bind(); });
  // The server's stop() does nothing before its loop runs, and the loop
  // would then run on for good: a run that ends at once (a short stream)
  // would never end. So it starts before the run does (within 5 s; a loop
  // that cannot start ends the thread by itself).
  for (int waited = 0; !impl_->svr.is_running() && waited < 5000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool v6 = host.find(':') != std::string::npos;
  std::fflush(stdout);
  if (!is_loopback(host))
    std::fprintf(stderr, "naro-track: warning: serving on %s, which other machines may reach; the page is read-only "
                         "but shows the run to anyone who opens it\n", host.c_str());
  std::fprintf(stderr, "naro-track: live page at http://%s%s%s:%d/\n", v6 ? "[" : "", host.c_str(), v6 ? "]" : "",
               port_);
  std::fflush(stderr);
}

LiveServer::~LiveServer() {
  impl_->hub.drain(std::chrono::seconds(2));
  impl_->hub.close();
  impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

} // namespace track
