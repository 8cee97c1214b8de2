/*
 * Decodes residual words from the stream's bit reader, updating the stream's entropy state in
 * place. Each word is either part of a run of zeros or a ones count that selects an interval built
 * from the channel's medians, followed by bits that place the value inside it and a sign bit. An
 * invalid code ends the decoding early; the rest of the buffer is then zeroed and only whole
 * frames are counted.
 */
#include "residual_reference.h"

#include "wavpack_writer.h"

namespace {

// Reads a count code into number; false when it is invalid (33 ones).
bool reference_count_code(bs *reader, uint32_t *number)
{
    // The ones give the size: none is 0, one is 1, and from two on c - 1 further bits follow. Five
    // ones mean 16 plus four bits, so 16 to 31.
    uint32_t c = 0;
    while (c < 33 && bs_read_bit(reader))
        ++c;
    if (c == 33)
        return false;
    *number = c < 2 ? c : (1u << (c - 1)) + bs_read_bits(reader, static_cast<int>(c - 1));
    return true;
}

// The ones of a ones count up to the 17 that make it invalid.
uint32_t read_ones(bs *reader, OnesCountRead how)
{
    uint32_t t = 0;
    if (how == OnesCountRead::peeked_byte) {
        // A count below 8 ends inside the peeked byte, so its closing zero is skipped with it.
        // Eight ones use up the byte, and the count goes on bit by bit.
        t = trailing_ones_table[bs_peek_byte(reader)];
        if (t < 8) {
            bs_skip_bits(reader, static_cast<int>(t) + 1);
            return t;
        }
        bs_skip_bits(reader, 8);
    }
    while (t < 17 && bs_read_bit(reader))
        ++t;
    return t;
}

} // namespace

int32_t reference_get_words(WavpackStream *wps, int32_t channels, int32_t count, int32_t *buffer,
                            OnesCountRead ones_count_read)
{
    EntropyState &e = wps->entropy;
    bs *reader = &wps->wvbits;
    const uint32_t total = static_cast<uint32_t>(count * channels);
    uint32_t w = 0;
    for (; w < total; ++w) {
        const int ch = channels == 1 ? 0 : static_cast<int>(w & 1);
        const EntropyState before = e;
        if (e.median[0][0] < 2 && e.median[0][1] < 2 && !e.hold_zero && !e.hold_one) {
            bool zero = false;
            if (e.zero_run) {
                // A run read as 5 gives one zero at once and four more here. When the counter
                // reaches 0, an ordinary word follows without another run code.
                zero = --e.zero_run != 0;
            } else {
                if (!reference_count_code(reader, &e.zero_run))
                    break;
                if (e.zero_run) {
                    for (auto &row : e.median)
                        row[0] = row[1] = 0;
                    zero = true;
                }
            }
            if (zero) {
                e.slow_level[ch] -= (e.slow_level[ch] + 128) >> 8;
                buffer[w] = 0;
                continue;
            }
        }
        uint32_t u = 0;
        if (e.hold_zero) {
            e.hold_zero = 0;
        } else {
            uint32_t t = read_ones(reader, ones_count_read);
            if (t == 17)
                break;
            if (t == 16) {
                uint32_t extra;
                if (!reference_count_code(reader, &extra))
                    break;
                t += extra;
            }
            // One count serves two words. From t = 5, u is 2 plus the held one, and a one is held
            // for the next word; from t = 4 nothing is carried, and hold_zero makes the next word
            // take u = 0 without reading a count.
            u = (t >> 1) + e.hold_one;
            e.hold_one = t & 1;
            e.hold_zero = static_cast<int32_t>(1 - e.hold_one);
        }
        if ((wps->header.flags & HYBRID_FLAG) && ch == 0)
            refresh_error_limits(wps);
        // The added 1 keeps each interval from being empty. Medians of 32, 16 and 0 give steps 3,
        // 2 and 1: u = 0 covers 0 to 2, u = 1 covers 3 to 4, u = 2 is 5 and u = 3 is 6. The steps
        // must be taken before update_medians changes the medians.
        const uint32_t step0 = (e.median[0][ch] >> 4) + 1;
        const uint32_t step1 = (e.median[1][ch] >> 4) + 1;
        const uint32_t step2 = (e.median[2][ch] >> 4) + 1;
        uint32_t low = 0;
        uint32_t high = step0 - 1;
        if (u == 1) {
            low = step0;
            high = low + step1 - 1;
        } else if (u > 1) {
            low = step0 + step1 + (u - 2) * step2;
            high = low + step2 - 1;
        }
        wvw::update_medians(e.median, ch, u);
        uint32_t m;
        if (e.error_limit[ch] == 0) {
            m = low + read_bounded_code(reader, high - low);
        } else {
            uint32_t mid = (high + low + 1) >> 1;
            int bits = 0;
            // Halves the interval until its width is within the limit, then takes the middle. From
            // 0 to 7 with limit 1, the bits 1 and 0 narrow it to 4 to 5 and give 5.
            while (high - low > e.error_limit[ch] && bits < 40) {
                if (bs_read_bit(reader))
                    low = mid;
                else
                    high = mid - 1;
                mid = (high + low + 1) >> 1;
                ++bits;
            }
            if (high - low > e.error_limit[ch]) {
                // Only the entropy state goes back to what it was before this word; the bits
                // already read stay consumed.
                e = before;
                break;
            }
            m = mid;
        }
        const uint32_t s = bs_read_bit(reader);
        if (wps->header.flags & HYBRID_BITRATE)
            e.slow_level[ch] =
                e.slow_level[ch] - ((e.slow_level[ch] + 128) >> 8) + static_cast<uint32_t>(approx_log2(m));
        // The complement makes negatives start at -1, so m = 0 stands for 0 or -1 and no value has
        // two codes.
        buffer[w] = static_cast<int32_t>(s ? ~m : m);
    }
    for (uint32_t rest = w; rest < total; ++rest)
        buffer[rest] = 0;
    // A frame cut short is not counted: five stereo words give 2.
    return static_cast<int32_t>(w / static_cast<uint32_t>(channels));
}
