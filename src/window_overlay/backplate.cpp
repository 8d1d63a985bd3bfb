#include "window_overlay/backplate.hpp"

#include <mutex>
#include <utility>

#include "framework/window.hpp"
#include "window_overlay/trace.hpp"

namespace tv::window_overlay {

namespace pw = platform::window;

namespace {

constexpr std::string_view kCommand = "set_pill_backplate";

// Entry markers under the page's entry sequence; nothing without one.
class Markers {
public:
    explicit Markers(std::optional<uint64_t> sequence) : sequence_(sequence) {}

    void operator()(std::string_view step, std::string_view phase) const {
        if (sequence_) trace_entry_marker(*sequence_, "backplate.native." + std::string(step), phase, false);
    }
    // A step between its "before" and "after" markers.
    template <class F>
    void around(std::string_view step, F&& f) const {
        (*this)(step, "before");
        f();
        (*this)(step, "after");
    }

private:
    std::optional<uint64_t> sequence_;
};

// Layer changes need no transaction here: the changes of one main-thread job
// are drawn together and nothing animates them (platform/window/layer.hpp).
// The markers of the transaction's steps stay, so the entry trace has the same
// steps wherever it was written.
template <class F>
void in_transaction(const Markers& mark, F&& changes) {
    mark.around("transaction_begin", [] {});
    mark.around("disable_actions", [] {});
    changes();
    mark.around("transaction_commit", [] {});
}

std::expected<void, std::string> remove_backplate(BackplateRegistration& slot, const Markers& mark) {
    mark("registration_lookup", "before");
    mark("registration_lookup", slot.layer ? "after_present" : "after_absent");
    // The layer stays registered for the next enable.
    if (slot.layer)
        in_transaction(mark, [&] { mark.around("remove_superlayer", [&] { slot.layer->remove_from_superlayer(); }); });
    mark("registration_closure", "end");
    mark("set", "end");
    return {};
}

// The command's wait for its job's answer, without a waiting thread. The job
// can answer before the command has written the markers that follow a
// successful post; the answer then waits here for them.
class Receipt {
public:
    Receipt(Markers mark, std::string cancelled, Answer answer)
        : mark_(mark), cancelled_(std::move(cancelled)), answer_(std::move(answer)) {}

    // From the sender: the job's result, or nullopt when it was dropped unanswered.
    void arrive(std::optional<Outcome> o) {
        {
            std::lock_guard lk(mu_);
            if (stage_ == Stage::Posting) {
                early_ = std::move(o);
                return;
            }
            if (stage_ == Stage::Done) return;
            stage_ = Stage::Done;
        }
        finish(std::move(o));
    }

    // From the command once its job is posted and the markers are written.
    void receiving() {
        std::optional<std::optional<Outcome>> early;
        {
            std::lock_guard lk(mu_);
            if (!early_) {
                stage_ = Stage::Receiving;
                return;
            }
            early = std::move(early_);
            stage_ = Stage::Done;
        }
        finish(std::move(*early));
    }

    // From the command when the post was refused: the refusal is the answer,
    // whatever the destroyed job's sender reported.
    void refused(std::string text) {
        {
            std::lock_guard lk(mu_);
            stage_ = Stage::Done;
        }
        answer_(std::unexpected(std::move(text)));
    }

private:
    enum class Stage { Posting, Receiving, Done };

    void finish(std::optional<Outcome> o) {
        if (!o) {
            mark_("async_receive", "error");
            mark_("resolution", "error");
            answer_(std::unexpected(cancelled_));
            return;
        }
        mark_("async_receive", "after");
        mark_("resolution", *o ? "after" : "error");
        answer_(std::move(*o));
    }

