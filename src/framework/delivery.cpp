// The main-thread queue's drain and the delivery of channel messages and events
// to the pages, with the channels and the application handle that feed them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <string>

#include "framework/app_impl.hpp"
#include "framework/page_script.hpp"
#include "platform/caught_failure.hpp"
#include "platform/log.hpp"

namespace tv::framework::detail {

namespace {

constexpr size_t kDrainBudget = 20000;  // items handled per wake-up before yielding to the loop

// Every hand-over wakes the web process (its cost is mostly that wake-up,
// whatever the number of messages), so a page gets its messages at most
// this often: the level meters' 15 messages per second and stream arrive
// in a few batches, each message at most this late, none dropped.
constexpr auto kHandOverSpacing = std::chrono::milliseconds(100);

struct HandOverTurn {
    AppImpl* app;
    PagePtr page;
};

}  // namespace

void PageState::clear_pending() {
    if (hand_over_timer) g_source_remove(hand_over_timer);
    hand_over_timer = 0;
    turn_pending = false;
    ids.clear();
    lens.clear();
    body.clear();
    ids.shrink_to_fit();
    lens.shrink_to_fit();
    body.shrink_to_fit();
}

bool PageChannel::send(std::string json_text) noexcept {
    if (!page_->alive.load(std::memory_order_relaxed)) return false;
    // The page receives text: refuse what is not UTF-8 (or holds a NUL).
    if (json_text.find('\0') != std::string::npos ||
        !g_utf8_validate(json_text.data(), gssize(json_text.size()), nullptr))
        return false;
    auto* n = new (std::nothrow) MainQueue::Node;
    if (!n) return false;
    n->item.kind = QueueItem::ChannelMsg;
    n->item.page = page_;
    n->item.channel = id_;
    n->item.text = std::move(json_text);
    return q_->push(n, &page_->turn_pending);
}

bool AppHandleImpl::emit(std::string_view event, std::string payload_json) noexcept {
    return emit_to({}, event, std::move(payload_json));
}

bool AppHandleImpl::emit_to(std::string_view target, std::string_view event, std::string payload_json) noexcept {
    try {
        if (!g_utf8_validate(event.data(), gssize(event.size()), nullptr) ||
            event.find('\0') != std::string_view::npos ||
            !g_utf8_validate(payload_json.data(), gssize(payload_json.size()), nullptr) ||
            payload_json.find('\0') != std::string::npos)
            return false;
        auto* n = new MainQueue::Node;
        n->item.kind = QueueItem::Event;
        n->item.name.assign(event);
        n->item.target.assign(target);
        n->item.text = std::move(payload_json);
        return q_->push(n);
    } catch (...) {
        return false;
    }
}

gboolean AppImpl::on_queue(gint, GIOCondition, gpointer self) {
    static_cast<AppImpl*>(self)->drain();
    return G_SOURCE_CONTINUE;
}

void AppImpl::drain() {
    queue.rearm();
    auto hand_over = [&](bool before_other_work) {
        auto pages = std::move(waiting_pages);
        waiting_pages.clear();
        for (auto& p : pages) {
            hand_over_channel_messages(*p, before_other_work);
            if (!p->ids.empty()) waiting_pages.push_back(std::move(p));
        }
    };
    QueueItem it;
    size_t n = 0;
    while (n < kDrainBudget && queue.pop(it)) {
        ++n;
        if (it.kind == QueueItem::ChannelMsg) {
            auto page = std::static_pointer_cast<PageState>(std::move(it.page));
            if (gather(*page, it.channel, it.text) &&
                std::find(waiting_pages.begin(), waiting_pages.end(), page) == waiting_pages.end())
                waiting_pages.push_back(std::move(page));
            it = QueueItem{};
            continue;
        }
        // What runs next (a command's answer, an event) reaches the page after
        // the channel messages that were sent before it.
        hand_over(true);
        if (it.kind == QueueItem::Job) {
            try {
                if (it.job) it.job();
            } catch (const std::exception& e) {
                platform::stderr_line(std::string("[framework] a main-thread job threw: ") + e.what());
                platform::report_caught_failure("main-thread job");
            } catch (...) {
                platform::stderr_line("[framework] a main-thread job threw");
                platform::report_caught_failure("main-thread job");
            }
        } else {
            deliver_event(it.target, it.name, it.text);
        }
        it = QueueItem{};
    }
    hand_over(false);
    if (n == kDrainBudget) queue.wake();
}

// Number of UTF-16 code units of valid UTF-8 text (what the page's string length counts).
size_t AppImpl::utf16_length(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        n += (c >= 0xF0) ? 2 : 1;
    }
    return n;
}

