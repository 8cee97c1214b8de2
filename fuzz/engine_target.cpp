// Fuzz target of the decoding engine: opens the input with WavpackOpenFileInput and unpacks it
// with WavpackUnpackSamples in request sizes taken from the input, each into a buffer of exactly
// the requested frames times the frame width, so that a write past a request is caught.
// Besides memory faults it checks what every caller relies on:
//  - a failed open leaves one of the engine's messages, terminated within the 80 bytes;
//  - a call delivers at most the frames asked for and moves the sample index by exactly as many;
//    a request of nothing reads nothing; after a call that delivers nothing the next one
//    delivers nothing and reads nothing;
//  - a stream delivers no more frames than its headers announce, and counts no more checksum
//    errors than it has headers;
//  - the frames, the checksum errors and the final sample index do not depend on the request
//    sizes. The same stream is decoded a second time step by step (each request ending where
//    the engine's next gap or block ends) and compared, unless that decoding muted a block: a
//    muted block's silence starts where the request that met the damage started, so there the
//    frames legitimately differ. A call of that decoding unpacks at most once, as its last
//    step, so every mute shows when the call returns. The frames of a block whose checksum fails,
//    or is not reached before the frame budget ends, are left out of the comparison too: a
//    damaged block can drive a working weight out of the 16 bits the pass record keeps between
//    calls, and the record keeps its low 16 bits, so such a block's frames legitimately depend on
//    where the calls end. Blocks are set up from their own sub-blocks, so the blocks after it
//    compare again;
//  - several requests decoded at once (WavpackUnpackRequests) give exactly what the requests one
//    by one give, damaged blocks included: after each turn the frames, the checksum errors, how
//    far the input has been read and the whole context are compared. The turns of the decoding
//    at once go through every variant of the decorrelation passes and of the residual decoder the
//    processor has in turn, and the requests one by one through the plain passes and the plain
//    residual decoder, so the variants are compared too.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "stream_bounds.h"
#include "streams.h"
#include "wavpack.h"

namespace {

// Frames decoded per pass: enough to cross several short blocks, few enough to keep a run fast.
constexpr uint32_t FRAME_BUDGET = 1 << 14;

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_engine: %s\n", what);
        std::abort();
    }
}

// 0 to 4064 frames, small requests more often than large ones.
uint32_t request_frames(uint8_t control)
{
    return uint32_t{control} * control / 16;
}

bool is_engine_message(const char *message)
{
    if (strnlen(message, ERROR_MESSAGE_SIZE) == ERROR_MESSAGE_SIZE)
        return false;
    return !std::strcmp(message, MSG_NOT_COMPATIBLE) || !std::strcmp(message, MSG_INVALID_METADATA) ||
           !std::strcmp(message, MSG_INVALID_FILE);
}

struct Decoding {
    bool opened = false;
    std::vector<int32_t> words;
    uint32_t frames = 0;
    int crc_errors = 0;
    uint32_t sample_index = 0;
    bool muted = false;
    // Word ranges of the blocks whose checksum failed or was not reached (found by the stepwise
    // decoding only).
    std::vector<std::pair<size_t, size_t>> failed_blocks;
    // Every request of the schedule asks for nothing: the stream was not read to its end.
    bool idle = false;
};

// A buffer of exactly the words of one request, reallocated only when the size changes.
class RequestBuffer {
  public:
    int32_t *get(size_t words)
    {
        if (!words_ || words != size_) {
            words_.reset(new int32_t[words]);
            size_ = words;
        }
        return words_.get();
    }

  private:
    std::unique_ptr<int32_t[]> words_;
    size_t size_ = 0;
};

// Every query, as a host might ask them at any time.
void ask_every_query(WavpackContext *wpc)
{
    WavpackGetMode(wpc);
    WavpackGetNumSamples(wpc);
    WavpackLossyBlocks(wpc);
    WavpackGetSampleRate(wpc);
    WavpackGetNumChannels(wpc);
    WavpackGetBitsPerSample(wpc);
    WavpackGetBytesPerSample(wpc);
    unsigned char md5[MD5_SIZE];
    const int has_md5 = WavpackGetMD5Sum(wpc, md5);
    require(has_md5 == 0 || has_md5 == 1, "the MD5 query answers 0 or 1");
    require(WavpackGetMD5Sum(wpc, nullptr) == 0, "the MD5 query without room for it answers 0");
}

