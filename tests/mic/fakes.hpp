#pragma once
// Fakes of the lifecycle's ports for the microphone tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mic/lifecycle_context.hpp"
#include "mic/lifecycle_core.hpp"

namespace tv::mic::testing {

using namespace tv::mic::lifecycle;

// A clock that moves only when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::uint64_t start = 1000) : now_(start) {}
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_.fetch_add(step_.load())));
    }
    void sleep_for(std::chrono::nanoseconds d) const override {
        now_.fetch_add(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    }
    void advance(std::uint64_t ms) { now_.fetch_add(ms); }
    void set(std::uint64_t ms) { now_.store(ms); }
    // Every read moves the clock on by `ms` (lets waits that poll the clock end).
    void set_step(std::uint64_t ms) { step_.store(ms); }
    std::uint64_t peek() const { return now_.load(); }

private:
    mutable std::atomic<std::uint64_t> now_;
    std::atomic<std::uint64_t> step_{0};
};

// Keeps the jobs it is given; the test runs them by name. `refuse` makes it
// answer as a system that cannot create threads.
class ManualSpawner final : public Spawn {
public:
    struct Entry {
        std::string name;
        Job job;
    };
    std::optional<JoinHandle> spawn(std::string name, Job job) override {
        {
            std::lock_guard lk(mu_);
            names_.push_back(name);
            if (refuse_all_ || refuse_names_.count(name)) return std::nullopt;
            if (!auto_run_.count(name)) {
                jobs_.push_back(Entry{std::move(name), std::move(job)});
                return JoinHandle();
            }
        }
        job();  // runs at once, on the spawning thread
        return JoinHandle();
    }
    // Jobs with this name run at once instead of waiting for the test.
    void auto_run(const std::string& name) {
        std::lock_guard lk(mu_);
        auto_run_.insert({name, true});
    }
    void refuse_all(bool on) {
        std::lock_guard lk(mu_);
        refuse_all_ = on;
    }
    void refuse(const std::string& name) {
        std::lock_guard lk(mu_);
        refuse_names_.insert({name, true});
    }
    // Runs the oldest job with that name (any name when empty); false when none.
    bool run_next(const std::string& name = "") {
        std::optional<Entry> e;
        {
            std::lock_guard lk(mu_);
            for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
                if (name.empty() || it->name == name) {
                    e.emplace(std::move(*it));
                    jobs_.erase(it);
                    break;
                }
            }
        }
        if (!e) return false;
        e->job();
        return true;
    }
    // Moves the oldest job with that name out (to run it on a thread of the test).
    std::optional<Job> take(const std::string& name) {
        std::lock_guard lk(mu_);
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
            if (it->name == name) {
                Job j = std::move(it->job);
                jobs_.erase(it);
                return j;
            }
        }
        return std::nullopt;
    }
    std::size_t pending(const std::string& name = "") {
        std::lock_guard lk(mu_);
        std::size_t n = 0;
        for (auto& e : jobs_)
            if (name.empty() || e.name == name) ++n;
        return n;
    }
    std::vector<std::string> names() {
        std::lock_guard lk(mu_);
        return names_;
    }
    void clear() {
        std::deque<Entry> gone;
        {
            std::lock_guard lk(mu_);
            gone.swap(jobs_);
        }
    }

private:
    std::mutex mu_;
    std::deque<Entry> jobs_;
    std::vector<std::string> names_;
    std::map<std::string, bool> refuse_names_;
    std::map<std::string, bool> auto_run_;
    bool refuse_all_ = false;
};

// A stream whose shutdown answers what the test chose; it can also block
// until released, or throw.
class FakeStream final : public NativeStream {
public:
    struct Script {
        std::mutex mu;
        std::condition_variable cv;
        int shutdowns = 0;
        int destroyed = 0;
        std::optional<std::string> error;
        bool throw_on_shutdown = false;
        bool block = false;
        void release() {
            {
                std::lock_guard lk(mu);
                block = false;
            }
            cv.notify_all();
        }
    };
    explicit FakeStream(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    ~FakeStream() override {
        std::lock_guard lk(s_->mu);
        ++s_->destroyed;
    }
    std::expected<void, std::string> shutdown() override {
        std::unique_lock lk(s_->mu);
        ++s_->shutdowns;
        s_->cv.wait(lk, [&] { return !s_->block; });
        if (s_->throw_on_shutdown) throw std::runtime_error("boom");
        if (s_->error) return std::unexpected(*s_->error);
        return {};
    }

private:
    std::shared_ptr<Script> s_;
};

// A store that answers as scripted and records its calls.
class FakeStore final : public ArtifactStore {
public:
    std::expected<void, std::string> delete_and_verify_absent(const ArtifactIdentity& id) override {
        std::lock_guard lk(mu);
        deleted.push_back(id);
        if (delete_error) return std::unexpected(*delete_error);
        return {};
    }
    std::expected<void, std::string> verify_present(const ArtifactIdentity& id) override {
        std::lock_guard lk(mu);
        verified.push_back(id);
        if (verify_error) return std::unexpected(*verify_error);
        return {};
    }
    std::mutex mu;
    std::vector<ArtifactIdentity> deleted, verified;
    std::optional<std::string> delete_error, verify_error;
};

// The clock and the thread spawner of a lifecycle, both driven by the test.
struct ManualPorts {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ManualSpawner> spawner = std::make_shared<ManualSpawner>();

    // Options of a lifecycle on these and a fresh store, with no watchdog thread.
    CtxOptions manual_options() const {
        CtxOptions o;
        o.store = std::make_shared<FakeStore>();
        o.clock = clock;
        o.spawner = spawner;
        o.start_watchdog = false;
        return o;
    }
};

}  // namespace tv::mic::testing
