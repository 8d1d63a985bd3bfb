#pragma once
// The "upload-step" event shared by track upload and session creation.
#include <optional>
#include <string>

#include "framework/api.hpp"

namespace tv::upload {

struct UploadStepEvent {
    std::string step;
    std::optional<std::string> detail{};
    std::optional<std::string> tab_r2_key{};
    std::optional<std::string> mic_r2_key{};
};

// {"step", "detail"?, "tabR2Key"?, "micR2Key"?}: unset members are left out.
std::string upload_step_json(const UploadStepEvent& e);

// Emits "upload-step"; a failed emission is ignored.
void emit_upload_step(framework::AppHandle& app, const UploadStepEvent& e) noexcept;

}  // namespace tv::upload
