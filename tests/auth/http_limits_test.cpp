// The HTTP client's limits against peers that try to hold a request open.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <chrono>
#include <thread>

#include "auth/http_client.hpp"
#include "support/hostile_http.hpp"
#include "support/temp_dir.hpp"

namespace {
using namespace std::chrono_literals;
using tv::auth::HttpClient;
using tv::auth::HttpLimits;
using tv::test::HostileHttp;

// Repeats `chunk` every `every` until the client goes away or the server stops.
auto repeat(std::string first, std::string chunk, std::chrono::milliseconds every) {
    // Captures by copy, because the returned function runs after this call's arguments are gone.
    return [=](int fd, const std::function<bool()>& stopping) {
        if (!HostileHttp::send_all(fd, first)) return;
        // Bounded so that the server ends even if the client never gives up: 600 rounds of 50 ms
        // are 30 s, far beyond the limits tested. A failed send means the client has left and ends
        // the loop sooner.
        for (int i = 0; i < 600 && !stopping(); ++i) {
            if (!HostileHttp::send_all(fd, chunk)) return;
            std::this_thread::sleep_for(every);
        }
    };
}

TEST(HttpLimits, PeersThatNeverFinishEndAtTheLimits) {
    struct Case {
        const char* name;
        std::function<void(int, const std::function<bool()>&)> behave;
        HttpLimits limits;
        const char* error;
    };
    // An interim answer every 50 ms comes about ten times within 500 ms, so a limit that restarted
    // with each one would never run out. The dripping body would need 10000 s for its 100000
    // bytes, and the total of 1 s has to end it although data keeps coming.
    const Case cases[] = {
        {"interim answers do not restart the head's limit",
         repeat("", "HTTP/1.1 100 Continue\r\n\r\n", 50ms),
         {.head = 500ms},
         "timed out waiting for the response"},
        {"interim answers do not restart the body's limit",
         repeat("HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\n", 50ms),
         {.head = 500ms, .body = 500ms},
         "timed out waiting for the response"},
        {"a dripping body ends at the overall limit",
         repeat("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "x", 100ms),
         {.total = 1s},
         "Operation timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostileHttp server(c.behave);
        HttpClient client(c.limits);
        auto r = client.post_json(server.base_url() + "/api/x", "{}");
        std::optional<tv::auth::HttpError> err;
        // A timeout before the head leaves no response at all, while one during the body comes
        // with the response as body_error. Both are folded into one error for the checks.
        if (!r) err = r.error();
        else if (r->body_error) err = r->body_error;
        ASSERT_TRUE(err.has_value()) << "the request ended without an error";
        EXPECT_TRUE(err->timed_out) << err->text;
        EXPECT_NE(err->text.find(c.error), std::string::npos) << err->text;
    }
}

// An upload into a peer that stops reading falls under the throughput floor.
TEST(HttpLimits, StalledUploadFallsUnderTheFloor) {
    HostileHttp server(
        [](int, const std::function<bool()>& stopping) {
            while (!stopping()) std::this_thread::sleep_for(20ms);
        },
        4096, false);
    tv::test::TempDir dir{"tvstall"};
    const auto path = dir / "big.webm";
    // 64 MiB is far more than the socket buffers take, so the upload cannot finish without the
    // peer reading.
    constexpr uint64_t kSize = 64u << 20;
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate sets the size without writing any data, which keeps the large file cheap.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
        ::close(fd);
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // No overall limit is set here: a rate below 1024 bytes per second for 2 s is what should end
    // the upload, reported as a timeout.
    HttpClient client({.low_speed_bytes = 1024, .low_speed_time = 2s});
    auto r = client.put_file(server.base_url() + "/storage/k", fd, kSize, "audio/webm");
    ::close(fd);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().timed_out) << r.error().text;
}

}  // namespace
