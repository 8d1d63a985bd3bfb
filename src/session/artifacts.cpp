/*
 * Joins recording names and the folder path from fixed parts: session "s1" with epoch 3 gives
 * "s1-3-tab.webm"; the session id is used as given, unchecked.
 */
#include "session/artifacts.hpp"

#include "platform/paths.hpp"

namespace tv::session::artifacts {

std::string system_audio_file_name(std::string_view session_id, uint64_t epoch) {
    return std::string(session_id) + "-" + std::to_string(epoch) + std::string(kSystemAudioSuffix);
}

std::string mic_label(std::string_view session_id, uint64_t n) {
    return std::string(session_id) + std::string(kMicInfix) + std::to_string(n);
}

std::filesystem::path recordings_folder() { return platform::private_temp_dir() / kRecordingsFolder; }

}  // namespace tv::session::artifacts
