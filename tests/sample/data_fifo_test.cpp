// Multirate data FIFO: where every level of every channel lands in the ring,
// the level delays, the cascade's output against one filter run over the whole
// signal (also when blocks wrap around the end of a level), the caller's block
// layout, the reset that clears filter history, and the span dump files, on a
// FIFO of its own; the dump files also through a session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "naro_resample.h"
#include "sample/data_fifo.h"
#include "sample/fir_stage.h"
#include "support/naro_test.h"
#include "support/temp_dir.h"

namespace {

using naro::data_fifo_channel;

// Ring start of each level in the order layout.
constexpr std::int32_t kOrderStarts[naro::kMaxLevels] = {0, 32768, 49152, 57344, 61440, 63488, 64512};

// A data FIFO on its own, laid out as a session lays it out for max_order
// (0: edge mode, one level; otherwise order mode, seven).
struct Bank {
    naro::data_fifo_bank f;
    Bank(std::int32_t channels, std::int32_t block, std::int32_t oversample, double max_order,
         std::uint32_t debug = 0) {
        f.block_size = block;
        EXPECT_TRUE(naro::oversample_of(oversample, &f.oversample_rate));
        f.debug_flags = debug;
        EXPECT_EQ(naro::allocate_data_fifo(f, channels, naro::fifo_levels_for(max_order)), 0);
    }
    data_fifo_channel &channel(int c) { return f.channels[c]; }
    // Input samples channel c holds, as a record reads them from level 0.
    std::uint64_t held(int c) const { return naro::view_level(f, c, 0).count; }
};

std::vector<double> random_signal(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> x(n);
    for (auto &v : x) v = u(rng);
    return x;
}

// Block-major caller layout: sample i of channel c in block b at (b * channels + c) * B + i.
std::vector<double> interleave(const std::vector<std::vector<double>> &per_channel, std::int32_t block) {
    const std::size_t channels = per_channel.size();
    const std::size_t blocks = per_channel[0].size() / block;
    std::vector<double> out(per_channel[0].size() * channels);
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t c = 0; c < channels; ++c)
            for (std::int32_t i = 0; i < block; ++i)
                out[(b * channels + c) * block + i] = per_channel[c][b * block + i];
    return out;
}

