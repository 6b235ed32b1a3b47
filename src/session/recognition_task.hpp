#pragma once
// The recognition task of one recording, shared by the dictation controller and
// sotto-transcribe: it runs the backend's session and makes sure the receiver of
// the session events always sees the recording end.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "session/channels.hpp"

namespace sotto {

// Awaits `session` (created, not started). A session that returns an error, or
// throws, is a failed session: `on_failure` (when given) is called, the error is
// logged as "ASR session error: ..." (target "sotto"), and Error (with the full
// message) then Finished are sent on `events`, whose outcome is ignored since the
// receiver may be gone already. A task cancelled while the session runs ends
// quietly with the session's exception: nobody is left to tell.
boost::asio::awaitable<void> recognition_task(boost::asio::awaitable<Status> session, EventSender events,
                                              std::function<void()> on_failure = {});

}  // namespace sotto
