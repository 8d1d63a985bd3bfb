/*
 * Sends a session's tab and microphone recordings to storage, one after the other, and answers
 * with the storage key of each. start_upload checks the credentials, builds one CallContext that
 * both tracks share, and decides which track goes first and which failures end the command. For
 * each track, upload_track announces the step and any failure around upload_single_file, which
 * runs the attempts. Each attempt obtains its descriptor from open_session_recording, so a path
 * supplied by the page is checked against the session before any byte is read.
 */
#include "upload/track_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "auth/credentials.hpp"
#include "platform/errno_text.hpp"
#include "platform/owned_fd.hpp"
#include "platform/paths.hpp"
#include "session/artifacts.hpp"
#include "session/session_id.hpp"
#include "upload/events.hpp"
#include "upload/session_files.hpp"

namespace tv::upload {
namespace fs = std::filesystem;
using platform::json;
using platform::ordered_json;

namespace {

using session::artifacts::kMaxEpoch;
using session::artifacts::kRecordingsFolder;

// A decimal number from 1 to kMaxEpoch without leading zeros.
bool is_counter(std::string_view s) {
    // Sixteen digits at most keeps the value far below the 64-bit limit, so the parse can't
    // overflow.
    if (s.empty() || s[0] == '0' || s.size() > 16) return false;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The parse stops at the first non-digit, so "12a" yields 12 with characters left over;
    // comparing the end pointer refuses it.
    return ec == std::errc() && p == s.data() + s.size() && v >= 1 && v <= kMaxEpoch;
}

bool is_tab_name(std::string_view name, std::string_view sid) {
    // {sid}-{epoch}-tab.webm
    if (!name.starts_with(sid) || name.size() <= sid.size() + 1 || name[sid.size()] != '-') return false;
    // What lies between the session id and the suffix must be a counter and nothing else. For
    // session "a", "a-12-tab.webm" leaves "12" and passes, while "a-b-12-tab.webm" leaves "b-12"
    // and is refused, so a longer session id that starts the same way doesn't match.
    std::string_view rest = name.substr(sid.size() + 1);
    constexpr std::string_view tail = session::artifacts::kSystemAudioSuffix;
    if (!rest.ends_with(tail)) return false;
    return is_counter(rest.substr(0, rest.size() - tail.size()));
}

std::string upload_error_text(const std::string& fixed, int attempt, const std::string& text) {
    return fixed + " (attempt " + std::to_string(attempt) + "): " + text;
}

// Holds references to the app, client and options, so it must not outlive the start_upload call
// that builds it. The client's limits are changed during each attempt, so the tracks have to run
// one after the other.
struct CallContext {
    framework::AppHandle& app;
    auth::HttpClient& client;
    std::string base;
    std::string token;
    std::string session_id;
    const UploadOptions& options;
};

std::expected<std::string, std::string> upload_single_file(CallContext& ctx, const std::string& label,
                                                           const std::string& path) {
    const bool tab = label == "tab";
    std::string last_error;
    // Only an HTTP status outside 2xx leads to another attempt, and it follows without a pause. A
    // failed open, a transport error or an unusable presign answer ends the track at once.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // Opened anew for each attempt, so that a retry starts at offset zero whatever an earlier
        // PUT has read.
        auto opened = open_session_recording(ctx.session_id, path, tab);
        if (!opened) return std::unexpected("Failed to open file " + path + ": " + opened.error());
        platform::OwnedFd file(*opened);
        struct stat st {};
        if (::fstat(file.get(), &st) != 0)
            return std::unexpected("Failed to read file metadata: " + platform::errno_text(errno));
        // One size serves both the presign declaration and the PUT, so the two agree within an
        // attempt.
        const uint64_t size = static_cast<uint64_t>(st.st_size);

        ordered_json body = ordered_json::object();
        body["contentType"] = kTrackContentType;
        body["declaredSize"] = size;
        body["fileType"] = label;
        body["sessionId"] = ctx.session_id;
        ctx.client.set_limits(ctx.options.presign_limits);
        auto presign = ctx.client.post_json(ctx.base + "/api/upload/presign", platform::dump_compact(body), &ctx.token);
        if (!presign)
            return std::unexpected(upload_error_text("Presign request failed", attempt, presign.error().text));
        if (presign->status < 200 || presign->status > 299) {
            // An error body that couldn't be read is left out of the message; the status alone
            // still counts as the failure.
            std::string text = presign->body_error ? std::string() : presign->body;
            last_error = "Presign failed (HTTP " + auth::status_text(presign->status) + "): " + auth::excerpt(text);
            continue;
        }
        if (presign->body_error)
            return std::unexpected("Failed to parse presign response: " + presign->body_error->text);
        auto answer = platform::read_object(presign->body, "struct PresignResponse", {"url", "key"});
        if (!answer) return std::unexpected("Failed to parse presign response: " + answer.error());
        const std::string url = (*answer)["url"];
        std::string key = (*answer)["key"];

        // The presigned URL receives the file only over TLS, or on this machine.
        if (!auth::is_acceptable_upload_url(url)) {
            return std::unexpected(upload_error_text("PUT upload failed", attempt,
                                                     "the upload URL is neither https nor a loopback address"));
        }
        // Replaces the presign limits on the shared client; without this the PUT would run under
        // their overall time limit.
        ctx.client.set_limits(ctx.options.limits);
        auto put = ctx.client.put_file(url, file.get(), size, kTrackContentType);
        if (!put) return std::unexpected(upload_error_text("PUT upload failed", attempt, put.error().text));
        // The key comes from the presign answer. The status alone decides success, so the PUT's
        // own body isn't looked at.
        if (put->status >= 200 && put->status <= 299) return key;
        std::string text = put->body_error ? std::string() : put->body;
        last_error = "PUT failed (HTTP " + auth::status_text(put->status) + ", attempt " + std::to_string(attempt) +
                     "): " + auth::excerpt(text);
    }
    // Reached only after three refused statuses, each of which set the text; the last one is
    // reported.
    return std::unexpected(last_error);
}

std::expected<std::string, std::string> upload_track(CallContext& ctx, const std::string& label,
                                                     const std::string& path) {
    emit_upload_step(ctx.app, {.step = "uploading_" + label});
    auto r = upload_single_file(ctx, label, path);
    if (!r) {
        // An "error" step covers this track only: the other one may still succeed and
        // "upload_complete" may follow.
        emit_upload_step(
            ctx.app, {.step = "error",
                      .detail = std::string(label == "tab" ? "Tab" : "Mic") + " audio upload failed: " + r.error()});
    }
    return r;
}

}  // namespace

