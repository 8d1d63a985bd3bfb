/*
 * Runs one blocking HTTP request at a time through a reused libcurl handle and adds separate time
 * limits for the response head and body. Each request puts a Transfer on the stack; prepare()
 * resets the handle and points the callbacks at it, the method adds its own options, and perform()
 * runs the transfer. A callback that must stop it notes the cause in the Transfer and returns a
 * value that makes curl abort, and perform() turns that note into the error text. The URL helpers
 * at the end use curl's parser and need no client.
 */
#include "auth/http_client.hpp"
#include "platform/errno_text.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tv::auth {
namespace {

using Clock = std::chrono::steady_clock;

// Runs before the first handle is created; the once flag keeps clients built on several threads
// from initialising curl at the same time.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one request, reached by the callbacks through curl's user pointer, so it must
// outlive perform(). Both descriptors are borrowed and are not closed here.
struct Transfer {
    const HttpLimits* limits = nullptr;
    Clock::time_point start;
    Clock::time_point head_done_at;
    // Set at the end of the final (non-1xx) response head; interim answers
    // ("100 Continue") neither end the head's limit nor start the body's.
    bool head_done = false;
    bool in_interim = false;
    // Needed because curl reports a stop by on_progress as a callback abort, not as a timeout.
    bool phase_timeout = false;
    std::string phase;
    std::string body;
    uint64_t max_body = HttpClient::kMaxBody;
    // Borrowed from the caller. It is null for POST and PUT and may point to an empty function for
    // GET, so on_body tests both.
    const std::function<void(size_t)>* on_chunk = nullptr;
    bool body_overflow = false;
    // Body sink: a file instead of `body` when set.
    int out_fd = -1;
    uint64_t written = 0;
    std::string write_error;
    // Upload source.
    int fd = -1;
    // Bytes still to be sent; on_read stops at zero even when the file is longer.
    uint64_t remaining = 0;
    std::string read_error;
};

size_t on_header(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // A status line: an interim (1xx) answer is followed by another head.
        size_t sp = line.find(' ');
        // The digit after the first space decides: "HTTP/1.1 100 Continue" has its space at index
        // 8 and '1' at 9, so it is interim; "HTTP/2 200" has '2' at 7 and is final.
        t->in_interim = sp != std::string_view::npos && sp + 1 < line.size() && line[sp + 1] == '1';
        t->body.clear();
    } else if ((line == "\r\n" || line == "\n") && !t->head_done && !t->in_interim) {
        // Only the first final head sets the time, so a later blank line cannot restart the body's
        // limit.
        t->head_done = true;
        t->head_done_at = Clock::now();
    }
    return len;
}

// Returning anything but the length received makes curl fail the transfer.
size_t on_body(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    const uint64_t held = t->out_fd >= 0 ? t->written : t->body.size();
    // Checked before storing, so a piece that would cross the limit is dropped whole. With a limit
    // of 1048576 and 1048000 held, 576 more bytes fit exactly and 577 are refused.
    if (held + len > t->max_body) {
        t->body_overflow = true;
        return 0;
    }
    if (t->out_fd >= 0) {
        // write may take only part of the piece, so the loop goes on from where it stopped.
        for (size_t done = 0; done < len;) {
            const ssize_t w = ::write(t->out_fd, data + done, len - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                t->write_error = platform::errno_text(errno);
                return 0;
            }
            done += size_t(w);
        }
        t->written += len;
    } else {
        t->body.append(data, len);
    }
    if (t->on_chunk && *t->on_chunk) (*t->on_chunk)(len);
    return len;
}

// Fills curl's buffer with reads of at most 4096 bytes each.
size_t on_read(char* buf, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t room = size * n;
    size_t filled = 0;
    // A size of 5000 with ample room is read as 4096 and then 904 bytes. A call with nothing
    // remaining returns 0, which curl takes as the end of the upload.
    while (filled < room && t->remaining > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>({uint64_t(room - filled), uint64_t(4096), t->remaining}));
        ssize_t got = ::read(t->fd, buf + filled, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            t->read_error = platform::errno_text(errno);
            return CURL_READFUNC_ABORT;
        }
        // The declared length can no longer be met, and without this exit the loop would keep
        // reading at the end of the file.
        if (got == 0) {
            t->read_error = "the file ended before its declared size";
            return CURL_READFUNC_ABORT;
        }
        filled += static_cast<size_t>(got);
        t->remaining -= static_cast<uint64_t>(got);
    }
    return filled;
}

