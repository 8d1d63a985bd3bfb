/*
 * Checks the two tracks, builds the session body and posts it to the service. create_session runs
 * the steps in order: validation first, since it needs no credentials or network and yields the
 * duration that the body carries, then credentials, then the request. post_with_retry sends the
 * same body and token up to twice and answers the identifier from the reply. Errors travel back as
 * text, and progress events go out just before the body is built and after success.
 */
#include "upload/session_creation.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "auth/credentials.hpp"
#include "platform/utf8.hpp"
#include "upload/events.hpp"
#include "upload/recorder_metadata.hpp"

namespace tv::upload {
using platform::json;
using platform::ordered_json;

namespace {

bool is_unicode_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when `s` holds nothing but Unicode white space (or nothing at all).
bool blank(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        // next_scalar moves i forward itself, so the loop has no step. Bytes that do not decode
        // count as content, not as blank.
        const auto cp = platform::next_scalar(s, i);
        if (!cp || !is_unicode_space(*cp)) return false;
    }
    return true;
}

std::expected<std::string, std::string> post_with_retry(auth::HttpClient& client, const std::string& url,
                                                        const std::string& token, const std::string& payload) {
    // Both attempts send an identical body, recordingAttemptId included, with no pause between
    // them.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto r = client.post_json(url, payload, &token);
        if (!r) {
            // A first transport failure is retried whatever its cause; the second one decides the
            // error text.
            if (attempt == 1) continue;
            if (r.error().timed_out)
                return std::unexpected("Session creation request timed out after " + std::to_string(attempt) +
                                       " attempts");
            return std::unexpected("Session creation request failed: " + r.error().text);
        }
        if (r->status >= 200 && r->status <= 299) {
            std::expected<json, std::string> parsed = std::unexpected(std::string());
            if (r->body_error) parsed = std::unexpected(r->body_error->text);
            else parsed = platform::read_object(r->body, "struct CreateSessionResponse", {"id"});
            if (parsed) return (*parsed)["id"].get<std::string>();
            // A 2xx answer whose body could not be read or has no string id gives the caller
            // nothing to return, so it is retried like a lost request.
            if (attempt == 1) continue;
            if (r->body_error && r->body_error->timed_out)
                return std::unexpected("Session creation request timed out after " + std::to_string(attempt) +
                                       " attempts");
            return std::unexpected("Failed to parse session response: " + parsed.error());
        }
        const long s = r->status;
        // Only these statuses get a second try; others, such as 400 or 401, are reported at once.
        // On the second attempt the listed ones fall through to the same error.
        if (attempt == 1 && (s == 408 || s == 500 || s == 502 || s == 503 || s == 504)) continue;
        std::string text = r->body_error ? std::string() : r->body;
        return std::unexpected("Session creation failed (HTTP " + auth::status_text(s) + "): " + auth::excerpt(text));
    }
    return std::unexpected(std::string("Session creation request failed: no attempt was made"));
}

}  // namespace

std::expected<uint64_t, std::string> validate_uploaded_track_metadata(const UploadedTrackMetadata& tab,
                                                                      const UploadedTrackMetadata& mic) {
    bool any = false;
    double longest = 0;
    for (const UploadedTrackMetadata* t : {&tab, &mic}) {
        const std::string& n = t->name;
        // A track without a key must carry no figures and no participation; a track with a key
        // must carry all of them. A stream that took part but was not uploaded is thus refused
        // here instead of silently missing from the session.
        if (!t->key) {
            if (t->duration_secs || t->bytes || t->participating)
                return std::unexpected(n + " upload key, metrics, and participation are inconsistent");
            continue;
        }
        if (!t->duration_secs || !t->bytes || !t->participating)
            return std::unexpected(n + " upload key, metrics, and participation are inconsistent");
        if (blank(*t->key)) return std::unexpected(n + " upload key is empty");
        double d = *t->duration_secs;
        // isfinite keeps out NaN and infinity. The upper bounds here and below are inclusive:
        // 10800.0 s and 134217728 bytes pass.
        if (!std::isfinite(d) || !(d > 0) || d > kMaxTrackSeconds)
            return std::unexpected(n + " duration is outside the supported recording range");
        if (*t->bytes < 1 || *t->bytes > kMaxTrackBytes)
            return std::unexpected(n + " bytes are outside the supported artifact range");
        any = true;
        longest = std::max(longest, d);
    }
    if (!any) return std::unexpected(std::string("at least one uploaded track is required"));
    // Tracks of 61.5 s and 60 s give 62. The range check above keeps the cast in bounds.
    return static_cast<uint64_t>(std::round(longest));
}

