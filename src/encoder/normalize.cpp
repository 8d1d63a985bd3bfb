#include "encoder/normalize.hpp"

#include <soxr.h>

#include <algorithm>
#include <cstring>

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

std::expected<std::vector<float>, std::string> normalize_samples(std::span<const float> samples,
                                                                 uint16_t channels) {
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

// How far the resampler's output can fall behind the due output: measured on a
// silent run in 10 ms buffers (its internal blocks make the lag swing), plus room
// for other buffer sizes.
std::expected<size_t, std::string> measure_lead(uint32_t in_rate) {
    soxr_error_t err = nullptr;
    soxr_t s = make_soxr(in_rate, &err);
    if (!s) return std::unexpected(err ? err : "unknown error");
    const size_t chunk = std::max<size_t>(1, in_rate / 100);
    std::vector<float> in(chunk, 0.0f);
    std::vector<float> out(static_cast<size_t>(chunk * 48000.0 / in_rate) + 4096);
    uint64_t tin = 0, tout = 0;
    int64_t max_lag = 0;
    // Two seconds, several internal blocks at every rate.
    for (uint64_t done = 0; done < 2ull * in_rate; done += chunk) {
        const float* p = in.data();
        size_t left = chunk;
        while (left > 0) {
            size_t idone = 0, odone = 0;
            if (auto e = soxr_process(s, p, left, &idone, out.data(), out.size(), &odone)) {
                soxr_delete(s);
                return std::unexpected(e);
            }
            p += idone;
            left -= idone;
            tout += odone;
            if (idone == 0 && odone == 0) break;
        }
        tin += chunk;
        int64_t due = static_cast<int64_t>(tin * 48000 / in_rate);
        max_lag = std::max(max_lag, due - static_cast<int64_t>(tout));
    }
    soxr_delete(s);
    return static_cast<size_t>(max_lag + max_lag / 4 + 64);
}

}  // namespace

std::expected<std::unique_ptr<StreamingResampler>, std::string> StreamingResampler::create(uint32_t in_rate) {
    if (in_rate == 0) return std::unexpected("Resampler create: input rate is 0");
    auto lead = measure_lead(in_rate);
    if (!lead) return std::unexpected("Resampler create: " + lead.error());
    soxr_error_t err = nullptr;
    soxr_t s = make_soxr(in_rate, &err);
    if (!s) return std::unexpected(std::string("Resampler create: ") + (err ? err : "unknown error"));
    std::unique_ptr<StreamingResampler> r(new StreamingResampler());
    r->soxr_ = s;
    r->in_rate_ = in_rate;
    r->lead_ = *lead;
    // Room for a second of audio plus the lead, so buffers of usual sizes never
    // allocate in the callback.
    r->fifo_.reserve(*lead + 2 * kOutRate);
    r->fifo_.assign(*lead, 0.0f);
    r->scratch_.resize(kOutRate);
    return r;
}

StreamingResampler::~StreamingResampler() {
    if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

std::expected<void, std::string> StreamingResampler::run(std::span<const float> in) {
    auto* s = static_cast<soxr_t>(soxr_);
    const float* p = in.data();
    size_t left = in.size();
    while (left > 0) {
        size_t idone = 0, odone = 0;
        if (auto e = soxr_process(s, p, left, &idone, scratch_.data(), scratch_.size(), &odone))
            return std::unexpected(std::string("Resample error: ") + e);
        fifo_.insert(fifo_.end(), scratch_.begin(), scratch_.begin() + static_cast<ptrdiff_t>(odone));
        p += idone;
        left -= idone;
        if (idone == 0 && odone == 0) return std::unexpected("Resample error: no progress");
    }
    return {};
}

std::expected<void, std::string> StreamingResampler::process(std::span<const float> in, std::vector<float>& out) {
    out.clear();
    if (auto r = run(in); !r) {
        soxr_clear(static_cast<soxr_t>(soxr_));
        fifo_.assign(lead_, 0.0f);
        fifo_head_ = 0;
        total_in_ += in.size();
        total_out_ = total_in_ * kOutRate / in_rate_;
        return r;
    }
    total_in_ += in.size();
    const uint64_t due_total = total_in_ * kOutRate / in_rate_;
    size_t due = static_cast<size_t>(due_total - total_out_);
    size_t avail = fifo_.size() - fifo_head_;
    size_t take = std::min(due, avail);
    out.reserve(due);
    out.insert(out.end(), fifo_.begin() + static_cast<ptrdiff_t>(fifo_head_),
               fifo_.begin() + static_cast<ptrdiff_t>(fifo_head_ + take));
    // Only if the filter ever lagged beyond its lead: pad so the length stays exact.
    out.resize(due, 0.0f);
    fifo_head_ += take;
    total_out_ = due_total;
    // Keep the queue compact without giving its storage back.
    if (fifo_head_ > 0 && (fifo_head_ >= fifo_.size() / 2 || fifo_.size() + kOutRate / 10 > fifo_.capacity())) {
        std::memmove(fifo_.data(), fifo_.data() + fifo_head_, (fifo_.size() - fifo_head_) * sizeof(float));
        fifo_.resize(fifo_.size() - fifo_head_);
        fifo_head_ = 0;
    }
    return {};
}

}  // namespace tv::encoder
