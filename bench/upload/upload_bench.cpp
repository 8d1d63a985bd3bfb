// PUT of a 128 MiB recording to the local service: the program's HTTP client
// against `curl -T` of the same file to the same service, in the same run.
// Reports each one's throughput, their ratio and the peak memory growth.
// The service stores into TV_BENCH_STORAGE (default: a folder under TMPDIR);
// pointing it and TMPDIR at a memory file system takes the disk out of the figures.
//   upload_bench [--benchmark_...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "auth/http_client.hpp"
#include "dev_service.hpp"
#include "peak_memory.hpp"

// A single World, built on first use, holds the running service, its token and a file of
// pseudo-random bytes. Every iteration uploads that file once through the program's client and
// once through a curl child, each with a newly presigned URL, timing the transfer apart from the
// presign and the clean-up. Times and peaks gather in namespace-level variables, from which the
// benchmark sets its counters and main prints its summary. A failed step throws instead of being
// counted.
extern char** environ;

namespace {
namespace fs = std::filesystem;
// 128 times 1,048,576. It is a whole number of the 1 MiB blocks written below, so the file has
// exactly the size declared to the service.
constexpr uint64_t kSize = 134217728;
// The presign body spells out the same type; change both together so that the declared and the
// sent type agree.
constexpr const char* kType = "audio/webm;codecs=opus";

tv::dev_service::DevServiceOptions bench_options() {
    tv::dev_service::DevServiceOptions o;
    if (const char* s = std::getenv("TV_BENCH_STORAGE")) o.storage_dir = s;
    return o;
}

// The service is a member, so it exists before the constructor body starts it and outlives the
// removal of the file in the destructor.
struct World {
    tv::dev_service::DevService service{bench_options()};
    std::string token;
    fs::path file;
    World() {
        if (!service.start()) throw std::runtime_error("the local service did not start");
        token = service.issue_token();
        const char* t = std::getenv("TMPDIR");
        file = fs::path(t && *t ? t : "/tmp") / ("tv-upload-bench-" + std::to_string(::getpid()) + ".webm");
        // With an error code, removing a file that is not there does not throw.
        std::error_code ec;
        fs::remove(file, ec);
        std::ofstream f(file, std::ios::binary);
        std::mt19937 rng(7);
        std::vector<char> block(1 << 20);
        for (uint64_t done = 0; done < kSize; done += block.size()) {
            for (auto& c : block) c = static_cast<char>(rng());
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    ~World() {
        std::error_code ec;
        fs::remove(file, ec);
    }
    // Uses a client of its own, so the measured client never carries this request.
    std::string presign() {
        tv::auth::HttpClient c;
        std::string body = R"({"contentType":"audio/webm;codecs=opus","declaredSize":)" + std::to_string(kSize) +
                           R"(,"fileType":"tab","sessionId":"bench"})";
        auto r = c.post_json(service.base_url() + "/api/upload/presign", body, &token);
        if (!r || r->status != 200) throw std::runtime_error("presign failed");
        auto url_at = r->body.find("\"url\":\"") + 7;
        return r->body.substr(url_at, r->body.find('"', url_at) - url_at);
    }
    // Removes every entry of the storage folder, so TV_BENCH_STORAGE must name a folder used for
    // nothing else. Without it the 16 uploads of a run would pile up to 2 GiB.
    void drop_stored() {
        for (auto& e : fs::directory_iterator(service.storage_dir())) fs::remove(e.path());
    }
};

World& world() {
    static World w;
    return w;
}

struct Run {
    double secs = 0;
    // Growth over the starting peak for the client, but the whole process's peak for curl; the two
    // are not directly comparable.
    long peak_kib = 0;
};

Run client_put(World& w, tv::auth::HttpClient& client) {
    std::string url = w.presign();
    int fd = ::open(w.file.c_str(), O_RDONLY | O_CLOEXEC);
    tv::bench::restart_peak();
    long before = tv::bench::vm_hwm_kib();
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.put_file(url, fd, kSize, kType);
    // Braced initialisers are evaluated left to right, so the clock is read before the memory
    // figure and its cost stays out of the time.
    Run run{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
            tv::bench::vm_hwm_kib() - before};
    ::close(fd);
    if (!r || r->status != 200) throw std::runtime_error("the client's PUT failed");
    w.drop_stored();
    return run;
}

Run curl_put(World& w) {
    std::string url = w.presign();
    std::string header = std::string("Content-Type: ") + kType;
    // The empty `Expect:` stops curl from sending that header and waiting for a 100 Continue
    // before the body. `-T` makes the request a PUT.
    std::vector<std::string> args = {"curl", "-sS",     "-o", "/dev/null",     "-H", header,
                                     "-H",   "Expect:", "-T", w.file.string(), url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Curl's time includes starting its process, which the client's does not.
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("curl could not start");
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    Run run{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), ru.ru_maxrss};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    w.drop_stored();
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Never cleared, so repetitions of the benchmark add to the same samples.
std::vector<double> client_times, curl_times;
long client_peak_growth_kib = 0, curl_peak_kib = 0;

// Each iteration PUTs the file once with each, in alternating order, so that
// both meet the same machine load and the same page-cache state.
void BM_PutVersusCurl(benchmark::State& state) {
    World& w = world();
    tv::auth::HttpClient client(
        {.connect = std::chrono::seconds(30), .low_speed_bytes = 1, .low_speed_time = std::chrono::seconds(60)});
    size_t i = 0;
    for (auto _ : state) {
        Run a, b;
        if (i++ % 2 == 0) {
            a = client_put(w, client);
            b = curl_put(w);
        } else {
            b = curl_put(w);
            a = client_put(w, client);
        }
        client_times.push_back(a.secs);
        curl_times.push_back(b.secs);
        client_peak_growth_kib = std::max(client_peak_growth_kib, a.peak_kib);
        curl_peak_kib = std::max(curl_peak_kib, b.peak_kib);
    }
    const double mib = static_cast<double>(kSize) / (1 << 20);
    // 128 MiB over the median time: 0.5 s gives 256 MiB/s.
    state.counters["client_MiB_per_s"] = mib / median(client_times);
    state.counters["curl_MiB_per_s"] = mib / median(curl_times);
    state.counters["speed_ratio"] = median(curl_times) / median(client_times);
    state.counters["client_peak_growth_KiB"] = static_cast<double>(client_peak_growth_kib);
    state.counters["curl_peak_KiB"] = static_cast<double>(curl_peak_kib);
}

// Eight fixed iterations give each order four turns. Real time is needed because curl works in
// another process, whose CPU time this thread's would miss.
BENCHMARK(BM_PutVersusCurl)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A filter that selects no benchmark leaves the lists empty, and median would then read past
    // the end.
    if (!client_times.empty()) {
        std::printf("client speed / curl speed (medians) = %.3f (goal >= 0.9)\n",
                    median(curl_times) / median(client_times));
        std::printf("client peak memory growth during a PUT: %ld KiB; curl process peak RSS: %ld KiB\n",
                    client_peak_growth_kib, curl_peak_kib);
    }
    // The goal is only printed; a lower ratio does not change the exit status.
    return 0;
}
