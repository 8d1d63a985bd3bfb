#pragma once
// A libpulse main loop on a thread of its own, run the way pa_threaded_mainloop
// runs one (callbacks on that thread under the loop's lock; lock, wait and
// signal for the other threads), that can also be paced.
//
// A record stream wakes its loop thread for every packet the server sends, and
// servers send at their own rhythm, not the fragment size asked for: the test
// server's null-sink monitors hand over pieces of a few samples several hundred
// times a second whatever fragment size is asked (bench/audio's
// tv-fragsize-bench measures it). While a pace is set, the thread takes what
// has arrived at most once per pace instead; the server holds the rest meanwhile.
// Requests are not held back: while another thread waits for an answer (wait()),
// or when the loop is asked to stop, the loop runs unpaced.
#include <poll.h>
#include <pulse/mainloop.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/owned_fd.hpp"

namespace tv::platform::pulse {

// How often a record stream takes its audio: the fragment size it asks the
// server for (servers that honour it then wake less themselves) and the pace of
// its loop. Two of them make the 70 ms that separate two level messages when
// 10 ms blocks arrive one by one (the meter sends at most one per 67 ms), so the
// messages keep their rhythm, and the audio a message measures is at most one
// pace older.
inline constexpr std::chrono::milliseconds kRecordFragment{35};

class PacedLoop {
public:
    PacedLoop();
    PacedLoop(const PacedLoop&) = delete;
    PacedLoop& operator=(const PacedLoop&) = delete;
    // Stops the thread if it runs.
    ~PacedLoop();

    // False when the main loop could not be made; nothing else may be used then.
    bool valid() const { return ml_ != nullptr && wake_fd_.valid(); }
    pa_mainloop_api* api() const;

    // Starts the thread, named `thread_name`. False when it could not start.
    bool start(const std::string& thread_name);
    // Ends the thread; no callback runs after it returns. Not from the loop's
    // own thread, and not with the lock held.
    void stop();

    // The loop's lock (recursive). Callbacks run with it held.
    void lock();
    void unlock();
    // With the lock held once, from another thread: releases it until signal().
    void wait();
    // The same, but at most until `deadline`; false when the deadline came first.
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    // Wakes every wait().
    void signal();

    // The shortest time between two takings of what the server sent; zero (the
    // start) takes every packet as it comes.
    void set_pace(std::chrono::microseconds pace);

private:
    static int poll_func(struct pollfd* fds, unsigned long nfds, int timeout_ms, void* self);
    void run();
    void poke();

    pa_mainloop* ml_ = nullptr;
    platform::OwnedFd wake_fd_;  // cuts a paced pause short
    std::recursive_mutex mu_;
    std::condition_variable_any cv_;
    std::thread thread_;
    std::atomic<std::int64_t> pace_ns_{0};
    std::atomic<int> waiters_{0};
    std::atomic<bool> stopping_{false};
    // On the loop thread only: when it last woke from a sleep, and whether the
    // server currently sends more often than the pace.
    std::chrono::steady_clock::time_point last_wake_{};
    bool paced_ = true;
};

}  // namespace tv::platform::pulse
