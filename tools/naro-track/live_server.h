// --serve: the live page and its event stream over HTTP (libcpp-httplib), on
// threads of its own. Read-only: GET / (the page) and GET /events (the
// stream; ?channel=N chooses the written channel whose rows it carries) and
// nothing else; requests are bounded in size, time and number.
#ifndef NARO_TRACK_LIVE_SERVER_H
#define NARO_TRACK_LIVE_SERVER_H

#include <memory>
#include <string>
#include <vector>

#include "live_view.h"

namespace track {

class LiveServer {
public:
  // Binds host:port (port 0: a free one) and starts serving; tells the URL
  // on stderr, with a warning when the host is not a loopback address.
  // Throws ToolError when the address cannot be bound. `channels`: the
  // written channels, whose rows the hub keeps under their place in it.
  LiveServer(const std::string &host, int port, LiveHub &hub, const std::vector<int> &channels);
  // Lets the viewers take the end (up to two seconds), then stops.
  ~LiveServer();
  int port() const { return port_; }

private:
  void serve_events();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback(const std::string &host);

} // namespace track

#endif
