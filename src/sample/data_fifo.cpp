// Multirate data FIFO. Each channel's ring holds level 0 at the input rate
// and, in the order layout, six more levels each at half the rate of the one
// before. Levels are located by arithmetic on write_count; a block's slot that
// runs past the end of its level continues at the level's start, so each level
// always holds its newest samples whatever the block size.
#include "sample/data_fifo.h"

#include <cstdio>

#include "common/memory.h"
#include "common/trace.h"
#include "naro_resample.h"

namespace naro {

int fifo_levels_for(double max_order) noexcept { return max_order == 0.0 ? 1 : kMaxLevels; }

namespace {

std::int32_t level0_size_for(int levels) noexcept { return levels == 1 ? kRingSize : kBaseLevelSize; }

// Input samples per run of the stage that produces level k (0 when it has none).
std::int32_t stage_block(const data_fifo_bank &f, int k, int levels) noexcept {
    if (k >= levels) return 0;
    return k == 0 ? f.block_size : f.block_size >> (k - 1);
}

void dump_span(std::uint32_t debug_flags, std::int32_t channel, int level, std::int32_t write_pos,
               const double *first, std::int32_t n1, const double *second, std::int32_t n2) noexcept {
    dump_site at;
    at.channel = static_cast<int>(channel);
    at.level = level;
    at.level_position = write_pos;
    std::FILE *file = open_dump(debug_flags, dump_file::fifo_span, at);
    if (!file) return;
    for (std::int32_t i = 0; i < n1; ++i) std::fprintf(file, "%g\n", first[i]);
    for (std::int32_t i = 0; i < n2; ++i) std::fprintf(file, "%g\n", second[i]);
    std::fprintf(file, "\n");
    std::fclose(file);
}

}  // namespace

fifo_histories prepare_fifo_histories(const data_fifo_bank &f, int levels) noexcept {
    const std::size_t slots = static_cast<std::size_t>(f.num_channels) * kMaxLevels;
    fifo_histories h = fifo_histories::make(slots);
    if (!h) return h;
    for (std::int32_t c = 0; c < f.num_channels; ++c) {
        for (int k = 0; k < levels; ++k) {
            const std::size_t n = static_cast<std::size_t>(stage_block(f, k, levels)) + kFirTaps - 1;
            owned_array<double> &buf = h[static_cast<std::size_t>(c) * kMaxLevels + k];
            buf = make_owned_array<double>(n);
            if (!buf) return fifo_histories();
        }
    }
    return h;
}

void install_fifo_histories(data_fifo_bank &f, int levels, fifo_histories histories) noexcept {
    for (std::int32_t c = 0; c < f.num_channels; ++c) {
        data_fifo_channel *ch = &f.channels[c];
        ch->level0_size = level0_size_for(levels);
        ch->write_count = 0;
        owned_array<double> *h = &histories[static_cast<std::size_t>(c) * kMaxLevels];
        for (int k = 0; k < kMaxLevels; ++k) ch->histories[k] = std::move(h[k]);
        for (int k = 0; k < kMaxLevels; ++k) {
            fir_stage *stage = &ch->stages[k];
            double *history = ch->histories[k].get();
            if (k == 0) {
                const bool filtered = f.oversample_rate == oversample::filtered;
                fir_stage_init(stage, kFirTaps, 1, filtered ? decimation_filter_coefs : nullptr, history, f.block_size);
                ch->level_delay[0] = filtered ? 31.5 : 0.0;
            } else if (k < levels) {
                fir_stage_init(stage, kFirTaps, 2, decimation_filter_coefs, history, stage_block(f, k, levels));
                ch->level_delay[k] = (ch->level_delay[k - 1] + 31.5) * 0.5;
            } else {
                fir_stage_init(stage, 0, 0, nullptr, nullptr, 0);
            }
        }
    }
    f.levels = levels;
}

std::int32_t allocate_data_fifo(data_fifo_bank &f, std::int32_t num_channels, int levels) noexcept {
    trace_internal(f.debug_flags, trace_event::allocate_data_fifo);
    data_fifo_bank made;
    made.num_channels = num_channels;
    made.block_size = f.block_size;
    made.oversample_rate = f.oversample_rate;
    made.debug_flags = f.debug_flags;
    made.channels = object_array<data_fifo_channel>::make(static_cast<std::size_t>(num_channels));
    made.scratch[0] = make_owned_array<double>(static_cast<std::size_t>(f.block_size));
    made.scratch[1] = make_owned_array<double>(static_cast<std::size_t>(f.block_size));
    bool ok = made.channels && made.scratch[0] && made.scratch[1];
    for (std::int32_t c = 0; ok && c < num_channels; ++c) {
        made.channels[c].ring = make_owned_array<double>(kRingSize);
        ok = made.channels[c].ring != nullptr;
    }
    if (!ok) return NARO_E_NO_MEMORY;
    fifo_histories histories = prepare_fifo_histories(made, levels);
    if (!histories) return NARO_E_NO_MEMORY;
    install_fifo_histories(made, levels, std::move(histories));
    f = std::move(made);
    return 0;
}

std::int32_t update_data_fifo(data_fifo_bank &f, int levels) noexcept {
    trace_internal(f.debug_flags, trace_event::update_data_fifo);
    fifo_histories histories = prepare_fifo_histories(f, levels);
    if (!histories) return NARO_E_NO_MEMORY;
    install_fifo_histories(f, levels, std::move(histories));
    return 0;
}

void deallocate_data_fifo(data_fifo_bank &f) noexcept {
    trace_internal(f.debug_flags, trace_event::deallocate_data_fifo);
    f.channels = object_array<data_fifo_channel>();
    f.scratch[0].reset();
    f.scratch[1].reset();
    f.num_channels = 0;
    f.levels = 0;
}

void clear_fifo_histories(data_fifo_bank &f) noexcept {
    for (std::int32_t c = 0; c < f.num_channels; ++c) {
        for (int k = 0; k < f.levels; ++k) {
            double *h = f.channels[c].stages[k].history;
            if (!h) continue;
            const std::int32_t n = stage_block(f, k, f.levels) + kFirTaps - 1;
            for (std::int32_t i = 0; i < n; ++i) h[i] = 0.0;
        }
    }
}

void reset_data_fifo(data_fifo_bank &f) noexcept {
    trace_internal(f.debug_flags, trace_event::reset_data_fifo);
    for (std::int32_t c = 0; c < f.num_channels; ++c) f.channels[c].write_count = 0;
    // An emptied FIFO starts like a new one: no sample of before may reach
    // the first outputs through a filter's memory.
    clear_fifo_histories(f);
}

void send_data_to_adc_fifo(data_fifo_bank &bank, std::int32_t num_blocks, const double *data) noexcept {
    trace_internal(bank.debug_flags, trace_event::send_data_to_adc_fifo);
    if (num_blocks <= 0) return;
    data_fifo_bank *f = &bank;
    const std::int32_t block = f->block_size;
    const std::int32_t nch = f->num_channels;
    const bool dump = dump_enabled(f->debug_flags, dump_file::fifo_span);
    for (std::int32_t b = 0; b < num_blocks; ++b) {
        for (std::int32_t c = 0; c < nch; ++c) {
            data_fifo_channel *ch = &f->channels[c];
            const std::int32_t size0 = ch->level0_size;
            const std::int32_t p = static_cast<std::int32_t>(ch->write_count % static_cast<std::uint64_t>(size0));
            const double *in = data + (static_cast<std::size_t>(b) * nch + c) * block;
            // The caller's next block (channel-major: it follows this one) is
            // asked for while this one is filtered, a piece before each
            // level's stage but the last: the filter's first loads of a
            // block otherwise wait for memory. (The whole block asked for at
            // once, before level 0, gained about a quarter as much: more
            // misses at once than the core keeps in flight, presumably.)
            const double *next = b + 1 < num_blocks || c + 1 < nch ? in + block : nullptr;
            const std::int32_t pieces = f->levels > 1 ? f->levels - 1 : 1;
            std::int32_t in_count = block;
            std::int32_t start = 0;
            for (int k = 0; k < f->levels; ++k) {
                if (next && k < pieces) {
                    const std::int32_t lines = (block + 7) / 8;
                    const std::int32_t to = 8 * (lines * (k + 1) / pieces);
                    for (std::int32_t i = 8 * (lines * k / pieces); i < to && i < block; i += 8)
                        __builtin_prefetch(next + i, 0, 3);
                }
                const std::int32_t level_size = size0 >> k;
                const std::int32_t out_count = k == 0 ? block : in_count / 2;
                const std::int32_t pos = p >> k;
                double *slot = ch->ring.get() + start + pos;
                const std::int32_t room = level_size - pos;
                if (out_count <= room) {
                    fir_stage_run(&ch->stages[k], in, slot, in_count);
                    if (dump) dump_span(f->debug_flags, c, k, pos, slot, out_count, nullptr, 0);
                    in = slot;
                } else {
                    double *staged = f->scratch[k & 1].get();
                    fir_stage_run(&ch->stages[k], in, staged, in_count);
                    for (std::int32_t i = 0; i < room; ++i) slot[i] = staged[i];
                    double *wrapped = ch->ring.get() + start;
                    for (std::int32_t i = room; i < out_count; ++i) wrapped[i - room] = staged[i];
                    if (dump) dump_span(f->debug_flags, c, k, pos, slot, room, wrapped, out_count - room);
                    in = staged;
                }
                in_count = out_count;
                start += level_size;
            }
            ch->write_count += static_cast<std::uint64_t>(block);
        }
    }
}

}  // namespace naro