// Every level produced by one run of each stage over the whole signal, with
// a history buffer large enough to hold it: the FIFO must match this bit for bit.
std::vector<std::vector<double>> whole_signal_levels(const std::vector<double> &x, std::int32_t oversample,
                                                     int levels) {
    std::vector<std::vector<double>> y(levels);
    const std::vector<double> *in = &x;
    for (int k = 0; k < levels; ++k) {
        const std::int32_t count = static_cast<std::int32_t>(in->size());
        std::vector<double> history(count + naro::kFirTaps - 1);
        naro::fir_stage stage{};
        const double *coefs = (k == 0 && oversample == 2) ? nullptr : naro::decimation_filter_coefs;
        EXPECT_EQ(naro::fir_stage_init(&stage, naro::kFirTaps, k == 0 ? 1 : 2, coefs, history.data(), count), 0);
        y[k].assign(count / stage.decimation, 0.0);
        naro::fir_stage_run_scalar(&stage, in->data(), y[k].data(), count);
        in = &y[k];
    }
    return y;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Level k of channel c, as a record reads it, holds its newest samples n at
// start_k + (n mod L_k), equal to the reference.
void expect_levels_hold(const Bank &b, int c, int levels, const std::vector<std::vector<double>> &ref,
                        const std::string &what) {
    const data_fifo_channel &ch = b.f.channels[c];
    for (int k = 0; k < levels; ++k) {
        const naro::level_view v = naro::view_level(b.f, c, k);
        const std::uint64_t count = v.count;
        ASSERT_EQ(count, ref[k].size()) << what << " level " << k;
        const std::uint64_t size = static_cast<std::uint64_t>(ch.level0_size >> k);
        ASSERT_EQ(v.length, static_cast<std::int64_t>(size)) << what << " level " << k;
        const std::int32_t start = naro::level_start(ch.level0_size, k);
        ASSERT_EQ(v.ring, ch.ring.get() + start) << what << " level " << k;
        const std::uint64_t first = count > size ? count - size : 0;
        int mismatches = 0;
        for (std::uint64_t n = first; n < count; ++n) {
            const double got = ch.ring[start + n % size];
            if (!same_bits(got, ref[k][n]) && ++mismatches <= 3)
                ADD_FAILURE() << what << " level " << k << " sample " << n << ": " << got << " != " << ref[k][n];
        }
        EXPECT_EQ(mismatches, 0) << what << " level " << k;
    }
}

TEST(DataFifoLayout, EdgeLayoutBlocksGoRoundTheWholeRing) {
    Bank f(1, 1024, 2, 0.0);  // level 0 copies, so ring values are sample numbers
    data_fifo_channel &ch = f.channel(0);
    EXPECT_EQ(f.f.levels, 1);
    EXPECT_EQ(ch.level0_size, 65536);
    std::vector<double> block(1024);
    for (int m = 0; m < 65; ++m) {
        for (int i = 0; i < 1024; ++i) block[i] = 1024.0 * m + i;
        naro::send_data_to_adc_fifo(f.f, 1, block.data());
        const int slot = 1024 * (m % 64);
        for (int i = 0; i < 1024; i += 97) ASSERT_EQ(ch.ring[slot + i], block[i]) << "block " << m;
        ASSERT_EQ(ch.ring[slot + 1023], block[1023]) << "block " << m;
    }
    EXPECT_EQ(f.held(0), 65u * 1024u);
    EXPECT_EQ(ch.ring[0], 65536.0);     // the 65th block overwrote position 0
    EXPECT_EQ(ch.ring[1024], 1024.0);   // block 1 is still there
    EXPECT_EQ(ch.ring[65535], 65535.0); // and so is the end of block 63
}

TEST(DataFifoLayout, OrderLayoutAfterThreeBlocksOf256) {
    Bank f(1, 256, 1, 10.0);
    data_fifo_channel &ch = f.channel(0);
    ASSERT_EQ(f.f.levels, 7);
    ASSERT_EQ(ch.level0_size, 32768);
    const double sentinel = 1e300;
    for (int i = 0; i < naro::kRingSize; ++i) ch.ring[i] = sentinel;
    const std::vector<double> x = random_signal(768, 1);
    naro::send_data_to_adc_fifo(f.f, 3, x.data());
    EXPECT_EQ(f.held(0), 768u);

    struct Level {
        int k;
        std::int32_t start, written, size;
    };
    const Level table[] = {{0, 0, 768, 32768},     {1, 32768, 384, 16384}, {2, 49152, 192, 8192},
                           {3, 57344, 96, 4096},   {4, 61440, 48, 2048},   {5, 63488, 24, 1024},
                           {6, 64512, 12, 512}};
    for (const Level &l : table) {
        EXPECT_EQ(naro::level_start(ch.level0_size, l.k), l.start) << "level " << l.k;
        for (std::int32_t i = 0; i < l.size; ++i) {
            const bool written = ch.ring[l.start + i] != sentinel;
            ASSERT_EQ(written, i < l.written) << "level " << l.k << " position " << l.start + i;
        }
    }
    for (int i = 65024; i < naro::kRingSize; ++i) ASSERT_EQ(ch.ring[i], sentinel) << "position " << i;
    expect_levels_hold(f, 0, 7, whole_signal_levels(x, 1, 7), "3 x 256");
}

TEST(DataFifoLayout, LevelDelays) {
    struct Case {
        std::int32_t oversample;
        double max_order;
        int levels;
        double delay[7];
    };
    const Case table[] = {
        {1, 10.0, 7, {31.5, 31.5, 31.5, 31.5, 31.5, 31.5, 31.5}},
        {2, 10.0, 7, {0, 15.75, 23.625, 27.5625, 29.53125, 30.515625, 31.0078125}},
        {1, 0.0, 1, {31.5}},
        {2, 0.0, 1, {0}},
    };
    for (const Case &c : table) {
        Bank f(2, 256, c.oversample, c.max_order);
        EXPECT_EQ(f.f.levels, c.levels);
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < c.levels; ++k)
                EXPECT_EQ(f.channel(ch).level_delay[k], c.delay[k])
                    << "oversample " << c.oversample << " max_order " << c.max_order << " level " << k;
    }
}

