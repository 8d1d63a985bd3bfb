#pragma once
// The queue behind MainThread: many producers, one consumer (the event loop).
// A push is one atomic exchange plus, when the consumer sleeps, one write to an
// eventfd: it never waits for a lock, so channel sends may come from any
// thread. The consumer drains on the main thread when the eventfd is readable.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "framework/main_thread.hpp"
#include "platform/owned_fd.hpp"

namespace tv::framework {

struct QueueItem {
    enum Kind { Job, ChannelMsg, Event } kind = Job;
    MainThread::Job job;
    std::shared_ptr<void> page;  // the page a channel message is for
    uint32_t channel = 0;
    std::string text;    // channel message or event payload
    std::string name;    // event name
    std::string target;  // event target label (empty: every window)
};

class MainQueue final : public MainThread {
public:
    struct Node {
        std::atomic<Node*> next{nullptr};
        QueueItem item;
    };

    explicit MainQueue(std::size_t capacity = std::size_t(1) << 20);
    ~MainQueue() override;

    std::expected<void, std::string> post(Job job) override;
    // An idle source of the default GLib main context (the event loop's).
    std::expected<void, std::string> post_next_iteration(Job job) override;
    bool is_main_thread() const noexcept override;

    // Takes ownership of `n`; false (and `n` freed) when closed or full. When
    // `quiet_while` is given and reads true once `n` is queued, the consumer is
    // not woken: whoever set it promises to drain soon (a pending timer that
    // clears it before draining), so `n` waits for that drain.
    bool push(Node* n, const std::atomic<bool>* quiet_while = nullptr) noexcept;

    // Consumer side, on the main thread.
    void set_main_thread() noexcept { main_id_ = std::this_thread::get_id(); }
    int fd() const noexcept { return efd_.get(); }
    void rearm() noexcept;  // before draining: consume the wake-up
    void wake() noexcept;   // drain again (when a drain stopped early)
    bool pop(QueueItem& out) noexcept;
    // Refuses new items and destroys what is queued, unrun, next-iteration jobs
    // included (a job's one-shot answers are cancelled by that).
    void close() noexcept;
    bool closed() const noexcept { return closed_.load(); }

private:
    struct IdleJob;
    static int run_idle(void* p);
    static void drop_idle(void* p);

    std::atomic<Node*> head_;
    Node* tail_;
    std::atomic<bool> signaled_{false};
    std::atomic<bool> closed_{false};
    std::atomic<std::size_t> pending_{0};
    std::size_t capacity_;
    platform::OwnedFd efd_;
    std::thread::id main_id_;
    std::mutex idle_mu_;
    std::unordered_set<IdleJob*> idle_;  // next-iteration jobs not yet run or dropped
};

}  // namespace tv::framework