    const Markers mark_;
    const std::string cancelled_;
    Answer answer_;
    std::mutex mu_;
    Stage stage_ = Stage::Posting;
    std::optional<std::optional<Outcome>> early_;
};

}  // namespace

std::expected<void, std::string> set_backplate(pw::Desktop& desktop, BackplateRegistration& slot, void* view,
                                               bool enabled, std::optional<PillEdge> edge,
                                               std::optional<uint64_t> entry_sequence) {
    const Markers mark(entry_sequence);
    mark("set", "begin");
    if (!enabled) return remove_backplate(slot, mark);

    // Both edges give the same plate; the edge only has to be known.
    mark("edge_validation", "before");
    if (!edge) {
        mark("edge_validation", "error");
        return std::unexpected("pill backplate edge is required when enabled");
    }
    mark("edge_validation", "after");

    mark.around("set_wants_layer", [&] { desktop.make_layer_backed(view); });
    mark("content_layer", "before");
    void* host = desktop.content_layer(view);
    if (!host) {
        mark("content_layer", "error");
        return std::unexpected("content view layer is unavailable");
    }
    mark("content_layer", "after");

    mark("registration_lookup", "before");
    mark("registration_lookup", slot.layer ? "after_present" : "after_absent");
    if (!slot.layer) {
        mark("layer_create", "before");
        auto layer = desktop.make_layer();
        mark("layer_create", "after");
        mark.around("registration_store", [&] { slot.layer = std::move(layer); });
    }
    pw::Layer& layer = *slot.layer;

    in_transaction(mark, [&] {
        mark.around("remove_superlayer", [&] { layer.remove_from_superlayer(); });
        pw::RectF bounds;
        mark.around("view_bounds", [&] { bounds = desktop.view_bounds(view); });
        mark.around("set_frame", [&] { layer.set_frame(bounds); });
        mark.around("set_autoresizing_mask",
                    [&] { layer.set_autoresizing_mask(pw::kLayerWidthSizable | pw::kLayerHeightSizable); });
        mark.around("set_background_color", [&] { layer.set_background_color(kBackplateColor); });
        mark.around("set_corner_radius", [&] { layer.set_corner_radius(kBackplateCornerRadius); });
        mark.around("set_masks_to_bounds", [&] { layer.set_masks_to_bounds(true); });
        mark.around("set_masked_corners", [&] { layer.set_masked_corners(pw::kLayerAllCorners); });
        mark.around("insert_sublayer", [&] { layer.insert_at_bottom(host); });
    });
    mark("registration_closure", "end");
    // Nothing here holds a reference that needs giving back; the step keeps its markers.
    mark.around("retained_release", [] {});
    mark("set", "end");
    return {};
}

void set_pill_backplate(pw::Desktop& desktop, BackplateRegistration& slot,
                        std::shared_ptr<const framework::Window> window, bool enabled, std::optional<PillEdge> edge,
                        std::optional<uint64_t> entry_sequence, std::string_view cancelled, Answer answer) {
    const Markers mark(entry_sequence);
    auto receipt = std::make_shared<Receipt>(mark, std::string(cancelled), std::move(answer));
    auto sender =
        framework::make_oneshot<Outcome>([receipt](std::optional<Outcome> o) { receipt->arrive(std::move(o)); });

    auto job = [&desktop, &slot, window = std::move(window), enabled, edge, entry_sequence, mark,
                sender = std::move(sender)]() mutable {
        mark("closure", "begin");
        auto result = [&]() -> Outcome {
            mark("main_thread_marker", "before");
            if (!desktop.is_main_thread()) {
                mark("main_thread_marker", "error");
                return std::unexpected(main_thread_check_message(kCommand));
            }
            mark("main_thread_marker", "after");
            mark("window_access", "before");
            auto native = checked_native_window(desktop, window.get(), kCommand);
            if (!native) {
                mark("window_access", "error");
                return std::unexpected(native.error());
            }
            mark("window_access", "after");
            mark("content_view", "before");
            void* view = (*native)->content_view();
            if (!view) {
                mark("content_view", "error");
                return std::unexpected("native window content view is unavailable");
            }
            mark("content_view", "after");
            mark("set_call", "before");
            auto done = set_backplate(desktop, slot, view, enabled, edge, entry_sequence);
            mark.around("content_view_release", [] {});
            mark("set_call", done ? "after" : "error");
            if (!done) return std::unexpected(done.error());
            return nullptr;
        }();
        mark("closure", "end");
        mark("oneshot_send", "before");
        mark("oneshot_send", sender.send(std::move(result)) ? "after" : "error");
    };

    mark("command_schedule", "before");
    auto posted = desktop.post(std::move(job));
    if (!posted) {
        mark("command_schedule", "error");
        receipt->refused(posted.error());
        return;
    }
    mark("command_schedule", "after");
    mark("async_receive", "before");
    receipt->receiving();
}

}  // namespace tv::window_overlay