// Blocks cut from one signal give exactly what one run over the whole signal
// gives, at every level and on every channel; block sizes that do not divide
// the level wrap round its end and still leave the newest L_k samples in place.
TEST(DataFifoContent, EqualsOneRunOverTheWholeSignal) {
    struct Case {
        const char *name;
        double max_order;
        std::int32_t block, oversample, blocks, channels;
    };
    const Case table[] = {
        {"order 256 os1", 10.0, 256, 1, 40, 2},
        {"order 256 os2", 10.0, 256, 2, 40, 1},
        {"order 192 wraps", 10.0, 192, 1, 200, 2},   // 38400 samples: level 0 wraps at 32768
        {"order 32768", 10.0, 32768, 2, 3, 1},       // one block fills level 0
        {"edge 1000 wraps", 0.0, 1000, 1, 70, 2},    // 70000 samples: level 0 wraps at 65536
        {"edge 1024 os2", 0.0, 1024, 2, 70, 1},
    };
    for (const Case &c : table) {
        Bank f(c.channels, c.block, c.oversample, c.max_order);
        const int levels = c.max_order == 0.0 ? 1 : 7;
        const std::size_t n = static_cast<std::size_t>(c.block) * c.blocks;
        std::vector<std::vector<double>> x;
        for (int ch = 0; ch < c.channels; ++ch) x.push_back(random_signal(n, 10 + ch));
        const std::vector<double> data = interleave(x, c.block);
        // Several calls with differing block counts: only the sample stream matters.
        std::int32_t done = 0, step = 1;
        while (done < c.blocks) {
            const std::int32_t now = std::min(step, c.blocks - done);
            naro::send_data_to_adc_fifo(f.f, now, data.data() + static_cast<std::size_t>(done) * c.channels * c.block);
            done += now;
            step = step % 3 + 1;
        }
        for (int ch = 0; ch < c.channels; ++ch) {
            EXPECT_EQ(f.held(ch), n) << c.name;
            expect_levels_hold(f, ch, levels, whole_signal_levels(x[ch], c.oversample, levels),
                               std::string(c.name) + " channel " + std::to_string(ch));
        }
    }
}

TEST(DataFifoContent, ReadsEachChannelOfEachBlockFromItsPlace) {
    Bank f(3, 64, 2, 0.0);
    std::vector<double> data(2 * 3 * 64);
    for (std::size_t e = 0; e < data.size(); ++e) data[e] = static_cast<double>(e);
    naro::send_data_to_adc_fifo(f.f, 2, data.data());
    for (int c = 0; c < 3; ++c)
        for (int b = 0; b < 2; ++b)
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ(f.channel(c).ring[b * 64 + i], static_cast<double>((b * 3 + c) * 64 + i))
                    << "channel " << c << " block " << b << " sample " << i;
    // Channel 1 of block 1 is elements 4B ... 5B - 1.
    EXPECT_EQ(f.channel(1).ring[64], 256.0);
    EXPECT_EQ(f.channel(1).ring[127], 319.0);
}

// After a reset the next block lands at position 0 of every level, and every
// filter has forgotten the samples before the reset: the block is filtered as
// the first block of a new FIFO.
TEST(DataFifoContent, ResetRestartsPositionsAndClearsFilterHistory) {
    Bank f(2, 256, 1, 10.0);
    std::vector<std::vector<double>> x = {random_signal(1024, 3), random_signal(1024, 4)};
    const std::vector<double> data = interleave(x, 256);
    naro::send_data_to_adc_fifo(f.f, 3, data.data());
    naro::reset_data_fifo(f.f);
    for (int c = 0; c < 2; ++c) EXPECT_EQ(f.held(c), 0u);
    naro::send_data_to_adc_fifo(f.f, 1, data.data() + 3 * 2 * 256);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(f.held(c), 256u);
        const std::vector<double> last(x[c].begin() + 768, x[c].end());
        expect_levels_hold(f, c, 7, whole_signal_levels(last, 1, 7), "after reset, channel " + std::to_string(c));
    }
}

// A rebuild (order setup) configures every stage afresh: the first block after
// it is filtered as if nothing had come before.
TEST(DataFifoContent, UpdateClearsFilterHistory) {
    Bank f(1, 256, 1, 10.0);
    const std::vector<double> x = random_signal(512, 5);
    naro::send_data_to_adc_fifo(f.f, 1, x.data());
    ASSERT_EQ(naro::update_data_fifo(f.f, naro::kMaxLevels), 0);
    naro::send_data_to_adc_fifo(f.f, 1, x.data() + 256);
    const std::vector<double> second(x.begin() + 256, x.end());
    expect_levels_hold(f, 0, 7, whole_signal_levels(second, 1, 7), "after update");
}


// Names of the files in the current directory.
std::set<std::string> directory_names() {
    std::set<std::string> out;
    for (const auto &entry : std::filesystem::directory_iterator(".")) out.insert(entry.path().filename().string());
    return out;
}

std::string format_g(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g\n", v);
    return buf;
}

// Expected dump of one level: each block's new samples ("%g" lines) and an
// empty line, the file restarting at every block whose level write position
// is 0 or 1.
std::string expected_dump(const std::vector<double> &level, std::int32_t block, std::int32_t level0_size, int k,
                          std::int32_t blocks) {
    std::string out;
    const std::int32_t per_block = block >> k;
    for (std::int32_t m = 0; m < blocks; ++m) {
        const std::int32_t pos = static_cast<std::int32_t>((static_cast<std::int64_t>(m) * block) % level0_size) >> k;
        if (pos < 2) out.clear();
        for (std::int32_t j = 0; j < per_block; ++j) out += format_g(level[static_cast<std::size_t>(m) * per_block + j]);
        out += "\n";
    }
    return out;
}

