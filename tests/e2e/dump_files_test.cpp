// The debug dump files as a caller sees them through the C interface: which
// files each debug bit writes, their names, the form of their first line,
// and how many dumps each holds after a run (when a file starts afresh and
// when it is appended to). Every dump ends with one empty line. The contents
// of each dump are tested with the part that writes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/naro_test.h"
#include "support/run_stream.h"
#include "support/temp_dir.h"

namespace {

std::set<std::string> directory_names() {
    std::set<std::string> out;
    for (const auto &entry : std::filesystem::directory_iterator(".")) out.insert(entry.path().filename().string());
    return out;
}

// Dumps in a file: each ends with an empty line, and no dump line is empty.
int dumps_in(const std::string &text) {
    int n = 0;
    for (size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2)) ++n;
    return n;
}

struct RunOutcome {
    int records = 0;
    int blocks = 0;
};

// A 2-channel order-mode run-up, 1 pulse per revolution, streamed in calls of
// two blocks of 256 samples: 60 blocks, fewer than a level holds (128), so
// no span file starts afresh during it.
RunOutcome run_with_dumps(std::uint32_t debug_flags) {
    narotest::Stream st;
    st.run = narotest::RunUp{10.0, 20.0};
    st.channels = 2;
    st.orders = {{{2.0, 1.0}}, {{3.0, 0.5, 0.2}}};
    narotest::InitArgs a;
    a.num_channels = 2;
    a.sample_rate = st.rate;
    a.block_size = st.block;
    a.trigger_count = 1;
    a.debug_flags = debug_flags;
    narotest::Session session(a);
    EXPECT_EQ(session.init_result(), 0);
    std::int32_t length = 0;
    EXPECT_EQ(NAROResample_order_setup(session.handle(), 1.0, 8.0, &length), 0);
    RunOutcome out;
    for (int call = 0; call < 30; ++call) {
        const narotest::Chunk chunk = st.next(2);
        out.blocks += chunk.blocks;
        out.records += static_cast<int>(narotest::call(session.handle(), &chunk, 16, 2, length).records.size());
    }
    return out;
}

TEST(DumpFiles, NamesFirstLinesAndDumpsPerFile) {
    const std::string g = "-?[0-9.]+(e[-+][0-9]+)?";
    const std::regex number("^" + g + "$");
    const std::regex positions_line("^0,[0-9]+,a=" + g + ",b=" + g + ",t0=" + g + ",ang=" + g + ",t=" + g + "$");
    const std::regex index_line("^" + g + ", " + g + "$");
    // Each file: its first line, and whether it holds one dump per block, one
    // per record or only the last.
    enum class Holds { per_block, per_record, last };
    struct File {
        std::string name;
        const std::regex *first_line;
        Holds holds;
    };
    std::vector<File> fifo;
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 7; ++k)
            fifo.push_back({"SpanFIFO" + std::to_string(c) + "_" + std::to_string(k) + ".txt", &number, Holds::per_block});
    const std::vector<File> positions = {{"calc_resamp_array.txt", &positions_line, Holds::last}};
    const std::vector<File> index = {{"ResampleIndex.txt", &index_line, Holds::per_record}};
    const std::vector<File> input = {{"ResampleIn0.txt", &number, Holds::per_record},
                                     {"ResampleIn1.txt", &number, Holds::per_record}};
    const std::vector<File> output = {{"ResampleOut0.txt", &number, Holds::per_record},
                                      {"ResampleOut1.txt", &number, Holds::per_record}};
    struct Row {
        std::uint32_t flags;
        std::vector<const std::vector<File> *> files;
    };
    const Row rows[] = {
        {0, {}},
        {NARO_DEBUG_TRACE_CALLS | NARO_DEBUG_TRACE_INTERNAL, {}},
        {NARO_DEBUG_DUMP_FIFO, {&fifo}},
        {NARO_DEBUG_DUMP_POSITIONS, {&positions}},
        {NARO_DEBUG_DUMP_INDEX | NARO_DEBUG_DUMP_OUTPUT, {&index, &output}},
        {NARO_DEBUG_DUMP_FIFO | NARO_DEBUG_DUMP_INDEX | NARO_DEBUG_DUMP_INPUT | NARO_DEBUG_DUMP_OUTPUT |
             NARO_DEBUG_DUMP_POSITIONS,
         {&fifo, &positions, &index, &input, &output}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "debug flags 0x" << std::hex << r.flags);
        narotest::TempDirectory dir;
        ASSERT_TRUE(dir.ok());
        testing::internal::CaptureStderr();
        const RunOutcome run = run_with_dumps(r.flags);
        testing::internal::GetCapturedStderr();
        ASSERT_GE(run.records, 2);
        ASSERT_LT(run.blocks, 128);
        std::set<std::string> expected;
        for (const std::vector<File> *group : r.files) {
            for (const File &f : *group) {
                expected.insert(f.name);
                const std::string text = narotest::read_file(f.name);
                const std::string first = text.substr(0, text.find('\n'));
                EXPECT_TRUE(std::regex_match(first, *f.first_line)) << f.name << ": " << first;
                ASSERT_GE(text.size(), 2u) << f.name;
                EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << f.name;
                const int want = f.holds == Holds::per_block ? run.blocks : f.holds == Holds::per_record ? run.records : 1;
                EXPECT_EQ(dumps_in(text), want) << f.name;
            }
        }
        EXPECT_EQ(directory_names(), expected);
    }
}

}  // namespace
