#pragma once
// Collects the bytes a sound-server record stream hands over (fragments of any
// size, often a few samples) into whole blocks of a fixed size, so that whoever
// receives them measures and pays per block, not per fragment.
//
// The storage is reserved by reset(), made when the stream is made; push(),
// push_silence() and flush() never allocate and never wait, so they may run in
// an audio callback. Not thread-safe: one caller at a time (the stream's loop
// thread, or a thread that holds the loop's lock).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tv::platform {

class BlockAccumulator {
public:
    // Blocks of `block_bytes` bytes (at least 1). Drops whatever was collected.
    void reset(size_t block_bytes) {
        block_.assign(std::max<size_t>(block_bytes, 1), 0);
        used_ = 0;
    }

    size_t block_bytes() const { return block_.size(); }
    // Bytes collected towards the next block.
    size_t pending() const { return used_; }

    // Appends `bytes`; calls `sink(std::span<const uint8_t>)` for every block that
    // fills up, in order.
    template <class Sink>
    void push(std::span<const uint8_t> bytes, Sink&& sink) {
        while (!bytes.empty()) {
            const size_t n = std::min(bytes.size(), block_.size() - used_);
            std::memcpy(block_.data() + used_, bytes.data(), n);
            bytes = bytes.subspan(n);
            fill(n, sink);
        }
    }

    // Appends `count` zero bytes (a hole in the stream is silence).
    template <class Sink>
    void push_silence(size_t count, Sink&& sink) {
        while (count > 0) {
            const size_t n = std::min(count, block_.size() - used_);
            std::memset(block_.data() + used_, 0, n);
            count -= n;
            fill(n, sink);
        }
    }

    // Hands on what was collected as one short block (nothing when empty). The
    // stream's end or pause: no collected sample is held back.
    template <class Sink>
    void flush(Sink&& sink) {
        if (used_ == 0) return;
        const size_t n = used_;
        used_ = 0;
        sink(std::span<const uint8_t>(block_.data(), n));
    }

private:
    template <class Sink>
    void fill(size_t n, Sink& sink) {
        used_ += n;
        if (used_ < block_.size()) return;
        used_ = 0;
        sink(std::span<const uint8_t>(block_.data(), block_.size()));
    }

    std::vector<uint8_t> block_;
    size_t used_ = 0;
};

}  // namespace tv::platform
