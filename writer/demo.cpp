// The demo stream: a few seconds of a small tune, written as a common encoder would.
#include <algorithm>
#include <cmath>

#include "wavpack_writer.h"

namespace wvw {

namespace {

constexpr uint32_t demo_rate = 44100;
constexpr double pi = 3.14159265358979323846;

double note_frequency(int semitones_from_a4)
{
    return 440.0 * std::pow(2.0, semitones_from_a4 / 12.0);
}

// A plucked tone: a few harmonics under a fast attack and an exponential decay.
double pluck(double frequency, double t)
{
    if (t < 0)
        return 0;
    const double envelope = std::min(1.0, t * 200.0) * std::exp(-3.5 * t);
    return envelope * (std::sin(2 * pi * frequency * t) + 0.35 * std::sin(4 * pi * frequency * t) +
                       0.12 * std::sin(6 * pi * frequency * t));
}

} // namespace

std::vector<int32_t> demo_pcm()
{
    // C, G, A minor, F: the chord roots and the arpeggiated notes, in semitones from A4.
    static const int chords[4][3] = {{-9, -5, -2}, {-2, 2, 5}, {0, 3, 7}, {-4, 0, 3}};
    const double chord_seconds = 1.5;
    const double step_seconds = chord_seconds / 8;
    const uint32_t frames = static_cast<uint32_t>(4 * chord_seconds * demo_rate);
    std::vector<int32_t> pcm;
    pcm.reserve(size_t{frames} * 2);
    for (uint32_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / demo_rate;
        const int chord = std::min(3, static_cast<int>(t / chord_seconds));
        const double in_chord = t - chord * chord_seconds;
        const int step = static_cast<int>(in_chord / step_seconds);
        const double in_step = in_chord - step * step_seconds;
        const int *notes = chords[chord];

        const double melody = pluck(note_frequency(notes[step % 3] + 12 * (step / 3 % 2)), in_step);
        const double bass = pluck(note_frequency(notes[0] - 24), in_chord);
        double pad = 0;
        for (int i = 0; i < 3; ++i)
            pad += std::sin(2 * pi * note_frequency(notes[i]) * t);
        const double fade = std::min(1.0, std::min(t, 4 * chord_seconds - t) * 4);
        const double left = fade * (0.30 * melody + 0.28 * bass + 0.06 * pad);
        const double right = fade * (0.18 * melody + 0.28 * bass + 0.10 * pad);
        pcm.push_back(static_cast<int32_t>(std::lround(left * 32767)));
        pcm.push_back(static_cast<int32_t>(std::lround(right * 32767)));
    }
    return pcm;
}

StreamPlan demo_plan()
{
    StreamPlan plan;
    plan.sample_rate = demo_rate;
    plan.channel_groups = {2};
    plan.bytes_per_sample = 2;
    plan.joint_stereo = true;
    plan.passes = default_passes();
    plan.block_frames = {demo_rate / 2};
    // As encoders store it, so that a decode of the demo shows the check of the whole original.
    plan.md5 = Md5Place::last_audio_block;
    return plan;
}

} // namespace wvw
