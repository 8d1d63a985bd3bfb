#pragma once
// Session creation: checks the uploaded tracks' description, builds the session
// record with the recorder metadata and posts it to the service (two attempts).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "auth/http_client.hpp"
#include "framework/api.hpp"
#include "platform/json_util.hpp"

namespace tv::upload {

// What the page says of one uploaded track: where it lies at the service, how
// long it plays and its size.
struct UploadedTrack {
    std::optional<std::string> r2_key;
    std::optional<double> duration_secs;
    std::optional<uint64_t> bytes;
};

struct CreateSessionArgs {
    std::string session_id;
    std::string started_at;
    std::string target_language;
    std::optional<std::string> tutor_name;
    std::optional<std::string> session_title;
    std::vector<std::string> participating_streams;
    UploadedTrack tab;
    UploadedTrack mic;
    std::optional<platform::json> system_audio;
};

struct UploadedTrackMetadata {
    std::string name;  // "tab" or "mic"
    std::optional<std::string> key;
    std::optional<double> duration_secs;
    std::optional<uint64_t> bytes;
    bool participating = false;
};

// The session's duration in whole seconds (the longest track, halves rounded
// away from zero), or the first inconsistency found (tab first).
std::expected<uint64_t, std::string> validate_uploaded_track_metadata(const UploadedTrackMetadata& tab,
                                                                      const UploadedTrackMetadata& mic);

// The request body, members in their fixed order.
std::string create_session_payload(const CreateSessionArgs& args, uint64_t duration_seconds);

struct SessionOptions {
    auth::HttpLimits limits{.connect = std::chrono::seconds(5), .total = std::chrono::seconds(15)};
};

// Answers the new session's identifier at the service, or the error text.
std::expected<std::string, std::string> create_session(framework::AppHandle& app, const CreateSessionArgs& args,
                                                       const SessionOptions& options = {});

}  // namespace tv::upload
