#pragma once
// Signal helpers for tests: make tones, measure level and the dominant frequency.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tv::test {

std::vector<float> make_tone(double freq_hz, double amplitude, double seconds, int rate = 48000, int channels = 1);

double rms(std::span<const float> samples);
float peak(std::span<const float> samples);

// Power of `freq_hz` in `samples` (Goertzel), normalised so that a pure sine
// of amplitude A gives about A.
double goertzel_amplitude(std::span<const float> samples, double freq_hz, int rate = 48000);

// The frequency with the most power among 20 Hz steps from 100 Hz to 8 kHz,
// refined to 1 Hz around the best step.
double dominant_frequency(std::span<const float> samples, int rate = 48000);

// How many of the level messages ({"stream", "level", "peak"} JSON) read a level
// more than `db` decibels away from `rms` (a level of 0 is always away).
size_t levels_off(std::span<const std::string> messages, double rms, double db);

// Reads a 16-bit PCM or 32-bit float WAV file into interleaved floats.
struct WavData {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;
};
WavData read_wav(const std::filesystem::path& path);

}  // namespace tv::test