// Curl calls this during the transfer, also while no data moves, though less often then, so a
// limit can be overrun slightly. A nonzero return aborts. The head's limit counts from prepare(),
// so connecting and sending the request use it up too.
int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(p);
    auto now = Clock::now();
    if (!t->head_done && t->limits->head.count() > 0 && now - t->start > t->limits->head) {
        t->phase_timeout = true;
        t->phase = "waiting for the response";
        return 1;
    }
    if (t->head_done && t->limits->body.count() > 0 && now - t->head_done_at > t->limits->body) {
        t->phase_timeout = true;
        t->phase = "reading the response body";
        return 1;
    }
    return 0;
}

}  // namespace

struct HttpClient::Impl {
    CURL* h = nullptr;
    HttpLimits limits;
    char errbuf[CURL_ERROR_SIZE] = {};

    // Must come before a method's own options, because the reset discards them. Curl keeps the
    // pointers to `t` and errbuf, so neither may move before perform() returns.
    void prepare(const std::string& url, Transfer& t) {
        curl_easy_reset(h);  // keeps the connection cache
        // An earlier request's message would otherwise be reported for a failure that leaves no
        // text.
        errbuf[0] = 0;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps curl from using signals for its timeouts, which would disturb a program with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        if (limits.connect.count() > 0)
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
        if (limits.total.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
        if (limits.low_speed_bytes > 0) {
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
        }
        // Curl leaves the progress callback off by default; it is switched on only when a phase
        // limit needs it.
        if (limits.head.count() > 0 || limits.body.count() > 0) {
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        }
        t.limits = &limits;
        t.start = Clock::now();
    }

    // A GET whose body goes to `out_fd`, or into the response when it is -1.
    std::expected<HttpResponse, HttpError> get(const std::string& url, int out_fd, uint64_t max_body,
                                               const std::function<void(size_t)>& on_chunk) {
        Transfer t;
        t.max_body = max_body;
        t.out_fd = out_fd;
        t.on_chunk = &on_chunk;
        prepare(url, t);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        return perform(t);
    }

    // Gives one of three results: a full response, a response with body_error when the transfer
    // failed after the final head, or an error when it failed earlier. A GET over its size limit
    // is usually the second kind, so callers must look at body_error even when they hold a
    // response.
    std::expected<HttpResponse, HttpError> perform(Transfer& t) {
        CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (rc == CURLE_OK) return HttpResponse{status, std::move(t.body), std::nullopt};
        HttpError err;
        err.timed_out = rc == CURLE_OPERATION_TIMEDOUT || t.phase_timeout;
        // The callbacks' notes come first, since curl's own text would only tell of an aborted
        // callback or a failed write.
        if (t.phase_timeout) {
            err.text = "timed out " + t.phase;
        } else if (!t.read_error.empty()) {
            err.text = "reading the file failed: " + t.read_error;
        } else if (!t.write_error.empty()) {
            err.text = "writing the file failed: " + t.write_error;
        } else if (t.body_overflow) {
            err.text = "the response body is too large";
        } else {
            err.text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        }
        // Keeps the status usable, as with a 401 whose body broke off; the partial body is
        // dropped.
        if (t.head_done && status > 0) {
            return HttpResponse{status, {}, std::move(err)};
        }
        return std::unexpected(std::move(err));
    }
};

HttpClient::HttpClient(HttpLimits limits) : impl_(new Impl) {
    global_init_once();
    impl_->h = curl_easy_init();
    // The destructor does not run when a constructor throws, so impl_ is freed here.
    if (!impl_->h) {
        delete impl_;
        throw std::runtime_error("the HTTP client could not be created");
    }
    impl_->limits = limits;
}

// Takes effect at the next prepare(), which copies the limits into the handle.
void HttpClient::set_limits(HttpLimits limits) { impl_->limits = limits; }

HttpClient::~HttpClient() {
    curl_easy_cleanup(impl_->h);
    delete impl_;
}

std::expected<HttpResponse, HttpError> HttpClient::post_json(const std::string& url, const std::string& body,
                                                             const std::string* bearer) {
    Transfer t;
    impl_->prepare(url, t);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string auth;
    if (bearer) {
        auth = "Authorization: Bearer " + *bearer;
        headers = curl_slist_append(headers, auth.c_str());
    }
    curl_easy_setopt(impl_->h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(impl_->h, CURLOPT_POST, 1L);
    // Curl does not copy this data, so `body` must stay unchanged until perform() returns. The
    // explicit size below lets it contain zero bytes.
    curl_easy_setopt(impl_->h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(impl_->h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    auto r = impl_->perform(t);
    // The handle outlives the list and must not keep a pointer to it once it is freed.
    curl_easy_setopt(impl_->h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    // The header text held the token: wipe it.
    if (!auth.empty()) std::fill(auth.begin(), auth.end(), '\0');
    return r;
}

std::expected<HttpResponse, HttpError> HttpClient::get(const std::string& url, size_t max_body,
                                                       const std::function<void(size_t)>& on_chunk) {
    return impl_->get(url, -1, max_body, on_chunk);
}

std::expected<HttpResponse, HttpError> HttpClient::get_to_file(const std::string& url, int fd, uint64_t max_body,
                                                               const std::function<void(size_t)>& on_chunk) {
    return impl_->get(url, fd, max_body, on_chunk);
}

// Reading moves the offset of `fd`, so a caller that repeats the upload must first seek back.
std::expected<HttpResponse, HttpError> HttpClient::put_file(const std::string& url, int fd, uint64_t size,
                                                            const std::string& content_type) {
    Transfer t;
    t.fd = fd;
    t.remaining = size;
    impl_->prepare(url, t);
    std::string ct = "Content-Type: " + content_type;
    curl_slist* headers = curl_slist_append(nullptr, ct.c_str());
    // Send the body at once rather than waiting for an interim answer.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(impl_->h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(impl_->h, CURLOPT_UPLOAD, 1L);
    // Becomes the Content-Length and must equal `remaining`, which on_read counts down.
    curl_easy_setopt(impl_->h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(impl_->h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(impl_->h, CURLOPT_READDATA, &t);
    auto r = impl_->perform(t);
    curl_easy_setopt(impl_->h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return r;
}

std::string status_text(long status) {
    const char* reason = nullptr;
    switch (status) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 429: reason = "Too Many Requests"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        default: break;
    }
    std::string s = std::to_string(status);
    if (reason) s += std::string(" ") + reason;
    return s;
}

std::string excerpt(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // text[cut] is the first byte left out, and it exists because the text is longer than
    // max_bytes. For "aé" (61 C3 A9) and a limit of 2, cut moves from 2 to 1 and the result is
    // "a…". The mark's three bytes come on top of the limit.
    size_t cut = max_bytes;
    // Step back over UTF-8 continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

namespace {
struct UrlParts {
    std::string scheme, host;
};
// Returns nothing when curl cannot parse the URL; with flags 0 that includes a bare host name
// without a scheme.
std::optional<UrlParts> split_url(std::string_view url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::string s(url);
    std::optional<UrlParts> out;
    if (curl_url_set(u, CURLUPART_URL, s.c_str(), 0) == CURLUE_OK) {
        // Start as null so that both can be freed even when a lookup fails; UrlParts holds copies.
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            out = UrlParts{scheme, host};
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return out;
}
}  // namespace

std::string url_host(std::string_view url) {
    auto p = split_url(url);
    return p ? p->host : std::string();
}

bool is_loopback_http_url(std::string_view url) {
    auto p = split_url(url);
    if (!p || p->scheme != "http") return false;
    // Curl returns an IPv6 host with its brackets, hence the bracketed form here.
    if (p->host == "localhost" || p->host == "[::1]") return true;
    in_addr a{};
    if (inet_pton(AF_INET, p->host.c_str(), &a) == 1) {
        return (ntohl(a.s_addr) >> 24) == 127;
    }
    return false;
}

bool is_acceptable_upload_url(std::string_view url) {
    auto p = split_url(url);
    if (!p) return false;
    // Plain http passes only where the traffic stays on this machine.
    return p->scheme == "https" || is_loopback_http_url(url);
}

}  // namespace tv::auth