// The header record in stored order and back is the record again.
void check_header_conversion(const WavpackContext *wpc)
{
    WavpackHeader header = wpc->stream.header;
    native_to_little_endian(&header, WavpackHeaderFormat);
    little_endian_to_native(&header, WavpackHeaderFormat);
    require(std::memcmp(&header, &wpc->stream.header, sizeof header) == 0,
            "the header converts to stored order and back");
}

// The engine's test of the block it delivers next: the first of its group, carrying audio,
// its end not past frame 2^32 - 1, and frames still to come.
bool block_is_current(const WavpackStream &wps)
{
    const WavpackHeader &header = wps.header;
    const uint32_t end = header.block_index + header.block_samples;
    return header.block_samples && (header.flags & INITIAL_BLOCK) && end > header.block_index &&
           wps.sample_index < end;
}

// The frames to the end of the engine's next step: the gap in front of the current block (the
// call then sets the block up and ends), or the rest of the current block. Without a current
// block 1: the call reads headers, setting blocks up or passing them over, until one is current,
// and delivers one frame of it or of its gap.
uint32_t frames_to_next_step(const WavpackContext *wpc)
{
    const WavpackStream &wps = wpc->stream;
    if (!block_is_current(wps))
        return 1;
    if (wps.sample_index < wps.header.block_index)
        return wps.header.block_index - wps.sample_index;
    return wps.header.block_index + wps.header.block_samples - wps.sample_index;
}

// The word range of a block among the words delivered from first_index on.
std::pair<size_t, size_t> block_words(const WavpackHeader &header, uint32_t first_index, size_t width)
{
    const size_t start = header.block_index - first_index;
    return {start * width, (start + header.block_samples) * width};
}

// The words with the given ranges cleared, as far as they lie within them.
std::vector<int32_t> without(std::vector<int32_t> words, const std::vector<std::pair<size_t, size_t>> &ranges)
{
    for (const auto &[start, end] : ranges)
        for (size_t i = start; i < end && i < words.size(); ++i)
            words[i] = 0;
    return words;
}

// Turns of a decoding by requests: each ends with a digest of the whole context.
constexpr size_t MAX_TURNS = 64;

// FNV-1a over bytes.
class Digest {
  public:
    void add(const void *data, size_t size)
    {
        const auto *bytes = static_cast<const uint8_t *>(data);
        for (size_t i = 0; i < size; ++i)
            value_ = (value_ ^ bytes[i]) * 0x100000001B3u;
    }
    template <typename T> void add(const T &field) { add(&field, sizeof field); }
    uint64_t value() const { return value_; }

  private:
    uint64_t value_ = 0xCBF29CE484222325u;
};

// Every field of the context that a later call could read or a host could see, the reader's
// pointers as offsets into its window.
uint64_t context_digest(const WavpackContext &wpc, unsigned long long position)
{
    Digest d;
    d.add(position);
    d.add(wpc.config.bits_per_sample);
    d.add(wpc.config.bytes_per_sample);
    d.add(wpc.config.flags);
    d.add(wpc.config.num_channels);
    d.add(wpc.config.sample_rate);
    const WavpackStream &wps = wpc.stream;
    d.add(wps.header);
    d.add(wps.num_terms);
    d.add(wps.mute_error);
    d.add(wps.sample_index);
    d.add(wps.crc);
    const bs &reader = wps.wvbits;
    d.add(reader.buf_start ? reader.buf_start - wpc.read_buffer : -1);
    d.add(reader.buf_end - reader.buf_start);
    d.add(reader.cursor - reader.buf_start);
    d.add(reader.refill);
    d.add(reader.file_bytes_left);
    d.add(reader.bit_buffer);
    d.add(reader.error);
    d.add(reader.pending_bits);
    d.add(reader.file != nullptr);
    for (uint8_t field : {wps.int32_sent_bits, wps.int32_zeros, wps.int32_ones, wps.int32_dups,
                          wps.float_flags, wps.float_shift, wps.float_max_exp, wps.float_norm_exp})
        d.add(field);
    for (const DecorrPass &pass : wps.decorr_passes) {
        d.add(pass.term);
        d.add(pass.delta);
        d.add(pass.weight_A);
        d.add(pass.weight_B);
        d.add(pass.samples_A);
        d.add(pass.samples_B);
    }
    const EntropyState &e = wps.entropy;
    d.add(e.bitrate_delta);
    d.add(e.bitrate_acc);
    d.add(e.median);
    d.add(e.slow_level);
    d.add(e.error_limit);
    d.add(e.hold_one);
    d.add(e.zero_run);
    d.add(e.hold_zero);
    d.add(wpc.read_buffer);
    d.add(wpc.error_message, strnlen(wpc.error_message, ERROR_MESSAGE_SIZE));
    d.add(wpc.total_samples);
    d.add(wpc.crc_errors);
    d.add(wpc.reduced_channels);
    d.add(wpc.lossy_blocks);
    d.add(wpc.frame_width);
    d.add(wpc.stored_sample_rate);
    d.add(wpc.md5_checksum);
    d.add(wpc.md5_read);
    d.add(wpc.delivery_ended);
    d.add(wpc.lost_frames_counted);
    d.add(wpc.blocks_passed_over);
    return d.value();
}