std::string create_session_payload(const CreateSessionArgs& a, uint64_t duration_seconds) {
    json metadata = build_recorder_metadata(a.participating_streams, a.tab.duration_secs, a.tab.bytes,
                                            a.mic.duration_secs, a.mic.bytes, a.system_audio);
    // Absent values go out as explicit nulls, so the top level has the same members for each
    // session.
    ordered_json p = ordered_json::object();
    p["startedAt"] = a.started_at;
    p["tabAudioR2Key"] = a.tab.r2_key ? ordered_json(*a.tab.r2_key) : ordered_json(nullptr);
    p["micAudioR2Key"] = a.mic.r2_key ? ordered_json(*a.mic.r2_key) : ordered_json(nullptr);
    p["targetLanguage"] = a.target_language;
    p["tutorName"] = a.tutor_name ? ordered_json(*a.tutor_name) : ordered_json(nullptr);
    p["sessionTitle"] = a.session_title ? ordered_json(*a.session_title) : ordered_json(nullptr);
    p["sessionType"] = "tutor";
    p["recordingSource"] = "desktop_app";
    p["recordingAttemptId"] = a.session_id;
    p["durationSeconds"] = duration_seconds;
    p["languageCheckMode"] = "desktop_confirmation";
    // The metadata is a name-ordered map: its text keeps that order.
    p["recorderMetadata"] = ordered_json::parse(platform::dump_compact(metadata));
    return platform::dump_compact(p);
}

std::expected<std::string, std::string> create_session(framework::AppHandle& app, const CreateSessionArgs& a,
                                                       const SessionOptions& options) {
    auto has = [&](const char* name) {
        return std::find(a.participating_streams.begin(), a.participating_streams.end(), name) !=
               a.participating_streams.end();
    };
    // Participation comes from the stream list and the figures from the track records; validation
    // compares the two sources.
    UploadedTrackMetadata tab{"tab", a.tab.r2_key, a.tab.duration_secs, a.tab.bytes, has("tab")};
    UploadedTrackMetadata mic{"mic", a.mic.r2_key, a.mic.duration_secs, a.mic.bytes, has("mic")};
    auto duration = validate_uploaded_track_metadata(tab, mic);
    if (!duration) return std::unexpected(duration.error());

    auto creds = auth::read_credentials();
    if (!creds) return std::unexpected(creds.error());
    // The outer result reports a failed read; an empty inner value means that there are no stored
    // credentials.
    if (!creds->has_value()) return std::unexpected(std::string("Not authenticated"));
    const std::string base = auth::api_base();

    // Sent only once the inputs and credentials have passed. A later failure sends no closing
    // event and reaches the caller as the returned error.
    emit_upload_step(app, {.step = "creating_session"});
    const std::string payload = create_session_payload(a, *duration);
    std::unique_ptr<auth::HttpClient> client;
    try {
        client = std::make_unique<auth::HttpClient>(options.limits);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Failed to configure session creation request: ") + e.what());
    }
    auto id = post_with_retry(*client, base + "/api/sessions", (*creds)->token, payload);
    if (!id) return id;
    emit_upload_step(app, {.step = "done", .detail = *id});
    return id;
}

}  // namespace tv::upload
