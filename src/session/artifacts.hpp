#pragma once
// Where a session's recordings lie on disk, for the subsystems that write,
// upload and remove them: the system-audio file "{session}-{epoch}-tab.webm"
// directly in the private temporary folder, and the microphone files
// "{session}-mic-{n}.webm" in its folder "tollivance-recordings". The page and
// older runs of the program know these names, so they do not change.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tv::session::artifacts {

// The microphone recordings' folder inside the private temporary folder.
inline constexpr std::string_view kRecordingsFolder = "tollivance-recordings";
// The ending of a system-audio file name, after the epoch.
inline constexpr std::string_view kSystemAudioSuffix = "-tab.webm";
// The ending of every recording file name.
inline constexpr std::string_view kRecordingExtension = ".webm";
// Between the session and the counter in a microphone recording's label.
inline constexpr std::string_view kMicInfix = "-mic-";
// The largest capture epoch: epochs travel to the page as JSON numbers, which
// hold integers exactly up to 2^53 - 1.
inline constexpr uint64_t kMaxEpoch = 9'007'199'254'740'991ULL;

// "{session}-{epoch}-tab.webm".
std::string system_audio_file_name(std::string_view session_id, uint64_t epoch);
// "{session}-mic-{n}": the label of a microphone recording, and its file name
// without the extension.
std::string mic_label(std::string_view session_id, uint64_t n);
// private_temp_dir()/tollivance-recordings (not created here).
std::filesystem::path recordings_folder();

}  // namespace tv::session::artifacts
