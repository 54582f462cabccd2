// naro-track: order-tracks a recording with the naroresample library.
#include <naro_resample.h>

#include <cstdio>
#include <exception>
#include <new>

#include "io.h"
#include "live.h"
#include "option_table.h"
#include "options.h"
#include "tracker.h"

// Information requests are answered first, each returning 0 before anything is read: help, then
// the options JSON, then the version; only after them is the interrupt handler installed and a run
// chosen (demo, then live, then tracking).
int main(int argc, char **argv) {
  using namespace track;
  try {
    Options o = parse_options(argc, argv);
    if (o.help) {
      std::fputs(usage_text(), stdout);
      return 0;
    }
    if (o.options_json) {
      std::fputs(options_json().c_str(), stdout);
      return 0;
    }
    if (o.version) {
      int32_t major = 0, minor = 0, revision = 0;
      NAROResample_revision_query(&major, &minor, &revision);
      std::printf("naro-track with naroresample %d.%d.%d\n", major, minor, revision);
      return 0;
    }
    install_interrupt_handler();
    if (o.demo) {
      // argc of 1 means the command line had no arguments at all, so the note is printed only when
      // the demo was reached without any being given.
      if (argc == 1) std::printf("no recording given: running the built-in demo (naro-track --help for usage)\n");
      return run_demo(o);
    }
    if (o.live_given()) return run_live(o);
    return run_tracking(o);
  } catch (const ToolError &e) {
    // stdout is flushed first so that its buffered output appears before the error line on stderr.
    std::fflush(stdout);
    std::fprintf(stderr, "naro-track: %s\n", e.what());
    return e.exit_status;
  } catch (const std::bad_alloc &) {
    std::fflush(stdout);
    std::fprintf(stderr, "naro-track: out of memory\n");
    // Running out of memory exits with kExitRefused, not with the 1 of other exceptions.
    return kExitRefused;
  } catch (const std::exception &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "naro-track: %s\n", e.what());
    return 1;
  }
}
