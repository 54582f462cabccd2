// Every trace line the library prints, by the event it marks, and every debug
// dump file it writes, by the dump. The lines and the files are part of what
// callers see (their logs, and the tests, compare them), so each text and
// each file name is written here once: code names the event or the dump,
// never the text, and renaming a routine cannot change a line or a file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "naro_resample.h"

namespace naro {

enum class trace_event : std::uint8_t {
    // Exported calls (NARO_DEBUG_TRACE_CALLS).
    call_init,
    call_close,
    call_reset,
    call_get_error,
    call_order_setup,
    call_arm_setup,
    call_analog_trigger_setup,
    call_process,
    call_abort,
    // Internal steps (NARO_DEBUG_TRACE_INTERNAL).
    reset_session_info,
    clean_error_queue,
    clean_trigger_queue,
    allocate_data_fifo,
    deallocate_data_fifo,
    update_data_fifo,
    reset_data_fifo,
    send_data_to_adc_fifo,
    allocate_tach_fifo,
    deallocate_tach_fifo,
    reset_tach_fifo,
    send_tach_to_fifo,
    update_resampling_buffer,
    run_resample_state,
    abort_resample_state,
    resample_state_wf_start,
    resample_state_wf_arm,
    resample_state_wf_trigger,
    resample_state_process,
    from_idle_to_start,
    from_start_to_arm,
    from_arm_to_trigger,
    from_trigger_to_process,
    from_process_to_trigger,
    from_process_to_arm,
    from_any_to_idle,
    process_trigger,
    count_  // the number of events
};

// The line of each event, in the order of the enumeration.
inline constexpr const char *kTraceLines[] = {
    "NAROResample_init",
    "NAROResample_close",
    "NAROResample_reset",
    "NAROResample_get_error",
    "NAROResample_order_setup",
    "NAROResample_arm_setup",
    "NAROResample_analog_trigger_setup",
    "NAROResample_process",
    "NAROResample_abort",
    "reset_session_info",
    "clean_error_queue",
    "clean_trigger_queue",
    "allocate_data_fifo",
    "deallocate_data_fifo",
    "update_data_fifo",
    "reset_data_fifo",
    "send_data_to_adc_fifo",
    "allocate_tach_fifo",
    "deallocate_tach_fifo",
    "reset_tach_fifo",
    "send_tach_to_fifo",
    "update_resampling_buffer",
    "run_resample_state",
    "abort_resample_state",
    "resample_state_wf_start",
    "resample_state_wf_arm",
    "resample_state_wf_trigger",
    "resample_state_process",
    "from_idle_to_start",
    "from_start_to_arm",
    "from_arm_to_trigger",
    "from_trigger_to_process",
    "from_process_to_trigger",
    "from_process_to_arm",
    "from_any_to_idle",
    "process_trigger",
};
static_assert(sizeof kTraceLines / sizeof kTraceLines[0] == static_cast<std::size_t>(trace_event::count_),
              "one trace line for every event");

constexpr const char *trace_line(trace_event e) noexcept { return kTraceLines[static_cast<std::size_t>(e)]; }

// Prints the event's line on stderr when debug_flags holds `bit`.
inline void trace_event_line(std::uint32_t debug_flags, std::uint32_t bit, trace_event e) noexcept {
    if (debug_flags & bit) std::fprintf(stderr, "%s\n", trace_line(e));
}

// The debug dump files, in the current directory, by the dump that writes
// them. Their names and when each is started afresh are part of what callers
// see, like the trace lines: each is written here once, and code names the
// dump, never the file. Every dump ends with one empty line.
enum class dump_file : std::uint8_t {
    fifo_span,     // each span a FIFO level stores, per channel and level
    positions,     // the positions of an order-mode record's points, per segment
    record_index,  // "index, fraction" of each point of a record
    record_input,  // per channel, the sample each point's ten taps start from
    record_output, // per channel, each point's value
    count_
};

// When a dump starts its file afresh instead of appending to it.
enum class dump_start : std::uint8_t {
    every_dump,  // each dump rewrites the file
    new_run,     // the first record of a run (no trigger written yet)
    level_start, // a span stored at position 0 or 1 of its level
};

struct dump_file_entry {
    std::uint32_t debug_bit;
    // The file name; "%d" stand for the numbers the dump is written for
    // (`numbers` of them: the channel, then the level).
    const char *name;
    int numbers;
    dump_start start;
};

// Each dump's file, in the order of the enumeration.
inline constexpr dump_file_entry kDumpFiles[] = {
    {NARO_DEBUG_DUMP_FIFO, "./SpanFIFO%d_%d.txt", 2, dump_start::level_start},
    {NARO_DEBUG_DUMP_POSITIONS, "./calc_resamp_array.txt", 0, dump_start::every_dump},
    {NARO_DEBUG_DUMP_INDEX, "./ResampleIndex.txt", 0, dump_start::new_run},
    {NARO_DEBUG_DUMP_INPUT, "./ResampleIn%d.txt", 1, dump_start::new_run},
    {NARO_DEBUG_DUMP_OUTPUT, "./ResampleOut%d.txt", 1, dump_start::new_run},
};
static_assert(sizeof kDumpFiles / sizeof kDumpFiles[0] == static_cast<std::size_t>(dump_file::count_),
              "one file for every dump");

constexpr const dump_file_entry &dump_entry(dump_file d) noexcept { return kDumpFiles[static_cast<std::size_t>(d)]; }

// Whether debug_flags ask for the dump.
constexpr bool dump_enabled(std::uint32_t debug_flags, dump_file d) noexcept {
    return (debug_flags & dump_entry(d).debug_bit) != 0;
}

// What one dump is written for: the numbers its file name carries and what
// its start rule reads.
struct dump_site {
    int channel = 0;
    int level = 0;
    bool new_run = false;            // the record is the first of its run
    std::int64_t level_position = 0; // where the span starts in its level
};

// The file a dump writes into, opened afresh or for appending as its rule
// says; null when debug_flags do not ask for it or it cannot be opened (the
// dump is then skipped). The caller writes the dump and closes the file.
inline std::FILE *open_dump(std::uint32_t debug_flags, dump_file d, const dump_site &at) noexcept {
    if (!dump_enabled(debug_flags, d)) return nullptr;
    const dump_file_entry &entry = dump_entry(d);
    bool afresh = true;
    switch (entry.start) {
        case dump_start::every_dump:
            break;
        case dump_start::new_run:
            afresh = at.new_run;
            break;
        case dump_start::level_start:
            afresh = at.level_position < 2;
            break;
    }
    char name[64];
    switch (entry.numbers) {
        case 0:
            std::snprintf(name, sizeof name, "%s", entry.name);
            break;
        case 1:
            std::snprintf(name, sizeof name, entry.name, at.channel);
            break;
        default:
            std::snprintf(name, sizeof name, entry.name, at.channel, at.level);
            break;
    }
    return std::fopen(name, afresh ? "w" : "a");
}

}  // namespace naro