// The variants this processor has, of the decorrelation passes or of the residual decoder.
template <typename Variant, size_t N> std::vector<const Variant *> supported_variants(const Variant (&all)[N])
{
    std::vector<const Variant *> variants;
    for (const Variant &variant : all)
        if (variant.supported())
            variants.push_back(&variant);
    return variants;
}

// One turn of a decoding by requests: the request size and how many requests are decoded at once.
struct Turn {
    uint32_t samples;
    uint32_t requests;
};

Turn turn_of(const uint8_t *schedule, size_t turn, uint32_t budget)
{
    Turn t{1 + request_frames(schedule[turn % SCHEDULE_LENGTH]),
           1 + schedule[(turn + 3) % SCHEDULE_LENGTH] % 16u};
    if (t.samples > budget)
        t.samples = budget;
    if (t.requests > budget / t.samples)
        t.requests = budget / t.samples;
    return t;
}

// What a decoding by requests shows after each turn.
struct TurnResult {
    std::vector<int32_t> words;
    int crc_errors;
    uint64_t context;
};

// Opens the stream and decodes it in turns of requests from the schedule: at once, through
// WavpackUnpackRequests with the variants in turn, or one by one through WavpackUnpackSamples
// with the plain passes and the plain residual decoder.
std::vector<TurnResult> decode_by_requests(const FuzzInput &input, bool at_once)
{
    std::vector<TurnResult> turns;
    TalvernMemoryStream stream(input.stream.data(), input.stream.size(), input.max_chunk);
    std::unique_ptr<char[]> error(new char[ERROR_MESSAGE_SIZE]());
    WavpackContext *wpc = WavpackOpenFileInput(&stream, error.get());
    if (!wpc)
        return turns;
    const int channels = WavpackGetReducedChannels(wpc);
    const size_t width = channels > 0 ? static_cast<size_t>(channels) : 0;
    const DecorrVariant *const chosen = decorr_variant();
    const ResidualVariant *const chosen_residuals = residual_variant();
    static const std::vector<const DecorrVariant *> variants = supported_variants(decorr_variants);
    static const std::vector<const ResidualVariant *> residual_ways = supported_variants(residual_variants);
    RequestBuffer buffer;
    for (uint32_t delivered = 0; delivered < FRAME_BUDGET && turns.size() < MAX_TURNS;) {
        const Turn turn = turn_of(input.schedule, turns.size(), FRAME_BUDGET - delivered);
        int32_t *words = buffer.get(size_t{turn.samples} * turn.requests * width);
        uint32_t got = 0;
        if (at_once) {
            use_decorr_variant(variants[turns.size() % variants.size()]);
            use_residual_variant(residual_ways[turns.size() % residual_ways.size()]);
            got = WavpackUnpackRequests(wpc, words, turn.samples, turn.requests);
        } else {
            use_decorr_variant(&decorr_variants[0]);
            use_residual_variant(&residual_variants[0]);
            for (uint32_t r = 0; r < turn.requests; ++r) {
                const uint32_t frames = WavpackUnpackSamples(wpc, words + got * width, turn.samples);
                got += frames;
                if (frames < turn.samples)
                    break;
            }
        }
        turns.push_back({std::vector<int32_t>(words, words + got * width), WavpackGetNumErrors(wpc),
                         context_digest(*wpc, stream.GetPosition())});
        delivered += got;
        if (got == 0)
            break;
    }
    use_decorr_variant(chosen);
    use_residual_variant(chosen_residuals);
    return turns;
}

