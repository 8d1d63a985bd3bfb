#include "framework/main_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

namespace tv::framework {

MainQueue::MainQueue(std::size_t capacity) : capacity_(capacity) {
    Node* stub = new Node;
    head_.store(stub);
    tail_ = stub;
    efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    main_id_ = std::this_thread::get_id();
}

MainQueue::~MainQueue() {
    close();
    delete tail_;
    if (efd_ >= 0) ::close(efd_);
}

std::expected<void, std::string> MainQueue::post(Job job) {
    auto* n = new (std::nothrow) Node;
    if (!n) return std::unexpected(std::string(kMainThreadGone));
    n->item.kind = QueueItem::Job;
    n->item.job = std::move(job);
    if (!push(n)) return std::unexpected(std::string(kMainThreadGone));
    return {};
}

bool MainQueue::is_main_thread() const noexcept { return std::this_thread::get_id() == main_id_; }

bool MainQueue::push(Node* n) noexcept {
    if (closed_.load() || pending_.fetch_add(1) >= capacity_) {
        if (!closed_.load()) pending_.fetch_sub(1);
        try { delete n; } catch (...) {}
        return false;
    }
    n->next.store(nullptr, std::memory_order_relaxed);
    Node* prev = head_.exchange(n, std::memory_order_acq_rel);
    prev->next.store(n, std::memory_order_release);
    if (!signaled_.exchange(true)) {
        uint64_t one = 1;
        ssize_t r = ::write(efd_, &one, sizeof one);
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
    ssize_t r = ::read(efd_, &v, sizeof v);
    (void)r;
    signaled_.store(false);
}

void MainQueue::wake() noexcept {
    signaled_.store(true);
    uint64_t one = 1;
    ssize_t r = ::write(efd_, &one, sizeof one);
    (void)r;
}

void MainQueue::close() noexcept {
    closed_.store(true);
    QueueItem it;
    while (pop(it)) {
        try { it = QueueItem{}; } catch (...) {}
    }
}

}  // namespace tv::framework
