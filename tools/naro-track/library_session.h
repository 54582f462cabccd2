// The library session of a tracking run: opened and set up from the options,
// every refusal in the library's own words, closed when it goes.
#ifndef NARO_TRACK_LIBRARY_SESSION_H
#define NARO_TRACK_LIBRARY_SESSION_H

#include <cstdint>

#include "options.h"
#include "plan.h"

namespace track {

class LibrarySession {
public:
  // Opens a session for the plan's channels; throws ToolError on a refusal.
  LibrarySession(const Options &o, const Plan &plan);
  ~LibrarySession();
  LibrarySession(const LibrarySession &) = delete;
  LibrarySession &operator=(const LibrarySession &) = delete;
  int32_t handle() const { return h_; }

  // Sets up the records, the arming and the pulse-channel crossing; returns
  // the record length. Throws ToolError on a refusal.
  int32_t set_up(const Options &o, const Crossing &crossing);

private:
  int32_t h_ = 0;
};

} // namespace track

#endif