TEST(DataFifoDump, SpanFilesNamesModeAndFormat) {
    struct Case {
        const char *name;
        double max_order;
        std::int32_t block, blocks, channels;
    };
    const Case table[] = {
        {"order 64", 10.0, 64, 3, 2},      // level 6: one value per block, truncated at positions 0 and 1
        {"order 192", 10.0, 192, 172, 1},  // wraps: level 6 restarts at block 171 (position 1)
        {"edge 1000", 0.0, 1000, 67, 1},   // a wrapped block is dumped in ring order
    };
    for (const Case &c : table) {
        narotest::TempDirectory dir;
        ASSERT_TRUE(dir.ok());
        const int levels = c.max_order == 0.0 ? 1 : 7;
        // A file that cannot be opened is skipped without harm.
        ASSERT_EQ(mkdir("SpanFIFO0_3.txt", 0700), 0);
        Bank f(c.channels, c.block, 1, c.max_order, NARO_DEBUG_DUMP_FIFO);
        const std::size_t n = static_cast<std::size_t>(c.block) * c.blocks;
        std::vector<std::vector<double>> x;
        for (int ch = 0; ch < c.channels; ++ch) x.push_back(random_signal(n, 20 + ch));
        const std::vector<double> data = interleave(x, c.block);
        for (std::int32_t m = 0; m < c.blocks; ++m)
            naro::send_data_to_adc_fifo(f.f, 1, data.data() + static_cast<std::size_t>(m) * c.channels * c.block);

        std::set<std::string> expected_names = {"SpanFIFO0_3.txt"};
        for (int ch = 0; ch < c.channels; ++ch) {
            const auto ref = whole_signal_levels(x[ch], 1, levels);
            expect_levels_hold(f, ch, levels, ref, c.name);
            for (int k = 0; k < levels; ++k) {
                const std::string file = "SpanFIFO" + std::to_string(ch) + "_" + std::to_string(k) + ".txt";
                expected_names.insert(file);
                if (ch == 0 && k == 3) continue;
                const std::string got = narotest::read_file(file);
                const std::string want = expected_dump(ref[k], c.block, f.channel(ch).level0_size, k, c.blocks);
                const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
                EXPECT_TRUE(got == want) << c.name << " " << file << ": " << got.size() << " bytes, expected "
                                         << want.size() << ", first difference at byte " << (diff.first - got.begin());
            }
        }
        EXPECT_EQ(directory_names(), expected_names) << c.name;
    }
}

// A session passes its dump bit to its FIFO: a process call through the C
// interface writes the same span files, one span per block.
TEST(DataFifoDump, SessionWritesTheSpanFilesOfItsFifo) {
    narotest::TempDirectory dir;
    ASSERT_TRUE(dir.ok());
    narotest::InitArgs a;
    a.num_channels = 2;
    a.block_size = 64;
    a.debug_flags = NARO_DEBUG_DUMP_FIFO;
    narotest::Session session(a);
    ASSERT_EQ(session.init_result(), 0);
    std::int32_t length = 0;
    ASSERT_EQ(NAROResample_order_setup(session.handle(), 1.0, 10.0, &length), 0);
    std::vector<std::vector<double>> x = {random_signal(192, 20), random_signal(192, 21)};
    const std::vector<double> data = interleave(x, 64);
    narotest::process(session.handle(), 3, data.data(), 0.0, {}, 0, 1, 1);
    std::set<std::string> expected_names;
    for (int ch = 0; ch < 2; ++ch) {
        const auto ref = whole_signal_levels(x[ch], 1, 7);
        for (int k = 0; k < 7; ++k) {
            const std::string file = "SpanFIFO" + std::to_string(ch) + "_" + std::to_string(k) + ".txt";
            expected_names.insert(file);
            EXPECT_EQ(narotest::read_file(file), expected_dump(ref[k], 64, naro::kBaseLevelSize, k, 3)) << file;
        }
    }
    EXPECT_EQ(directory_names(), expected_names);
}

TEST(DataFifoDump, NoFilesWithoutTheDumpBit) {
    narotest::TempDirectory dir;
    ASSERT_TRUE(dir.ok());
    Bank f(1, 64, 1, 10.0, NARO_DEBUG_DUMP_INDEX);  // another dump bit
    const std::vector<double> x = random_signal(128, 7);
    naro::send_data_to_adc_fifo(f.f, 2, x.data());
    EXPECT_TRUE(directory_names().empty());
}

}  // namespace
