#include "framework/main_queue.hpp"

#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <exception>
#include <vector>

#include "platform/log.hpp"

namespace tv::framework {

MainQueue::MainQueue(std::size_t capacity) : capacity_(capacity) {
    Node* stub = new Node;
    head_.store(stub);
    tail_ = stub;
    efd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    main_id_ = std::this_thread::get_id();
}

MainQueue::~MainQueue() {
    close();
    delete tail_;
}

std::expected<void, std::string> MainQueue::post(Job job) {
    auto* n = new (std::nothrow) Node;
    if (!n) return std::unexpected(std::string(kMainThreadGone));
    n->item.kind = QueueItem::Job;
    n->item.job = std::move(job);
    if (!push(n)) return std::unexpected(std::string(kMainThreadGone));
    return {};
}

struct MainQueue::IdleJob {
    MainQueue* queue;
    Job job;
    GSource* source = nullptr;
};

std::expected<void, std::string> MainQueue::post_next_iteration(Job job) {
    auto* j = new (std::nothrow) IdleJob{this, std::move(job)};
    if (!j) return std::unexpected(std::string(kMainThreadGone));
    {
        std::lock_guard lk(idle_mu_);
        if (!closed_.load()) {
            j->source = g_idle_source_new();
            // Default priority: ready sources of the loop take turns with it, and
            // a busy loop never starves it as it would an idle-priority source.
            g_source_set_priority(j->source, G_PRIORITY_DEFAULT);
            g_source_set_callback(j->source, &MainQueue::run_idle, j, &MainQueue::drop_idle);
            idle_.insert(j);
            // The default context holds the source from here on; it is destroyed
            // (and `j` with it) once it has run, or by close().
            g_source_attach(j->source, nullptr);
            g_source_unref(j->source);
            return {};
        }
    }
    delete j;  // outside the lock: dropping the job may answer a call
    return std::unexpected(std::string(kMainThreadGone));
}

int MainQueue::run_idle(void* p) {
    auto* j = static_cast<IdleJob*>(p);
    Job job = std::move(j->job);
    try {
        if (job) job();
    } catch (const std::exception& e) {
        platform::stderr_line(std::string("[framework] a main-thread job threw: ") + e.what());
    } catch (...) {
        platform::stderr_line("[framework] a main-thread job threw");
    }
    return G_SOURCE_REMOVE;
}

void MainQueue::drop_idle(void* p) {
    auto* j = static_cast<IdleJob*>(p);
    {
        std::lock_guard lk(j->queue->idle_mu_);
        j->queue->idle_.erase(j);
    }
    delete j;  // an unrun job is destroyed here, outside the lock
}

bool MainQueue::is_main_thread() const noexcept { return std::this_thread::get_id() == main_id_; }

bool MainQueue::push(Node* n, const std::atomic<bool>* quiet_while) noexcept {
    if (closed_.load() || pending_.fetch_add(1) >= capacity_) {
        if (!closed_.load()) pending_.fetch_sub(1);
        try {
            delete n;
        } catch (...) {
        }
        return false;
    }
    n->next.store(nullptr, std::memory_order_relaxed);
    Node* prev = head_.exchange(n, std::memory_order_acq_rel);
    prev->next.store(n, std::memory_order_release);
    // Read after `n` is linked: a consumer that clears the flag and then drains
    // finds `n`, and one that has not cleared it yet will drain later.
    if (quiet_while && quiet_while->load()) return true;
    if (!signaled_.exchange(true)) {
        uint64_t one = 1;
        ssize_t r = ::write(efd_.get(), &one, sizeof one);
        (void)r;
    }
    return true;
}

bool MainQueue::pop(QueueItem& out) noexcept {
    Node* tail = tail_;
    Node* next = tail->next.load(std::memory_order_acquire);
    if (!next) return false;
    tail_ = next;
    out = std::move(next->item);
    next->item = QueueItem{};
    delete tail;
    pending_.fetch_sub(1);
    return true;
}

void MainQueue::rearm() noexcept {
    uint64_t v;
    ssize_t r = ::read(efd_.get(), &v, sizeof v);
    (void)r;
    signaled_.store(false);
}

void MainQueue::wake() noexcept {
    signaled_.store(true);
    uint64_t one = 1;
    ssize_t r = ::write(efd_.get(), &one, sizeof one);
    (void)r;
}

void MainQueue::close() noexcept {
    std::vector<GSource*> sources;
    {
        std::lock_guard lk(idle_mu_);
        closed_.store(true);
        for (auto* j : idle_) sources.push_back(g_source_ref(j->source));
    }
    QueueItem it;
    while (pop(it)) {
        try {
            it = QueueItem{};
        } catch (...) {
        }
    }
    // Destroying a source that has not run drops its job, unrun.
    for (auto* s : sources) {
        g_source_destroy(s);
        g_source_unref(s);
    }
}

}  // namespace tv::framework
