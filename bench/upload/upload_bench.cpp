// PUT of a 128 MiB recording to the local service: the program's HTTP client
// against `curl -T` of the same file to the same service, in the same run.
// Reports each one's throughput, their ratio and the peak memory growth.
//   upload_bench [--benchmark_...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "auth/http_client.hpp"
#include "dev_service.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
constexpr uint64_t kSize = 134217728;
constexpr const char* kType = "audio/webm;codecs=opus";

struct World {
    tv::dev_service::DevService service;
    std::string token;
    fs::path file;
    World() {
        if (!service.start()) throw std::runtime_error("the local service did not start");
        token = service.issue_token();
        const char* t = std::getenv("TMPDIR");
        file = fs::path(t && *t ? t : "/tmp") / ("tv-upload-bench-" + std::to_string(::getpid()) + ".webm");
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
    std::string presign() {
        tv::auth::HttpClient c;
        std::string body = R"({"contentType":"audio/webm;codecs=opus","declaredSize":)" + std::to_string(kSize) +
                           R"(,"fileType":"tab","sessionId":"bench"})";
        auto r = c.post_json(service.base_url() + "/api/upload/presign", body, &token);
        if (!r || r->status != 200) throw std::runtime_error("presign failed");
        auto url_at = r->body.find("\"url\":\"") + 7;
        return r->body.substr(url_at, r->body.find('"', url_at) - url_at);
    }
    void drop_stored() {
        for (auto& e : fs::directory_iterator(service.storage_dir())) fs::remove(e.path());
    }
};

World& world() {
    static World w;
    return w;
}

long vm_hwm_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

double client_secs = 0, curl_secs = 0;
long client_peak_growth_kib = 0, curl_peak_kib = 0;

void BM_ClientPut(benchmark::State& state) {
    World& w = world();
    tv::auth::HttpClient client({.connect = std::chrono::seconds(30), .low_speed_bytes = 1,
                                 .low_speed_time = std::chrono::seconds(60)});
    for (auto _ : state) {
        state.PauseTiming();
        std::string url = w.presign();
        int fd = ::open(w.file.c_str(), O_RDONLY | O_CLOEXEC);
        std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak count
        long before = vm_hwm_kib();
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        auto r = client.put_file(url, fd, kSize, kType);
        client_secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        client_peak_growth_kib = std::max(client_peak_growth_kib, vm_hwm_kib() - before);
        ::close(fd);
        if (!r || r->status != 200) state.SkipWithError("PUT failed");
        w.drop_stored();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    state.counters["peak_growth_KiB"] = static_cast<double>(client_peak_growth_kib);
}

void BM_CurlPut(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        std::string url = w.presign();
        std::string header = std::string("Content-Type: ") + kType;
        std::vector<std::string> args = {"curl", "-sS", "-o", "/dev/null", "-H", header, "-H", "Expect:",
                                         "-T", w.file.string(), url};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("curl could not start");
            break;
        }
        int status = 0;
        struct rusage ru {};
        ::wait4(pid, &status, 0, &ru);
        curl_secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        curl_peak_kib = std::max(curl_peak_kib, ru.ru_maxrss);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
        w.drop_stored();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    state.counters["peak_KiB"] = static_cast<double>(curl_peak_kib);
}

BENCHMARK(BM_CurlPut)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientPut)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (client_secs > 0 && curl_secs > 0) {
        std::printf("client speed / curl speed = %.3f (goal >= 0.9)\n", curl_secs / client_secs);
        std::printf("client peak memory growth during a PUT: %ld KiB; curl process peak RSS: %ld KiB\n",
                    client_peak_growth_kib, curl_peak_kib);
    }
    return 0;
}
