// Replays every file of fuzz/corpus (the seed runs) and fuzz/regressions
// (inputs that once broke a promise) through the fuzzer's call-sequence
// interpreter, so that the normal test suite keeps checking them with any
// compiler.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_sequence.h"
#include "naro_resample.h"
#include "support/temp_dir.h"

namespace {

// The input files of one directory, sorted. A directory that cannot be read
// or holds no input file fails the test that asked, naming the directory: a
// wrong path must never let a replay pass with nothing replayed.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        ADD_FAILURE() << "cannot read the input directory " << dir << ": " << std::strerror(errno);
        return out;
    }
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(path);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    if (out.empty()) ADD_FAILURE() << "no input file in " << dir << ": nothing was replayed";
    return out;
}

std::vector<std::uint8_t> read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Ends the test program, naming the input, when one input runs longer than
// any input may (a process call that never returns would otherwise hang the
// suite without a word). Inputs take milliseconds; the limit leaves room for
// the sanitizer builds.
class Watchdog {
public:
    Watchdog(const std::string &what, std::chrono::seconds limit) : thread_([this, what, limit] {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "replay: %s still runs after %lld s: a call does not return\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::abort();
        }
    }) {}
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

constexpr std::chrono::seconds kInputTimeLimit{120};

// Runs every input of one directory, each under a watchdog; returns how many
// there were. Inputs may switch on the debug dumps: they land in a temporary
// directory.
std::size_t replay(const std::string &dir, naro_fuzz::run_stats *total) {
    const auto files = files_in(dir);
    narotest::TempDirectory scratch;
    EXPECT_TRUE(scratch.ok());
    for (const auto &f : files) {
        const auto bytes = read_all(f);
        naro_fuzz::run_stats st;
        const Watchdog watchdog(f, kInputTimeLimit);
        const std::string failure = naro_fuzz::run_call_sequence(bytes.data(), bytes.size(), &st);
        EXPECT_EQ(failure, "") << f;
        total->records += st.records;
        total->calls += st.calls;
    }
    return files.size();
}

TEST(Replay, SeedCorpusKeepsEveryPromiseAndReachesRecords) {
    naro_fuzz::run_stats total;
    const std::size_t n = replay(std::string(NARO_FUZZ_DIR) + "/corpus", &total);
    EXPECT_GE(n, 8u);
    EXPECT_GT(total.records, 0);
}

TEST(Replay, RegressionInputsKeepEveryPromise) {
    naro_fuzz::run_stats total;
    replay(std::string(NARO_FUZZ_DIR) + "/regressions", &total);
}

// The interpreter's own checks run: a process call that declares a capacity
// with a null out_data is expected to be refused with -1011 before anything
// changes, and the interpreter refuses to start on a non-empty session table
// (its model of handles would be wrong).
TEST(Replay, InterpreterChecksAreLive) {
    naro_fuzz::sequence_writer w;
    w.init(0, naro_fuzz::sequence_writer::init_args());
    naro_fuzz::sequence_writer::synth_args p;
    p.capacity_mode = 3;  // a large capacity ...
    p.outputs = 0x07FF;   // ... and out_data null
    w.process(p);
    naro_fuzz::run_stats st;
    EXPECT_EQ(naro_fuzz::run_call_sequence(w.bytes.data(), w.bytes.size(), &st), "");
    EXPECT_NE(st.codes_seen & (1u << 11), 0u);  // -1011 came back

    std::int32_t h = 0;
    ASSERT_EQ(NAROResample_init(1, 1, 1000.0, 2, 64, 1, 0, 0, 0, 0, 0, 1, 0.0, 0, &h), 0);
    EXPECT_NE(naro_fuzz::run_call_sequence(w.bytes.data(), w.bytes.size()), "");
    EXPECT_EQ(NAROResample_close(h), 0);
}

// A time step too short to move the arm point at huge times ends the run
// with -1016, posted while processing: the interpreter takes that code, and
// the call returns.
TEST(Replay, InterpreterTakesAnArmPointThatCannotMove) {
    naro_fuzz::sequence_writer w;
    naro_fuzz::sequence_writer::init_args i;
    i.arm_source = 2;  // time steps
    w.init(0, i);
    w.arm_setup(0, 0.0, 1.0, 1.0, 0);
    naro_fuzz::sequence_writer::raw_args p;
    p.num_blocks = 2;
    p.seconds = 1e17;
    p.edge_start = 5.0;
    p.edge_step = 1e17;
    w.process_raw(p, 1);
    naro_fuzz::run_stats st;
    EXPECT_EQ(naro_fuzz::run_call_sequence(w.bytes.data(), w.bytes.size(), &st), "");
    EXPECT_NE(st.codes_seen & (1u << 16), 0u);  // -1016 came back
}

}  // namespace
