#pragma once
// Track upload: each recording of a session goes to object storage through a
// presigned URL that the service issues (presign, then PUT, up to 3 attempts).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "auth/http_client.hpp"
#include "framework/api.hpp"
#include "platform/json_util.hpp"

namespace tv::upload {

inline constexpr const char* kTrackContentType = "audio/webm;codecs=opus";

struct StartUploadArgs {
    std::string session_id;
    std::optional<std::string> tab_path;
    std::optional<std::string> mic_path;
    bool tab_known_silent = false;
};

struct UploadOptions {
    // The presign call is small: it has an overall limit.
    auth::HttpLimits presign_limits{.connect = std::chrono::seconds(30), .total = std::chrono::seconds(60)};
    // The PUT has no overall limit (a slow but moving upload of a whole recording
    // goes on); a connection that cannot be made is given up, and so is one that
    // moves less than 1 KiB/s over 60 s. Any working link clears that floor many
    // times over (a recording is written at about 4 KiB/s), while a peer dripping
    // a few bytes a second can no longer hold the upload for hours.
    auth::HttpLimits limits{
        .connect = std::chrono::seconds(30), .low_speed_bytes = 1024, .low_speed_time = std::chrono::seconds(60)};
};

// Opens a session's recording for reading. Only this session's artifacts are
// accepted: a regular file (no link followed) named "{sessionId}-{epoch}-tab.webm"
// directly in the private temporary folder (tab), or a microphone artifact of
// the session (`is_session_mic_artifact`, "{sessionId}-mic-{n}.webm" with n
// from 0) in its folder "tollivance-recordings" (mic). The folder may be named
// through links (the microphone hands out canonical paths); the file itself may
// not be a link. The error is the text that follows "Failed to open file {path}: ".
// The descriptor is close-on-exec.
std::expected<int, std::string> open_session_recording(const std::string& session_id, const std::string& path,
                                                       bool tab);

// Answers {"tab_r2_key", "mic_r2_key"} or the command's error text; announces
// its steps on "upload-step".
std::expected<platform::ordered_json, std::string> start_upload(framework::AppHandle& app, const StartUploadArgs& args,
                                                                const UploadOptions& options = {});

}  // namespace tv::upload
