#include "support/tone.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace tv::test {

size_t levels_off(std::span<const std::string> messages, double rms, double db) {
    size_t off = 0;
    for (const auto& m : messages) {
        const double level = nlohmann::json::parse(m).at("level").get<double>();
        if (!(level > 0) || std::fabs(20.0 * std::log10(level / rms)) > db) ++off;
    }
    return off;
}

std::vector<float> make_tone(double freq_hz, double amplitude, double seconds, int rate, int channels) {
    size_t frames = static_cast<size_t>(std::llround(seconds * rate));
    std::vector<float> out(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        float v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq_hz * i / rate));
        for (int c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
    return out;
}

double rms(std::span<const float> s) {
    if (s.empty()) return 0;
    double acc = 0;
    for (float v : s) acc += double(v) * v;
    return std::sqrt(acc / s.size());
}

float peak(std::span<const float> s) {
    float p = 0;
    for (float v : s) p = std::max(p, std::fabs(v));
    return p;
}

double goertzel_amplitude(std::span<const float> s, double f, int rate) {
    if (s.empty()) return 0;
    double w = 2.0 * std::numbers::pi * f / rate;
    double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : s) {
        double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::max(0.0, power)) / s.size();
}

double dominant_frequency(std::span<const float> s, int rate) {
    double best_f = 0, best_a = -1;
    for (double f = 100; f <= 8000; f += 20) {
        double a = goertzel_amplitude(s, f, rate);
        if (a > best_a) best_a = a, best_f = f;
    }
    double centre = best_f;
    for (double f = centre - 20; f <= centre + 20; f += 1) {
        double a = goertzel_amplitude(s, f, rate);
        if (a > best_a) best_a = a, best_f = f;
    }
    return best_f;
}

WavData read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    auto u16 = [&](size_t o) {
        uint16_t v;
        std::memcpy(&v, &bytes[o], 2);
        return v;
    };
    auto u32 = [&](size_t o) {
        uint32_t v;
        std::memcpy(&v, &bytes[o], 4);
        return v;
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) || std::memcmp(&bytes[8], "WAVE", 4))
        throw std::runtime_error("not a WAV file: " + path.string());
    WavData w;
    int format = 0, bits = 0;
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        uint32_t len = u32(pos + 4);
        size_t body = pos + 8;
        if (!std::memcmp(&bytes[pos], "fmt ", 4)) {
            format = u16(body);
            w.channels = u16(body + 2);
            w.rate = static_cast<int>(u32(body + 4));
            bits = u16(body + 14);
            if (format == 0xFFFE) format = u16(body + 24);
        } else if (!std::memcmp(&bytes[pos], "data", 4)) {
            size_t n = std::min<size_t>(len, bytes.size() - body);
            if (format == 1 && bits == 16) {
                for (size_t i = 0; i + 1 < n; i += 2)
                    w.samples.push_back(static_cast<int16_t>(u16(body + i)) / 32768.0f);
            } else if (format == 3 && bits == 32) {
                for (size_t i = 0; i + 3 < n; i += 4) {
                    float f;
                    std::memcpy(&f, &bytes[body + i], 4);
                    w.samples.push_back(f);
                }
            } else {
                throw std::runtime_error("unsupported WAV sample format in " + path.string());
            }
        }
        pos = body + len + (len & 1);
    }
    return w;
}

}  // namespace tv::test
