#pragma once
// A small HTTP client over libcurl for the service's API and the object storage.
// Every handle speaks http and https only and never follows a redirect. One
// client keeps one handle, so consecutive requests of one client reuse their
// connections. Not thread-safe: one client per call.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tv::auth {

struct HttpLimits {
    // Zero means "no limit of our own" (the library's defaults apply).
    std::chrono::milliseconds connect{0};
    // Whole request, from sending it to the end of the response body.
    std::chrono::milliseconds total{0};
    // From sending the request until the response head has arrived.
    std::chrono::milliseconds head{0};
    // From the end of the response head until the end of the body.
    std::chrono::milliseconds body{0};
    // Abort when fewer than `low_speed_bytes` per second move for `low_speed_time`.
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
};

struct HttpError {
    std::string text;  // the client's description
    bool timed_out = false;
};

struct HttpResponse {
    long status = 0;
    std::string body;                     // at most max_body bytes
    std::optional<HttpError> body_error;  // the head arrived but the body could not be read
};

class HttpClient {
public:
    // Largest response body kept; a longer one counts as unreadable.
    static constexpr size_t kMaxBody = 1 << 20;

    explicit HttpClient(HttpLimits limits = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The limits of the requests that follow.
    void set_limits(HttpLimits limits);

    // POST `body` as application/json, with "Authorization: Bearer {bearer}" when given.
    std::expected<HttpResponse, HttpError> post_json(const std::string& url, const std::string& body,
                                                     const std::string* bearer = nullptr);

    // GET `url`, keeping at most `max_body` bytes of the body (a longer body
    // fails the request). `on_chunk`, when given, hears the length of each piece
    // of the body as it arrives.
    std::expected<HttpResponse, HttpError> get(const std::string& url, size_t max_body = kMaxBody,
                                               const std::function<void(size_t)>& on_chunk = {});

    // GET `url`, writing the body to `fd` as it arrives instead of keeping it;
    // a body longer than `max_body` fails the request. The answer's body is
    // empty. `on_chunk` as for get.
    std::expected<HttpResponse, HttpError> get_to_file(const std::string& url, int fd, uint64_t max_body,
                                                       const std::function<void(size_t)>& on_chunk = {});

    // PUT exactly `size` bytes read from `fd` (from its current offset) with the
    // given content type and Content-Length. The file is read in reads of at
    // most 4096 bytes; fewer bytes than `size` fails the request.
    std::expected<HttpResponse, HttpError> put_file(const std::string& url, int fd, uint64_t size,
                                                    const std::string& content_type);

private:
    struct Impl;
    Impl* impl_;
};

// "401 Unauthorized", "503 Service Unavailable", ... (the bare number for an
// unknown code, as "599").
std::string status_text(long status);

// The first `max_bytes` of `text` (cut at a UTF-8 character boundary), with "…"
// appended when something was cut.
std::string excerpt(std::string_view text, size_t max_bytes = 1024);

// The host of `url` (without port or credentials), or "" when it is not a URL.
// What an error may say of an address whose path or query carries a secret.
std::string url_host(std::string_view url);

// True for http URLs whose host is a loopback address (127.0.0.0/8, [::1], localhost).
bool is_loopback_http_url(std::string_view url);
// True for https URLs, or loopback http URLs.
bool is_acceptable_upload_url(std::string_view url);

}  // namespace tv::auth
