// Whole blocks out of fragments of any size.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "platform/block_accumulator.hpp"

namespace {

// Callable sink handed to push, push_silence and flush. It copies the bytes because the span it
// gets does not own them, and joined() strings the blocks together in arrival order so the test
// can compare them with what was sent.
struct Blocks {
    std::vector<std::vector<uint8_t>> got;
    void operator()(std::span<const uint8_t> b) { got.emplace_back(b.begin(), b.end()); }
    std::vector<uint8_t> joined() const {
        std::vector<uint8_t> all;
        for (const auto& b : got) all.insert(all.end(), b.begin(), b.end());
        return all;
    }
};

}  // namespace

TEST(BlockAccumulator, FragmentsOfAnySizeBecomeWholeBlocksAndStopFlushesTheRest) {
    // Fragment sizes in bytes; 0 stands for a hole of 7 bytes (silence).
    struct Case {
        const char* what;
        size_t block;
        std::vector<size_t> fragments;
    };
    const Case cases[] = {
        {"tiny fragments", 16, {4, 4, 8, 12, 4, 4, 4}},
        {"one fragment spanning several blocks", 16, {52}},
        {"exact blocks leave nothing to flush", 16, {16, 8, 8}},
        {"holes between data", 16, {3, 0, 9, 0, 0, 1}},
        {"block of one byte", 1, {5, 0, 2}},
    };
    for (const auto& c : cases) {
        tv::platform::BlockAccumulator acc;
        acc.reset(c.block);
        Blocks blocks;
        std::vector<uint8_t> sent;
        // Data bytes count up from 1 and the longest case sends 52, so none is 0 and a lost,
        // repeated or swapped byte cannot pass for silence.
        uint8_t next = 1;
        for (size_t f : c.fragments) {
            if (f == 0) {
                acc.push_silence(7, blocks);
                sent.insert(sent.end(), 7, 0);
                continue;
            }
            std::vector<uint8_t> frag(f);
            for (auto& b : frag) b = next++;
            acc.push(frag, blocks);
            sent.insert(sent.end(), frag.begin(), frag.end());
        }
        for (const auto& b : blocks.got) EXPECT_EQ(b.size(), c.block) << c.what;  // only whole blocks so far
        // The first case sends 40 bytes into blocks of 16: two blocks are out and 8 bytes wait
        // here.
        EXPECT_EQ(acc.pending(), sent.size() % c.block) << c.what;
        const size_t whole = blocks.got.size();
        acc.flush(blocks);
        // A flush adds one short block when a remainder waits, and none otherwise. The holes case
        // sends 3+7+9+7+7+1 = 34 bytes, so two whole blocks are followed by one of 2 bytes; the 32
        // bytes of the exact case leave the count at two.
        EXPECT_EQ(blocks.got.size(), whole + (sent.size() % c.block ? 1 : 0)) << c.what;
        EXPECT_EQ(blocks.joined(), sent) << c.what;  // every byte, in order, once
        acc.flush(blocks);                           // a second flush hands on nothing
        EXPECT_EQ(blocks.joined(), sent) << c.what;
        EXPECT_EQ(acc.pending(), 0u) << c.what;
    }
}