std::expected<int, std::string> open_session_recording(const std::string& session_id, const std::string& path,
                                                       bool tab) {
    const std::string refused = "not a recording of this session";
    if (!session::validate_session_id(session_id)) return std::unexpected(refused);
    fs::path given(path);
    if (!given.is_absolute()) return std::unexpected(refused);
    // Works on the text alone: "/t/x/../a-1-tab.webm" becomes "/t/a-1-tab.webm". A path ending in
    // a slash has an empty file name, which the name check below refuses.
    fs::path normal = given.lexically_normal();
    const std::string name = normal.filename().string();
    fs::path temp;
    try {
        temp = platform::private_temp_dir();
    } catch (const platform::PathError& e) {
        return std::unexpected(std::string(e.what()));
    }
    // The page may name the file through the folder as written or as resolved
    // (the microphone's paths are canonical), so both sides are compared resolved.
    // Our side does not resolve the recordings folder itself: a link in its place
    // leads elsewhere and is refused (and the walk below never follows one).
    std::error_code ec;
    const fs::path resolved_temp = fs::canonical(temp, ec);
    if (ec) return std::unexpected(ec.message());
    const fs::path expected_dir = tab ? resolved_temp : resolved_temp / kRecordingsFolder;
    // Only the parent is resolved. Resolving the whole path would replace a link in the file's
    // place by its target and hide it from the checks.
    const fs::path given_dir = fs::weakly_canonical(normal.parent_path(), ec);
    if (ec || given_dir != expected_dir) return std::unexpected(refused);
    if (tab ? !is_tab_name(name, session_id) : !is_session_mic_artifact(name, session_id))
        return std::unexpected(refused);

    // Walk down from the private folder without following a link at any step.
    platform::OwnedFd dir(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(platform::errno_text(errno));
    if (!tab) {
        // Opened relative to the descriptor already held, so renaming the temporary folder in the
        // meantime can't redirect the walk.
        platform::OwnedFd sub(::openat(dir.get(), std::string(kRecordingsFolder).c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) return std::unexpected(platform::errno_text(errno));
        dir = std::move(sub);
    }
    // Non-blocking, so that a FIFO in the file's place cannot hold the open.
    platform::OwnedFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(platform::errno_text(errno));
    struct stat st {};
    // Asks the open descriptor rather than the path, so the type checked is that of the very file
    // handed out.
    if (::fstat(file.get(), &st) != 0) return std::unexpected(platform::errno_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    // The non-blocking flag was needed for the open only; it is cleared for the later reads.
    int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Ownership passes to the caller, which must close the descriptor; the error returns above
    // leave that to OwnedFd.
    return file.release();
}

std::expected<ordered_json, std::string> start_upload(framework::AppHandle& app, const StartUploadArgs& args,
                                                      const UploadOptions& options) {
    auto creds = auth::read_credentials();
    if (!creds) return std::unexpected(creds.error());
    // Two layers: the outer one reports a failed read of the credentials, the inner one is empty
    // when none are stored.
    if (!creds->has_value()) return std::unexpected(std::string("Not authenticated"));

    if (args.tab_known_silent && args.tab_path && !args.mic_path) {
        return std::unexpected(std::string("A silent tutor track can't be uploaded without microphone audio"));
    }
    std::unique_ptr<auth::HttpClient> client;
    try {
        client = std::make_unique<auth::HttpClient>(options.limits);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    CallContext ctx{app, *client, auth::api_base(), (*creds)->token, args.session_id, options};

    std::optional<std::string> tab_key, mic_key;
    // A silent tab track is of no use without the microphone, so the microphone goes first and its
    // failure ends the command before the tab is sent. A tab failure afterwards only leaves its
    // key empty.
    if (args.tab_known_silent && args.tab_path && args.mic_path) {
        auto mic = upload_track(ctx, "mic", *args.mic_path);
        if (!mic) return std::unexpected("Mic audio upload failed: " + mic.error());
        mic_key = *mic;
        if (auto tab = upload_track(ctx, "tab", *args.tab_path)) tab_key = *tab;
    } else {
        // Here the tracks are independent: a failure has already been announced by upload_track,
        // and one key is enough for the command to succeed.
        if (args.tab_path) {
            if (auto tab = upload_track(ctx, "tab", *args.tab_path)) tab_key = *tab;
        }
        if (args.mic_path) {
            if (auto mic = upload_track(ctx, "mic", *args.mic_path)) mic_key = *mic;
        }
    }
    if (!tab_key && !mic_key) return std::unexpected(std::string("Both uploads failed"));
    emit_upload_step(app, {.step = "upload_complete", .tab_r2_key = tab_key, .mic_r2_key = mic_key});
    ordered_json result = ordered_json::object();
    // Both members are present in the answer, with null for a track that has no key.
    result["tab_r2_key"] = tab_key ? ordered_json(*tab_key) : ordered_json(nullptr);
    result["mic_r2_key"] = mic_key ? ordered_json(*mic_key) : ordered_json(nullptr);
    return result;
}

}  // namespace tv::upload
