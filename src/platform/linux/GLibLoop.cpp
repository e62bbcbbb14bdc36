/*
 * Runs callbacks on GLib's default main context, either as soon as the loop reaches them or after
 * a delay. Each callback lives in a heap object that its GSource deletes through the destroy
 * notify, whether the source ran or was destroyed first. A timer's source and the returned
 * base::Timer share one TimerState, through which a cancellation reaches the source.
 */
#include "platform/linux/GLibLoop.h"

#include <glib.h>

#include <cmath>

namespace platform::linux_impl {

namespace {

struct Posted {
    std::function<void()> fn;
};

struct Scheduled {
    std::shared_ptr<base::detail::TimerState> state;
    std::function<void()> fn;
    bool repeats;
};

// Rounds up so that a timer does not fire early: 0.0015 s becomes 2 ms. Negative delays become 0
// and long ones stop at G_MAXUINT.
guint toMilliseconds(base::Seconds s) {
    const double ms = std::ceil(std::max(s.count(), 0.0) * 1000.0);
    return ms > G_MAXUINT ? G_MAXUINT : static_cast<guint>(ms);
}

}  // namespace

GLibLoop::GLibLoop() : thread_(std::this_thread::get_id()) {}

void GLibLoop::post(std::function<void()> fn) {
    // g_main_context_invoke_full would run at once on the main thread; posting always defers.
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, where busy default-priority sources could keep
    // posted work waiting.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            static_cast<Posted*>(data)->fn();
            return G_SOURCE_REMOVE;
        },
        new Posted{std::move(fn)}, [](gpointer data) { delete static_cast<Posted*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

base::Timer GLibLoop::schedule(base::Seconds delay, bool repeats, std::function<void()> fn) {
    auto state = std::make_shared<base::detail::TimerState>();
    GSource* source = g_timeout_source_new(toMilliseconds(delay));
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Scheduled*>(data);
            if (s->state->cancelled) return G_SOURCE_REMOVE;
            if (!s->repeats) {
                // Marked before the callback runs, so that code inside it already sees a one-shot
                // timer as finished, with nothing left to detach.
                s->state->finished = true;
                s->state->detach = nullptr;
            }
            auto keep = s->state;  // the callback may cancel its own timer
            s->fn();
            return s->repeats && !keep->cancelled ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new Scheduled{state, std::move(fn), repeats}, [](gpointer data) { delete static_cast<Scheduled*>(data); });
    const guint id = g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    // Keeps the id, not the pointer, because the source may be gone by the time this runs.
    state->detach = [id] {
        if (GSource* s = g_main_context_find_source_by_id(g_main_context_default(), id)) g_source_destroy(s);
    };
    return base::Timer(state);
}

base::Timer GLibLoop::after(base::Seconds delay, std::function<void()> fn) {
    return schedule(delay, false, std::move(fn));
}

base::Timer GLibLoop::every(base::Seconds interval, std::function<void()> fn) {
    return schedule(interval, true, std::move(fn));
}

// Monotonic, so unlike now() it does not jump when the wall clock is set; GLib counts microseconds
// in both.
base::Seconds GLibLoop::uptime() const { return base::Seconds(g_get_monotonic_time() / 1e6); }

base::Seconds GLibLoop::now() const { return base::Seconds(g_get_real_time() / 1e6); }

}  // namespace platform::linux_impl
