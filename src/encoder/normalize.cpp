#include "encoder/normalize.hpp"

#include <soxr.h>

#include <algorithm>

namespace tv::encoder {

std::expected<void, std::string> normalize_samples_into(std::span<const float> samples, uint16_t channels,
                                                        std::vector<float>& out) {
    out.clear();
    if (channels == 0) return std::unexpected("Invalid channel count: " + std::to_string(channels));
    if (channels == 1) {
        out.assign(samples.begin(), samples.end());
        return {};
    }
    const size_t frames = samples.size() / channels;
    out.resize(frames);
    if (channels == 2) {
        for (size_t i = 0; i < frames; ++i) out[i] = (samples[2 * i] + samples[2 * i + 1]) * 0.5f;
    } else {
        for (size_t i = 0; i < frames; ++i) out[i] = samples[i * channels];
    }
    return {};
}

std::expected<std::vector<float>, std::string> normalize_samples(std::span<const float> samples, uint16_t channels) {
    std::vector<float> out;
    if (auto r = normalize_samples_into(samples, channels, out); !r) return std::unexpected(r.error());
    return out;
}

namespace {

soxr_t make_soxr(uint32_t in_rate, soxr_error_t* err) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    return soxr_create(static_cast<double>(in_rate), StreamingResampler::kOutRate, 1, err, &io, &q, nullptr);
}

}  // namespace

// soxr itself drops its filter's start-up from the head of its output: what it
// gives is aligned with the input from sample 0 and merely lags behind it until
// it is flushed. So nothing is padded here; only the flush at the end is needed.
std::expected<std::unique_ptr<StreamingResampler>, std::string> StreamingResampler::create(uint32_t in_rate) {
    if (in_rate == 0) return std::unexpected("Resampler create: input rate is 0");
    soxr_error_t err = nullptr;
    soxr_t s = make_soxr(in_rate, &err);
    if (!s) return std::unexpected(std::string("Resampler create: ") + (err ? err : "unknown error"));
    std::unique_ptr<StreamingResampler> r(new StreamingResampler());
    r->soxr_ = s;
    r->in_rate_ = in_rate;
    // Working room for soxr's output, made here so the callback never allocates.
    r->scratch_.resize(kOutRate);
    return r;
}

StreamingResampler::~StreamingResampler() {
    if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

void StreamingResampler::take(size_t n, std::vector<float>& out) {
    const size_t room = static_cast<size_t>(due() - total_out_);
    n = std::min(n, room);
    out.insert(out.end(), scratch_.begin(), scratch_.begin() + static_cast<ptrdiff_t>(n));
    total_out_ += n;
}

std::expected<void, std::string> StreamingResampler::process(std::span<const float> in, std::vector<float>& out) {
    out.clear();
    auto* s = static_cast<soxr_t>(soxr_);
    const float* p = in.data();
    size_t left = in.size();
    while (left > 0) {
        size_t idone = 0, odone = 0;
        soxr_error_t e = soxr_process(s, p, left, &idone, scratch_.data(), scratch_.size(), &odone);
        if (!e && idone == 0 && odone == 0) e = "no progress";
        if (e) {
            // That span is lost; the next buffer starts afresh at its own time.
            soxr_clear(s);
            total_in_ += left;
            total_out_ = due();
            return std::unexpected(std::string("Resample error: ") + e);
        }
        total_in_ += idone;
        take(odone, out);
        p += idone;
        left -= idone;
    }
    return {};
}

std::expected<void, std::string> StreamingResampler::finish(std::vector<float>& out) {
    out.clear();
    auto* s = static_cast<soxr_t>(soxr_);
    std::string error;
    while (total_out_ < due()) {
        size_t odone = 0;
        if (auto e = soxr_process(s, nullptr, 0, nullptr, scratch_.data(), scratch_.size(), &odone)) {
            error = std::string("Resample error: ") + e;
            break;
        }
        if (odone == 0) break;
        take(odone, out);
    }
    // Only if the filter ever gave less than due: pad, so the length stays exact.
    const auto missing = static_cast<size_t>(due() - total_out_);
    out.resize(out.size() + missing, 0.0f);
    total_out_ += missing;
    soxr_clear(s);
    if (!error.empty()) return std::unexpected(error);
    return {};
}

}  // namespace tv::encoder
