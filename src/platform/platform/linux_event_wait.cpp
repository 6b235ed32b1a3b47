/*
 * Sleeps in poll() on GLib's own descriptors plus the caller's, within the time bound. It follows
 * one iteration of the default context by hand but stops after the check, so ready sources stay
 * pending for the next real iteration. The context is held from acquire to release.
 */
#include "platform/platform/linux_event_wait.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include <glib.h>

namespace sotto::platform {

void wait_for_main_context(const std::vector<int>& fds, std::chrono::milliseconds bound) {
    GMainContext* context = g_main_context_default();
    if (g_main_context_acquire(context) == FALSE) return;  // another thread iterates it: nothing to wait for here

    // One iteration of the context without its dispatch: prepare, query, poll, check.
    gint max_priority = 0;
    g_main_context_prepare(context, &max_priority);
    std::vector<GPollFD> sources(8);
    gint timeout = -1;
    gint n = 0;
    // Query returns the number of slots needed: with 11 descriptors and 8 slots it gives 11, the
    // vector grows and the query is repeated.
    while ((n = g_main_context_query(context, max_priority, &timeout, sources.data(),
                                     static_cast<gint>(sources.size()))) > static_cast<gint>(sources.size())) {
        sources.resize(static_cast<std::size_t>(n));
    }
    sources.resize(static_cast<std::size_t>(n));

    std::vector<pollfd> polled;
    polled.reserve(sources.size() + fds.size());
    for (const GPollFD& s : sources) polled.push_back({static_cast<int>(s.fd), static_cast<short>(s.events), 0});
    for (int fd : fds)
        if (fd >= 0) polled.push_back({fd, POLLIN, 0});

    // The shorter wait wins: bound 50 with GLib timeout 20 gives 20, while timeout -1 (no limit)
    // leaves 50.
    int wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(bound.count(), 0));
    if (timeout >= 0) wait_ms = std::min(wait_ms, static_cast<int>(timeout));
    if (::poll(polled.data(), polled.size(), wait_ms) < 0 && errno != EINTR) {
        for (pollfd& p : polled) p.revents = 0;
    }
    // GLib's entries were added first, so the indexes match.
    for (std::size_t i = 0; i < sources.size(); ++i) sources[i].revents = static_cast<gushort>(polled[i].revents);

    g_main_context_check(context, max_priority, sources.data(), n);
    g_main_context_release(context);
}

}  // namespace sotto::platform