// Appends one message to what the page has not received yet; false when the
// page is gone.
bool AppImpl::gather(PageState& page, uint32_t channel, const std::string& text) {
    if (!page.alive.load() || !page.view) return false;
    if (!page.ids.empty()) {
        page.ids += ',';
        page.lens += ',';
    }
    page.ids += std::to_string(channel);
    page.lens += std::to_string(utf16_length(text));
    page.body += text;
    return true;
}

// Hands the page's gathered messages over when their turn has come, or at
// once when something else for the page must follow them; else a timer
// brings their turn.
void AppImpl::hand_over_channel_messages(PageState& page, bool before_other_work) {
    if (page.ids.empty()) return;
    if (!page.alive.load() || !page.view) {
        page.clear_pending();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto due = page.last_hand_over + kHandOverSpacing;
    if (now < due && !before_other_work) {
        if (!page.hand_over_timer) schedule_hand_over(page, due - now);
        return;
    }
    deliver_channel_batch(page);
    page.last_hand_over = now;
    page.clear_pending();
    // The next turn is taken now: messages that the channels send before it
    // (a level meter sends again well within it) wait in the queue without
    // waking this thread, and the turn's timer drains them. A turn that finds
    // nothing ends there; the next message then wakes the thread and goes at
    // once.
    schedule_hand_over(page, kHandOverSpacing);
}

void AppImpl::schedule_hand_over(PageState& page, std::chrono::steady_clock::duration wait) {
    PagePtr self;
    for (auto& w : registry.impls())
        if (w->page.get() == &page) self = w->page;
    if (!self) return;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    page.turn_pending = true;
    page.hand_over_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, guint(std::max<long long>(ms, 1)),
        [](gpointer p) -> gboolean {
            auto* t = static_cast<HandOverTurn*>(p);
            t->page->hand_over_timer = 0;
            // Cleared before draining: what the page's channels sent
            // without waking the main thread is in the queue by now, and
            // later sends wake it again.
            t->page->turn_pending = false;
            t->app->drain();
            return G_SOURCE_REMOVE;
        },
        new HandOverTurn{this, std::move(self)}, [](gpointer p) { delete static_cast<HandOverTurn*>(p); });
}

// One user message to the page; the page transport calls the document's
// delivery function with it (page_transport/extension.cpp). Messages and
// answers share the one connection to the web process, so they arrive in
// the order they were sent.
void AppImpl::deliver_channel_batch(const PageState& page) {
    webkit_web_view_send_message_to_page(
        page.view,
        webkit_user_message_new(detail::kChannelDelivery,
                                g_variant_new("(sss)", page.ids.c_str(), page.lens.c_str(), page.body.c_str())),
        nullptr, nullptr, nullptr);
}

// A delivery that fails is reported once per process (the page stays usable).
void AppImpl::on_script_done(GObject* view, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
    if (v) g_object_unref(v);
    if (err) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            platform::stderr_line(std::string("[framework] delivery to the page failed: ") + err->message);
        g_error_free(err);
    }
}

void AppImpl::deliver_event(const std::string& target, const std::string& name, const std::string& payload) {
    for (auto& w : registry.impls()) {
        if (!target.empty() && w->label_ != target) continue;
        if (!w->page || !w->page->alive.load() || !w->view) continue;
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
        g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
        webkit_web_view_call_async_javascript_function(
            w->view, "const i = window.__TV_IPC__; if (i) i.deliverEvent(name, payload);", -1,
            g_variant_builder_end(&b), nullptr, nullptr, nullptr, &AppImpl::on_script_done, nullptr);
    }
}

}  // namespace tv::framework::detail