// Opens and unpacks the stream: requests from the schedule, or step by step without one.
Decoding decode(const FuzzInput &input, const uint8_t *schedule)
{
    Decoding out;
    TalvernMemoryStream stream(input.stream.data(), input.stream.size(), input.max_chunk);
    std::unique_ptr<char[]> error(new char[ERROR_MESSAGE_SIZE]());
    WavpackContext *wpc = WavpackOpenFileInput(&stream, error.get());
    if (!wpc) {
        require(is_engine_message(error.get()), "a failed open leaves one of the engine's messages");
        return out;
    }
    out.opened = true;
    ask_every_query(wpc);
    check_header_conversion(wpc);
    const int channels = WavpackGetReducedChannels(wpc);
    const size_t width = channels > 0 ? static_cast<size_t>(channels) : 0;

    RequestBuffer buffer;
    uint32_t &delivered = out.frames;
    const uint32_t first_index = WavpackGetSampleIndex(wpc);
    size_t turn = 0;
    size_t idle_turns = 0;
    while (delivered < FRAME_BUDGET) {
        uint32_t wanted =
            schedule ? request_frames(schedule[turn++ % SCHEDULE_LENGTH]) : frames_to_next_step(wpc);
        if (wanted > FRAME_BUDGET - delivered)
            wanted = FRAME_BUDGET - delivered;
        const uint32_t index_before = WavpackGetSampleIndex(wpc);
        const unsigned long long position_before = stream.GetPosition();
        int32_t *words = buffer.get(wanted * width);
        const int crc_errors_before = WavpackGetNumErrors(wpc);
        const uint32_t got = WavpackUnpackSamples(wpc, words, wanted);
        if (!schedule && WavpackGetNumErrors(wpc) != crc_errors_before)
            out.failed_blocks.push_back(block_words(wpc->stream.header, first_index, width));
        require(got <= wanted, "a call delivers at most the frames asked for");
        require(WavpackGetSampleIndex(wpc) - index_before == got,
                "the sample index moves by the frames delivered");
        require(width > 0 || got == 0, "a stream without channels delivers nothing");
        if (wanted == 0) {
            require(stream.GetPosition() == position_before, "a request of nothing reads nothing");
            if (++idle_turns == SCHEDULE_LENGTH) {
                out.idle = true;
                break;
            }
            continue;
        }
        idle_turns = 0;
        out.words.insert(out.words.end(), words, words + got * width);
        out.muted = out.muted || wpc->stream.mute_error;
        delivered += got;
        if (got == 0) {
            const unsigned long long end = stream.GetPosition();
            require(WavpackUnpackSamples(wpc, words, wanted) == 0 && stream.GetPosition() == end,
                    "a delivery that has ended stays ended and reads nothing");
            break;
        }
    }
    if (!schedule && block_is_current(wpc->stream))
        out.failed_blocks.push_back(block_words(wpc->stream.header, first_index, width));
    ask_every_query(wpc);
    out.crc_errors = WavpackGetNumErrors(wpc);
    out.sample_index = WavpackGetSampleIndex(wpc);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input;
    if (!split_fuzz_input(data, size, input))
        return 0;
    const Decoding scheduled = decode(input, input.schedule);
    const Decoding stepwise = decode(input, nullptr);
    require(scheduled.opened == stepwise.opened, "the open does not depend on what follows it");
    if (scheduled.opened) {
        const uint64_t announced = stream_bounds::announced_frames(input.stream.data(), input.stream.size());
        const size_t headers = stream_bounds::headers(input.stream.data(), input.stream.size());
        for (const Decoding *decoding : {&scheduled, &stepwise}) {
            require(decoding->frames <= announced, "no more frames than the headers announce");
            // A block counts at most once for itself and once for frames lost before it.
            require(static_cast<size_t>(decoding->crc_errors) <= 2 * headers,
                    "no more damaged-block counts than two per header");
        }
    }
    if (!scheduled.idle && !stepwise.muted) {
        require(scheduled.words.size() == stepwise.words.size() &&
                    without(scheduled.words, stepwise.failed_blocks) ==
                        without(stepwise.words, stepwise.failed_blocks),
                "the frames do not depend on the request sizes");
        require(scheduled.crc_errors == stepwise.crc_errors,
                "the checksum errors do not depend on the request sizes");
        require(scheduled.sample_index == stepwise.sample_index,
                "the sample index does not depend on the request sizes");
    }
    const std::vector<TurnResult> at_once = decode_by_requests(input, true);
    const std::vector<TurnResult> one_by_one = decode_by_requests(input, false);
    require(at_once.size() == one_by_one.size(), "requests decoded at once end where one by one they end");
    for (size_t turn = 0; turn < at_once.size(); ++turn) {
        require(at_once[turn].words == one_by_one[turn].words,
                "requests decoded at once give the frames of the requests one by one");
        require(at_once[turn].crc_errors == one_by_one[turn].crc_errors,
                "requests decoded at once count the checksum errors of the requests one by one");
        require(at_once[turn].context == one_by_one[turn].context,
                "requests decoded at once leave the context and the input as the requests one by one");
    }
    return 0;
}
