/*
 * Builds the compact JSON of an upload step and emits it as best effort.
 */
#include "upload/events.hpp"

#include "platform/json_util.hpp"

namespace tv::upload {

std::string upload_step_json(const UploadStepEvent& e) {
    platform::ordered_json j = platform::ordered_json::object();
    j["step"] = e.step;
    if (e.detail) j["detail"] = *e.detail;
    if (e.tab_r2_key) j["tabR2Key"] = *e.tab_r2_key;
    if (e.mic_r2_key) j["micR2Key"] = *e.mic_r2_key;
    return platform::dump_compact(j);
}

void emit_upload_step(framework::AppHandle& app, const UploadStepEvent& e) noexcept {
    // Serialising can throw too; an exception leaving this noexcept function would terminate the
    // process.
    try {
        (void)app.emit("upload-step", upload_step_json(e));
    } catch (...) {
    }
}

}  // namespace tv::upload
