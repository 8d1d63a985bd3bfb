/*
 * Keeps live entries and the reasons for stale ones in two maps under the same key type, so a
 * capture id and epoch can be looked up in either. The calls that record a time or prune take the
 * current time as an argument, which lets one reading of the steady clock serve several calls.
 */
#pragma once
// The terminal store: each committed terminal result by its capture and epoch,
// with its acknowledgement, retirement and cleanup times, and what became of the
// entries it pruned.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio/terminal_record.hpp"
#include "platform/clock.hpp"

namespace tv::audio {

using SteadyTime = std::chrono::steady_clock::time_point;

struct TerminalKey {
    std::string capture_request_id;
    uint64_t epoch = 0;
    // Both members count: the same capture id under another epoch is a separate entry.
    bool operator==(const TerminalKey&) const = default;
};
struct TerminalKeyHash {
    size_t operator()(const TerminalKey& k) const noexcept {
        // Equal keys must hash alike, so the hash draws on the two members that equality compares.
        // The multiplication spreads small, neighbouring epochs over the high bits before the XOR.
        return std::hash<std::string>()(k.capture_request_id) ^
               (std::hash<uint64_t>()(k.epoch) * 0x9E3779B97F4A7C15ULL);
    }
};

// One millisecond short of 24 hours, which is 86,400,000 ms.
inline constexpr uint64_t kUnacknowledgedLimitMs = 86'399'999;
// 15 minutes: 15 * 60 * 1000 ms.
inline constexpr uint64_t kRetiredRemovalMs = 900'000;

struct TerminalEntry {
    SystemAudioStopResult result;
    std::string session_id;
    SteadyTime created_at;
    // An empty optional means the step has no recorded time.
    std::optional<SteadyTime> acked_at;
    std::optional<SteadyTime> retired_at;
    std::optional<SteadyTime> cleanup_completed_at;
    bool restart_required = false;
};

struct PrunedKey {
    TerminalKey key;
    bool restart_required = false;
};

class TerminalStore {
public:
    bool insert_at(SystemAudioStopResult result, std::string session_id, SteadyTime now);
    std::optional<SystemAudioStopResult> lookup(std::string_view id, std::optional<uint64_t> epoch) const;
    bool contains(std::string_view id, uint64_t epoch) const;
    bool is_retired(std::string_view id, uint64_t epoch) const;
    bool is_restart_required(std::string_view id, uint64_t epoch) const;
    bool set_cleanup_pending(std::string_view id, uint64_t epoch);
    bool mark_cleanup_complete(std::string_view id, uint64_t epoch, SteadyTime now);
    bool ack_at(std::string_view id, uint64_t epoch, std::string_view terminal_id, std::string_view session_id,
                SteadyTime now);
    bool retire_at(std::string_view id, uint64_t epoch, std::string_view terminal_id, std::string_view session_id,
                   SteadyTime now);
    std::vector<PrunedKey> prune_at(SteadyTime now);

    // A store whose entries are gone but which still holds stale reasons does not count as empty.
    bool empty() const { return entries.empty() && stale.empty(); }
    const TerminalEntry* entry(std::string_view id, uint64_t epoch) const;
    TerminalEntry* entry(std::string_view id, uint64_t epoch);

    std::unordered_map<TerminalKey, TerminalEntry, TerminalKeyHash> entries;
    std::unordered_map<TerminalKey, StaleReason, TerminalKeyHash> stale;

private:
    TerminalEntry* entry_of_terminal(std::string_view id, uint64_t epoch, std::string_view terminal_id,
                                     std::string_view session_id);
};

}  // namespace tv::audio
