/*
 * Pastes text into another X11 window by owning the clipboard selection, typing the paste keys and
 * later putting the previous content back. One thread runs the X event loop, and other threads
 * queue closures for it and block until they have run. A paste must go in order: prepare saves the
 * old content and takes ownership, the keys are typed, keystroke_sent arms the restore clock,
 * served reads are reported to that clock, and check_timers restores when it is due. Selection
 * state, transfers and the pending restore are touched on that thread alone, so they need no lock;
 * the command queue has one.
 */
#include "output/platform/linux_x11.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "hotkey/own_events.hpp"
#include "output/paste.hpp"
#include "output/restore_clock.hpp"

namespace sotto::output {

namespace {

using Clock = std::chrono::steady_clock;

// Function-local static: created on first use, with initialization the language makes thread-safe.
// That matters because both the clipboard thread and the callers' threads log.
LogTarget& logt() {
    static LogTarget target("sotto::output");
    return target;
}

// Contents larger than this are sent in INCR chunks of kIncrChunk bytes.
constexpr std::size_t kIncrThreshold = 256 * 1024;
// A multiple of 4, so a chunk boundary never splits a 16-bit or 32-bit element: 65536 bytes are
// exactly 16384 elements of format 32.
constexpr std::size_t kIncrChunk = 64 * 1024;
// An INCR transfer we serve whose requestor stays silent this long is abandoned.
constexpr auto kIncrIdle = std::chrono::seconds(5);
// The longest list of targets (TARGETS, MULTIPLE pairs, SAVE_TARGETS) we read.
constexpr std::uint32_t kMaxTargetList = 4096;
// Waiting for a server timestamp.
constexpr auto kTimestampTimeout = std::chrono::seconds(2);

// Keysyms (X11/keysymdef.h).
constexpr xcb_keysym_t kSymV = 0x0076;
// Tried when no key of the map produces the lower-case v.
constexpr xcb_keysym_t kSymUpperV = 0x0056;
constexpr xcb_keysym_t kSymControlL = 0xffe3;
constexpr xcb_keysym_t kSymShiftL = 0xffe1;
constexpr xcb_keysym_t kSymInsert = 0xff63;

// xcb allocates its replies with malloc, so they must go back through free; the default deleter
// would call delete on them.
template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc): xcb replies
};
// Empty when the request failed or the connection broke, so test it before looking inside.
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// One form of a clipboard content: what a requestor asks for (target) and what
// it gets (property type, format and bytes).
struct Item {
    xcb_atom_t target;
    // May differ from the target: a request for TEXT is answered with the type UTF8_STRING.
    xcb_atom_t type;
    // Bits per element: 8, 16 or 32. Property lengths are given to X in elements, so it is also
    // needed to turn a byte count into a length.
    std::uint8_t format;
    // Shared, so several forms can use the same bytes, and a running Transfer keeps them alive
    // after the selection's content has been replaced.
    std::shared_ptr<const std::string> data;
};
using Content = std::vector<Item>;

// Decodes one sequence at a time and writes one byte for it, or '?' above 0xFF. For C3 A9 the lead
// gives 3, and (3 << 6) | 0x29 is 0xE9, which is kept; E2 82 AC decodes to 0x20AC and becomes '?'.
// The input is not validated: a stray continuation byte has length 1 and is copied as it is.
std::string utf8_to_latin1(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = c;
        std::size_t len = 1;
        if (c >= 0xC0 && c < 0xE0) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c < 0xF0) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0) {
            len = 4;
            cp = c & 0x07;
        }
        // The second condition stops at the end of a text cut off inside a sequence. The code
        // point is then built from the bytes present, and adding len moves i past the end, which
        // finishes the outer loop.
        for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
        i += len;
    }
    return out;
}

// The inverse for the 256 Latin-1 values: 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9. It
// cannot fail, and the result is at most twice as long as the input.
std::string latin1_to_utf8(const std::string& text) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace

// The thread that owns the clipboard. Everything after `start` that touches X runs
// on the thread itself; other threads hand it work with `call`.
class ClipboardThread {
public:
    static Result<std::unique_ptr<ClipboardThread>> start(const ClipboardBounds& bounds);
    ~ClipboardThread();
    // The running thread holds a raw pointer to this object, so the object must stay at its
    // address.
    ClipboardThread(const ClipboardThread&) = delete;
    ClipboardThread& operator=(const ClipboardThread&) = delete;

    // Runs `f` on the clipboard thread and returns its result.
    template <typename F>
    auto call(F f) -> decltype(f()) {
        using R = decltype(f());
        // A packaged_task can only be moved, while std::function needs something copyable, hence
        // the shared_ptr. An exception thrown by `f` is stored in the future and comes out of
        // get() in the caller.
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        std::future<R> result = task->get_future();
        {
            // Held for the push alone; the command itself runs without the lock.
            std::lock_guard lock(mutex_);
            commands_.emplace_back([task] { (*task)(); });
        }
        // Written after the push, so the loop that wakes up is sure to find the command in the
        // queue. Several writes before the loop reads simply add up in the eventfd's counter.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
        // The caller blocks here, which is why `f` may capture the caller's locals by reference.
        // Never use `call` from the clipboard thread: it would wait for a command that it must run
        // itself.
        return result.get();
    }

    // Atomic, so any thread may ask without going through the queue. Once true it stays true;
    // X11TextOutput::clipboard then replaces the whole object.
    bool broken() const { return broken_.load(); }

    // On the thread: ---------------------------------------------------------
    struct Prepared {
        // Chosen from the window class of the focused window; the caller hands it back to
        // post_keystroke or to its own sender after the pause.
        PasteKeystroke keystroke;
        bool content_lost;  // the previous content was too large or too slow to keep
    };
    // `any_reader`: every read of the text counts as the target's, not only the
    // focused X11 window's.
    Result<Prepared> prepare(const std::string& text, bool restore, bool any_reader);
    Status post_keystroke(PasteKeystroke keystroke);
    // The keystroke is typed: the restore waits for the target's read from now on.
    void keystroke_sent();
    // Forgets the saved content, so the pasted text stays on the clipboard.
    void drop_restore() { restore_.reset(); }
    Result<std::string> read_text();
    Status own_text(const std::string& text);
    bool restore_pending() const { return restore_.has_value(); }
    void hand_over();

private:
    // Filled by connect and constant from then on, except selection_property, which convert
    // replaces after giving up on a read.
    struct Atoms {
        xcb_atom_t clipboard, targets, timestamp, multiple, save_targets, utf8_string, text, text_plain_utf8,
            text_plain, compound_text, incr, net_active_window, selection_property, time_property, delete_,
            insert_selection, insert_property, qt_image, clipboard_manager, atom_pair, save_property;
    };
    // What we serve for one selection. The optional around it is empty while we are not the owner,
    // and requests are then refused.
    struct Owned {
        Content content;
        // Also the answer to a TIMESTAMP request, and what a SelectionClear is compared with to
        // tell whether it concerns this ownership.
        xcb_timestamp_t since;  // of the last SetSelectionOwner
        // Requests stamped from here on are answered: a target that took its time
        // asks with the keystroke's time, older than a later paste's ownership.
        xcb_timestamp_t answer_from;
    };
    struct Saved {
        // Empty when there was nothing to save or nothing could be kept; that selection is then
        // left alone by the restore.
        std::optional<Content> clipboard;
        std::optional<Content> primary;
    };
    // The previous content waiting to come back after a paste.
    struct Restore {
        Saved saved;
        // Reset by prepare, armed by keystroke_sent, told of reads by note_fetch and asked by
        // check_timers.
        RestoreClock clock;
        std::uint32_t target_client = 0;  // 0: any requestor counts
    };
    // A content going out in INCR chunks.
    struct Transfer {
        // Requestor and property together identify a transfer, since one window can receive
        // several at once through MULTIPLE.
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        std::uint8_t format;
        std::shared_ptr<const std::string> data;
        std::size_t offset = 0;
        bool finished = false;  // the closing empty chunk has been written
        // Settled when the transfer begins: whether its completion counts as the target having
        // read the pasted text.
        bool paste_fetch = false;
        // When the last chunk was written, or when the transfer was announced; the idle limit
        // counts from here.
        Clock::time_point last;
    };
    // What reading one content may still spend.
    struct Budget {
        std::size_t bytes;             // left for everything kept
        Clock::time_point deadline;    // for everything
        std::chrono::milliseconds idle;  // for each answer and each chunk
        bool stalled = false;          // the owner stopped answering: ask it nothing more
        bool content_lost = false;     // a kind of content was dropped for size or time
    };
    // A content coming in from another owner.
    struct Read {
        xcb_atom_t selection = XCB_ATOM_NONE;
        xcb_atom_t target = XCB_ATOM_NONE;
        xcb_timestamp_t time = XCB_CURRENT_TIME;
        // The most bytes `data` may reach.
        std::size_t limit = 0;
        Clock::time_point deadline;
        std::chrono::milliseconds idle{0};
        // Moved forward by arriving chunks, and with it the idle deadline that convert waits for.
        Clock::time_point last_progress;
        // The owner has replied, be it with data or with a refusal.
        bool notified = false;
        // The read ended without usable content. too_large and too_slow give the reason; with
        // neither set, the owner refused or a request failed.
        bool failed = false;
        bool incr = false;
        bool done = false;
        bool too_large = false;
        bool too_slow = false;
        xcb_atom_t type = XCB_ATOM_NONE;
        std::uint8_t format = 8;
        std::string data;
    };
    // The server's table, flattened: the keysym in column `level` of keycode min + i is syms[i *
    // per_code + level]. A per_code of 0 means the table could not be read.
    struct Keymap {
        xcb_keycode_t min = 0;
        std::uint8_t per_code = 0;
        std::vector<xcb_keysym_t> syms;
        std::vector<xcb_keycode_t> modifiers;
    };
    // Both strings stay empty when neither the window nor the ancestors looked at carry a
    // WM_CLASS; window stays NONE when no focus could be found.
    struct Target {
        xcb_window_t window = XCB_WINDOW_NONE;
        std::string instance;
        std::string window_class;
    };

    explicit ClipboardThread(const ClipboardBounds& bounds) : bounds_(bounds) {}
    Status connect();
    void run();
    void run_commands();
    void drain_events();
    bool pump_until(const std::function<bool()>& done, Clock::time_point deadline);
    bool pump_until(const std::function<bool()>& done, const std::function<Clock::time_point()>& deadline);
    void handle(xcb_generic_event_t* ev);
    void serve(const xcb_selection_request_event_t& req);
    bool answer(const Owned& o, xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property);
    bool answer_multiple(const Owned& o, xcb_window_t requestor, xcb_atom_t property);
    void read_chunk();
    void send_chunk(Transfer& t);
    void on_property(const xcb_property_notify_event_t& ev);
    void note_fetch(xcb_window_t requestor);
    void check_timers();
    std::optional<Clock::time_point> next_deadline() const;
    void do_restore();

    xcb_atom_t intern(const char* name);
    std::string atom_name(xcb_atom_t atom);
    bool is_text(xcb_atom_t atom);
    // Whatever is not PRIMARY maps to clipboard_, which is enough because take_ownership is called
    // for these two selections alone.
    std::optional<Owned>& owned(xcb_atom_t selection) { return selection == XCB_ATOM_PRIMARY ? primary_ : clipboard_; }
    xcb_timestamp_t server_time();
    // With `fresh`, requests stamped before this ownership are refused even if we
    // owned the selection already.
    Status take_ownership(xcb_atom_t selection, Content content, bool fresh);
    Budget budget() const;
    std::optional<Content> read_content(xcb_atom_t selection, Budget& budget, bool text_only);
    Read convert(xcb_atom_t selection, xcb_atom_t target, xcb_timestamp_t time, const Budget& budget,
                 std::size_t limit);
    std::string kind_of(xcb_atom_t target);
    Content text_content(const std::string& text);
    Target focused_target();
    const Keymap& keymap();
    std::optional<xcb_keycode_t> keycode_for(xcb_keysym_t sym);
    // The server gives each client its own range of resource ids, and the mask covers the bits
    // free within it. With a mask of 0x001fffff, window 0x03a00007 gives 0x03a00000, the same as
    // any other window of that client. This lets a read from a hidden helper window be matched to
    // the focused window.
    std::uint32_t client_of(xcb_window_t window) const { return window & ~resource_mask_; }

    const ClipboardBounds bounds_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    std::uint32_t resource_mask_ = 0;
    bool xtest_ = false;
    Atoms atoms_{};
    // Atoms keep their names as long as the server runs, so entries never go stale.
    std::map<xcb_atom_t, std::string> atom_names_;

    std::optional<Owned> clipboard_;
    std::optional<Owned> primary_;
    // Set from prepare until the content is back, given up, or taken over by a new copy. It can
    // outlive several pastes.
    std::optional<Restore> restore_;
    std::vector<Transfer> transfers_;
    // The single read in progress. The event handlers fill it in while convert or hand_over waits,
    // and ignore matching events when it is empty.
    std::optional<Read> read_;
    std::optional<xcb_timestamp_t> time_reply_;
    // Empty until first needed, and again after the keyboard mapping changes.
    std::optional<Keymap> keymap_;
    unsigned abandoned_ = 0;  // INCR transfers given up

    // An eventfd: other threads write to it to wake the loop from its poll.
    int wake_fd_ = -1;
    // Guards commands_ and nothing else.
    std::mutex mutex_;
    std::deque<std::function<void()>> commands_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> broken_{false};
    std::thread thread_;
};

Result<std::unique_ptr<ClipboardThread>> ClipboardThread::start(const ClipboardBounds& bounds) {
    std::unique_ptr<ClipboardThread> t(new ClipboardThread(bounds));
    // Done on the caller's thread before the new one exists, so a failure can simply be returned
    // and the connection has one user at a time. On failure the destructor runs with no thread to
    // join.
    if (Status connected = t->connect(); !connected) return connected.take_error();
    // The raw pointer stays valid when the unique_ptr is moved to the caller, as the object itself
    // does not move; the destructor joins the thread before the object goes.
    t->thread_ = std::thread([self = t.get()] { self->run(); });
    return t;
}

// Sets up the connection, an unmapped window, the atoms and the eventfd. The failure paths clear
// c_ after disconnecting, so the destructor does not disconnect a second time.
Status ClipboardThread::connect() {
    c_ = xcb_connect(nullptr, nullptr);
    if (const int err = xcb_connection_has_error(c_); err != 0) {
        // xcb_connect returns an object even when it fails, and that object has to be released
        // too.
        xcb_disconnect(c_);
        c_ = nullptr;
        return Error::with_cause("Failed to open clipboard",
                                 fmt::format("cannot connect to the X display (xcb error {})", err));
    }
    const xcb_setup_t* setup = xcb_get_setup(c_);
    root_ = xcb_setup_roots_iterator(setup).data->root;
    resource_mask_ = setup->resource_id_mask;
    window_ = xcb_generate_id(c_);
    // PropertyNotify on our own window is how server_time learns the time and how incoming INCR
    // chunks are announced. The selection events need no mask; the server delivers them anyway.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // The window is never shown. It exists to own selections, to ask for them and to hold the
    // properties that other clients write their answers to.
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    atoms_.clipboard = intern("CLIPBOARD");
    atoms_.targets = intern("TARGETS");
    atoms_.timestamp = intern("TIMESTAMP");
    atoms_.multiple = intern("MULTIPLE");
    atoms_.save_targets = intern("SAVE_TARGETS");
    atoms_.utf8_string = intern("UTF8_STRING");
    atoms_.text = intern("TEXT");
    atoms_.text_plain_utf8 = intern("text/plain;charset=utf-8");
    atoms_.text_plain = intern("text/plain");
    atoms_.compound_text = intern("COMPOUND_TEXT");
    atoms_.incr = intern("INCR");
    atoms_.net_active_window = intern("_NET_ACTIVE_WINDOW");
    atoms_.selection_property = intern("SOTTO_SELECTION");
    atoms_.time_property = intern("SOTTO_TIMESTAMP");
    atoms_.delete_ = intern("DELETE");
    atoms_.insert_selection = intern("INSERT_SELECTION");
    atoms_.insert_property = intern("INSERT_PROPERTY");
    atoms_.qt_image = intern("application/x-qt-image");
    atoms_.clipboard_manager = intern("CLIPBOARD_MANAGER");
    atoms_.atom_pair = intern("ATOM_PAIR");
    atoms_.save_property = intern("SOTTO_SAVE_TARGETS");
    // Missing XTEST is no error here: reading, copying and a paste through a custom sender work
    // without it. Only post_keystroke fails.
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c_, &xcb_test_id);
    xtest_ = xtest != nullptr && xtest->present;
    xcb_flush(c_);
    // A connection lost during the setup shows up above merely as atoms that are NONE, so it is
    // checked once at the end.
    if (xcb_connection_has_error(c_) != 0) {
        xcb_disconnect(c_);
        c_ = nullptr;
        return Error::with_cause("Failed to open clipboard", "the X connection broke while setting up");
    }
    // Non-blocking because the loop reads the counter after every poll, also when an X event or a
    // timeout woke it and nobody has written; a blocking read would hang there.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        // Kept first, as disconnecting may overwrite errno.
        const int err = errno;
        xcb_disconnect(c_);
        c_ = nullptr;
        return Error::from_errno("Failed to open clipboard", err);
    }
    return {};
}

// Stops the loop and releases the connection. The server then drops the selections we own, so
// hand_over has to come before this if the content is to survive.
ClipboardThread::~ClipboardThread() {
    if (thread_.joinable()) {
        // Set before the wake-up is written, so the loop sees it when it comes round.
        stop_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
        // Must precede the two releases below: the thread uses both the connection and the eventfd
        // until it returns.
        thread_.join();
    }
    if (c_ != nullptr) xcb_disconnect(c_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Waits for the server, once per call. The 0 asks it to create the atom if it does not exist yet.
// The name is remembered, so atom_name answers for it without another round trip; NONE comes back
// on failure.
xcb_atom_t ClipboardThread::intern(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    if (!r) return XCB_ATOM_NONE;
    atom_names_[r->atom] = name;
    return r->atom;
}

std::string ClipboardThread::atom_name(xcb_atom_t atom) {
    if (auto it = atom_names_.find(atom); it != atom_names_.end()) return it->second;
    Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr));
    std::string name = r ? std::string(xcb_get_atom_name_name(r.get()),
                                       static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())))
                         : std::string();
    // A failed lookup is cached as an empty name too, so a bad atom costs one round trip and not
    // one per use.
    atom_names_[atom] = name;
    return name;
}

// The known atoms are compared first because that needs no server. Any other atom counts by its
// name: text/html is text, image/png is not.
bool ClipboardThread::is_text(xcb_atom_t atom) {
    if (atom == atoms_.utf8_string || atom == XCB_ATOM_STRING || atom == atoms_.text ||
        atom == atoms_.text_plain_utf8 || atom == atoms_.text_plain || atom == atoms_.compound_text) {
        return true;
    }
    return atom_name(atom).starts_with("text/");
}

// ---------------------------------------------------------------------------
// The loop

void ClipboardThread::run() {
    while (!stop_) {
        // Before the events: while a command waits for a reply, xcb may read events into its own
        // memory, and the socket does not become readable for them again. Draining afterwards
        // picks them up before the poll.
        run_commands();
        if (c_ != nullptr && xcb_connection_has_error(c_) == 0) {
            drain_events();
            check_timers();
            // Requests collect in xcb's buffer; without the flush they would sit there while the
            // loop sleeps.
            xcb_flush(c_);
        } else if (!broken_) {
            logt()->warn("The clipboard's X connection broke");
            // Also keeps the warning from being logged on every pass.
            broken_ = true;
        }
        // With no deadline the loop sleeps until a command or an X event wakes it.
        int timeout_ms = -1;
        if (const auto deadline = next_deadline()) {
            // The cast cuts off fractions, so 2.7 ms left would give 2 and wake the loop too
            // early; the added 1 makes it 3. A deadline 5 ms ago gives -4, raised to 0. The upper
            // bound keeps the value within int, and waking early merely computes it anew.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, 60'000));
        }
        // poll skips a negative descriptor. A broken connection's socket would report at once on
        // every pass and turn the wait into a busy loop.
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {broken_ ? -1 : xcb_get_file_descriptor(c_), POLLIN, 0}};
        ::poll(fds, 2, timeout_ms);
        std::uint64_t count = 0;
        // Sets the counter back to 0. One read may swallow several wake-ups, but run_commands
        // empties the whole queue on the next pass, so no command is missed.
        [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    // Whatever is still queued is answered, so no caller waits forever.
    run_commands();
}

// Runs commands in the order they were queued, until the queue is empty.
void ClipboardThread::run_commands() {
    for (;;) {
        std::function<void()> command;
        {
            // Released before the command runs, so other threads can queue more while it waits for
            // a slow clipboard owner.
            std::lock_guard lock(mutex_);
            if (commands_.empty()) return;
            command = std::move(commands_.front());
            commands_.pop_front();
        }
        command();
    }
}

// Takes what has arrived without waiting. The event is freed right after its handler, so a handler
// must copy what it wants to keep.
void ClipboardThread::drain_events() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        handle(ev);
        std::free(ev);  // NOLINT(cppcoreguidelines-no-malloc)
    }
}

// Handles events (serving requests meanwhile) until `done` holds or the deadline
// passes. Timers do not run here: a pending restore waits for the main loop.
bool ClipboardThread::pump_until(const std::function<bool()>& done, Clock::time_point deadline) {
    return pump_until(done, [deadline] { return deadline; });
}

// The same with a deadline that moves (each answer of a slow owner buys time).
bool ClipboardThread::pump_until(const std::function<bool()>& done,
                                 const std::function<Clock::time_point()>& deadline) {
    for (;;) {
        // Drained before sleeping, for events already in memory, and before `done`, so an answer
        // that arrives just before the deadline still counts.
        drain_events();
        if (done()) return true;
        // False means either a timeout or a broken connection; convert looks at the connection
        // error to tell them apart.
        if (xcb_connection_has_error(c_) != 0) return false;
        xcb_flush(c_);
        // Asked anew in each round, since handling the events may just have moved the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline() - Clock::now());
        if (left.count() <= 0) return false;
        // Only the X socket is watched: commands from other threads stay queued until this wait is
        // over.
        pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
    }
}

// Runs from the main loop and also inside pump_until, in the middle of a read or of taking
// ownership. Code that pumps must therefore expect clipboard_, primary_, restore_ and keymap_ to
// change under it.
void ClipboardThread::handle(xcb_generic_event_t* ev) {
    // The top bit marks an event sent by another client, which is how a SelectionNotify from an
    // owner arrives: 159 & 0x7F is 31.
    switch (ev->response_type & 0x7F) {
        // Requests without a reply report their errors here, for instance a write to a requestor's
        // window that has closed meanwhile. Such errors do not end the connection.
        case 0: {
            const auto* err = reinterpret_cast<xcb_generic_error_t*>(ev);
            logt()->debug("X error {} (request {}.{})", err->error_code, err->major_code, err->minor_code);
            break;
        }
        case XCB_SELECTION_REQUEST: serve(*reinterpret_cast<xcb_selection_request_event_t*>(ev)); break;
        case XCB_SELECTION_CLEAR: {
            const auto& clear = *reinterpret_cast<xcb_selection_clear_event_t*>(ev);
            std::optional<Owned>& o = owned(clear.selection);
            // A clear older than our last SetSelectionOwner concerns an earlier ownership. With
            // since at 5000, a late clear stamped 4800 must not throw away the new content.
            if (o && clear.time >= o->since) {
                o.reset();
                // Losing PRIMARY alone leaves the restore pending.
                if (restore_ && clear.selection == atoms_.clipboard) {
                    // Somebody copied something new: theirs stays.
                    logt()->debug("Clipboard taken by another application; not restoring");
                    restore_.reset();
                }
            }
            break;
        }
        case XCB_SELECTION_NOTIFY: {
            const auto& n = *reinterpret_cast<xcb_selection_notify_event_t*>(ev);
            // The time is compared as well, so a late answer to a request already given up is not
            // taken for the answer to the current one.
            if (read_ && !read_->notified && n.requestor == window_ && n.selection == read_->selection &&
                n.target == read_->target && n.time == read_->time) {
                read_->notified = true;
                if (n.property == XCB_ATOM_NONE) read_->failed = true;
            }
            break;
        }
        case XCB_PROPERTY_NOTIFY: on_property(*reinterpret_cast<xcb_property_notify_event_t*>(ev)); break;
        // Keycodes may mean something else now; the table is read again at the next use.
        case XCB_MAPPING_NOTIFY: keymap_.reset(); break;
        default: break;
    }
}

// ---------------------------------------------------------------------------
// Serving

void ClipboardThread::serve(const xcb_selection_request_event_t& req) {
    const std::optional<Owned>& o = owned(req.selection);
    // Old clients may send no property, and the convention is to use the target's atom instead.
    // MULTIPLE cannot do without one, because the property carries the list of what is wanted.
    const xcb_atom_t property = req.property == XCB_ATOM_NONE ? req.target : req.property;
    bool answered = false;
    // A request stamped before answer_from was meant for content we no longer serve. CurrentTime
    // carries no such information and is accepted.
    if (o && (req.time == XCB_CURRENT_TIME || req.time >= o->answer_from)) {
        if (req.target == atoms_.multiple) {
            answered = req.property != XCB_ATOM_NONE && answer_multiple(*o, req.requestor, req.property);
        } else {
            answered = answer(*o, req.requestor, req.target, property);
        }
    }
    // Sent for a refusal too, with NONE as the property; otherwise the requestor would wait until
    // its own timeout. The other fields repeat the request, so the requestor can match the answer.
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = answered ? property : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    // Sent after `answer` has written the property. The server handles our requests in order, so
    // the data is in place when the requestor hears of it.
    xcb_send_event(c_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c_);
}

// Writes one form of the content into the requestor's property; false if we do
// not have it.
bool ClipboardThread::answer(const Owned& o, xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
    if (target == atoms_.targets) {
        // These three are answered from here and not from an Item, so they are added to the list
        // by hand.
        std::vector<xcb_atom_t> list = {atoms_.targets, atoms_.timestamp, atoms_.multiple};
        for (const Item& item : o.content) list.push_back(item.target);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(list.size()), list.data());
        return true;
    }
    if (target == atoms_.timestamp) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &o.since);
        return true;
    }
    const auto it =
        std::find_if(o.content.begin(), o.content.end(), [&](const Item& i) { return i.target == target; });
    if (it == o.content.end()) return false;
    const std::string& data = *it->data;
    if (data.size() > kIncrThreshold) {
        // The requestor deletes the property to ask for the next chunk, and we hear of that only
        // with this mask on its window. It is selected before the announcement is written, so even
        // the first deletion is seen.
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &events);
        // Announced as a lower bound of the size, so capping it at 32 bits is allowed.
        const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), UINT32_MAX));
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
        // A read before the keystroke does not count, since it cannot be the paste; neither does
        // one from another client when the target is known.
        const bool counts = restore_ && restore_->clock.armed() &&
                            (restore_->target_client == 0 || client_of(requestor) == restore_->target_client);
        // No data goes out yet: on_property sends the first chunk when the requestor deletes the
        // announcement.
        transfers_.push_back(
            Transfer{requestor, property, it->type, it->format, it->data, 0, false, counts, Clock::now()});
    } else {
        // The length is counted in elements: 400 bytes of format 32 are 100. The lower bound of 1
        // avoids dividing by zero for a format below 8.
        const std::uint32_t unit = std::max<std::uint32_t>(it->format / 8, 1);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, it->type, it->format,
                            static_cast<std::uint32_t>(data.size() / unit), data.data());
        // A small content is complete with this one write, so the read is reported at once. A
        // transfer reports it when its closing chunk has been taken.
        note_fetch(requestor);
    }
    return true;
}

// MULTIPLE (clipboard managers ask for every form at once): the property holds
// pairs of target and property; a pair we cannot answer gets None as property.
bool ClipboardThread::answer_multiple(const Owned& o, xcb_window_t requestor, xcb_atom_t property) {
    xcb_generic_error_t* err = nullptr;
    // The request leaves the property in place, as the result is written back into it. The limit
    // counts 32-bit units, so 4096 of them are 2048 pairs.
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxTargetList), &err));
    std::free(err);  // NOLINT(cppcoreguidelines-no-malloc)
    if (!r || r->format != 32 || r->type == XCB_ATOM_NONE) return false;
    const auto count = static_cast<std::size_t>(xcb_get_property_value_length(r.get())) / 4;
    // A last atom without a partner is dropped: 5 atoms give 2 pairs.
    std::vector<xcb_atom_t> pairs(count - count % 2);
    std::memcpy(pairs.data(), xcb_get_property_value(r.get()), pairs.size() * 4);
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        if (pairs[i] == atoms_.multiple || pairs[i + 1] == XCB_ATOM_NONE ||
            !answer(o, requestor, pairs[i], pairs[i + 1])) {
            pairs[i + 1] = XCB_ATOM_NONE;
        }
    }
    // The list goes back even when pairs were refused; the requestor sees from the NONE entries
    // which ones it did not get. A form above the threshold begins its own INCR transfer under its
    // pair's property.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, r->type, 32,
                        static_cast<std::uint32_t>(pairs.size()), pairs.data());
    return true;
}

// Writes the next piece, and once everything is out an empty one, which tells the requestor that
// the content is complete. 300 KiB go out as four chunks of 64 KiB, one of 44 KiB and the empty
// one. Call it only after the previous piece has been deleted, as it replaces the property.
void ClipboardThread::send_chunk(Transfer& t) {
    const std::size_t left = t.data->size() - t.offset;
    const std::size_t n = std::min(left, kIncrChunk);
    const std::uint32_t unit = std::max<std::uint32_t>(t.format / 8, 1);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, t.format,
                        static_cast<std::uint32_t>(n / unit), t.data->data() + t.offset);
    t.offset += n;
    if (n == 0) t.finished = true;
    t.last = Clock::now();
}

// Handles both directions. On our own window a new value is a timestamp or an incoming chunk; on
// another client's window a deletion asks for the next outgoing chunk.
void ClipboardThread::on_property(const xcb_property_notify_event_t& ev) {
    if (ev.window == window_) {
        if (ev.atom == atoms_.time_property && ev.state == XCB_PROPERTY_NEW_VALUE) {
            time_reply_ = ev.time;
        } else if (ev.atom == atoms_.selection_property && ev.state == XCB_PROPERTY_NEW_VALUE && read_ && read_->incr &&
                   !read_->done && !read_->failed) {
            // `incr` is set after convert has recognized the announcement, so the announcement's
            // own NewValue event is not mistaken for a chunk.
            read_chunk();
        }
        return;
    }
    // Our own writes to the requestor's property come back as NewValue events and must not trigger
    // another chunk.
    if (ev.state != XCB_PROPERTY_DELETE) return;
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
        if (it->requestor != ev.window || it->property != ev.atom) continue;
        if (it->finished) {
            // The requestor took the closing chunk: done.
            if (it->paste_fetch) note_fetch(it->requestor);
            const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(c_, it->requestor, XCB_CW_EVENT_MASK, &none);
            // Invalidates the iterator, so the function has to return without another step of the
            // loop.
            transfers_.erase(it);
        } else {
            send_chunk(*it);
        }
        xcb_flush(c_);
        return;
    }
}

// One chunk of an INCR transfer coming in. Both bounds are checked here, on every
// chunk: an owner that sends without end would otherwise keep this loop (and the
// buffer) going. Its size is asked first, so nothing beyond the budget is read.
void ClipboardThread::read_chunk() {
    // The caller has made sure that read_ is set and in its INCR phase. Failures are recorded in
    // it, and the waiting convert sees them after this event.
    Read& r = *read_;
    if (Clock::now() >= r.deadline) {
        r.failed = r.too_slow = true;
        return;
    }
    // Asking for zero bytes returns no data but puts the full size into bytes_after.
    Reply<xcb_get_property_reply_t> size(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window_, atoms_.selection_property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
    if (!size) {
        r.failed = true;
        return;
    }
    const std::size_t len = size->bytes_after;
    // An empty property ends the transfer; deleting it tells the owner that we have everything.
    if (len == 0) {
        xcb_delete_property(c_, window_, atoms_.selection_property);
        r.done = true;
        return;
    }
    // The subtraction cannot wrap, because data never grows beyond the limit. With a limit of 1000
    // and 900 bytes read, a chunk of 200 is refused as 200 > 100.
    if (len > r.limit - r.data.size()) {
        r.failed = r.too_large = true;
        return;
    }
    // The 1 deletes the property along with the read, which asks the owner for the next chunk.
    // Lengths are in units of 4 bytes, rounded up: 10 bytes need 3.
    Reply<xcb_get_property_reply_t> chunk(xcb_get_property_reply(
        c_,
        xcb_get_property(c_, 1, window_, atoms_.selection_property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                         static_cast<std::uint32_t>((len + 3) / 4)),
        nullptr));
    if (!chunk) {
        r.failed = true;
        return;
    }
    r.data.append(static_cast<const char*>(xcb_get_property_value(chunk.get())),
                  std::min(len, static_cast<std::size_t>(xcb_get_property_value_length(chunk.get()))));
    // Taken from the chunk, since the announcement had the type INCR and not that of the content.
    r.type = chunk->type;
    r.format = chunk->format;
    r.last_progress = Clock::now();
}

// Tells the restore clock that the target has the text. Reads before the clock is armed do not
// count: a clipboard manager may copy the text as soon as we own it, before the keys are even
// typed.
void ClipboardThread::note_fetch(xcb_window_t requestor) {
    if (!restore_ || !restore_->clock.armed()) return;
    if (restore_->target_client != 0 && client_of(requestor) != restore_->target_client) return;
    restore_->clock.fetched(Clock::now());
}

// ---------------------------------------------------------------------------
// Timers: the restore and idle INCR transfers

std::optional<Clock::time_point> ClipboardThread::next_deadline() const {
    // The earliest moment check_timers has something to do, or nothing at all, in which case the
    // loop sleeps without a limit.
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
        if (!next || t < *next) next = t;
    };
    if (restore_) {
        if (const auto at = restore_->clock.deadline(bounds_.restore_at_most)) consider(*at);
    }
    for (const Transfer& t : transfers_) consider(t.last + kIncrIdle);
    return next;
}

void ClipboardThread::check_timers() {
    const auto now = Clock::now();
    // First, because an abandoned transfer that counted as the paste's read must not pass for one
    // still in flight below. The requestor is not told; its share of the data is released.
    std::erase_if(transfers_, [&](const Transfer& t) { return now - t.last > kIncrIdle; });
    if (!restore_ || !restore_->clock.armed()) return;
    // Tells the clock that the target has begun to read and is not finished yet.
    const bool in_flight =
        std::any_of(transfers_.begin(), transfers_.end(), [](const Transfer& t) { return t.paste_fetch; });
    const RestoreClock::Due due = restore_->clock.due(now, bounds_.restore_at_most, in_flight);
    if (due == RestoreClock::Due::NotYet) return;
    if (due == RestoreClock::Due::TooLate) {
        logt()->info("Nobody fetched the pasted text in time; restoring the clipboard anyway");
    }
    do_restore();
}

// Needs restore_ to be set. Both selections are tried, and the failure of one is logged without
// affecting the other.
void ClipboardThread::do_restore() {
    Saved saved = std::move(restore_->saved);
    // Emptied before taking ownership, which handles events: none of them may find a restore that
    // is already under way.
    restore_.reset();
    if (saved.clipboard) {
        // `fresh`, so a late request from the paste is refused and does not receive the old
        // content in place of the pasted text.
        if (Status s = take_ownership(atoms_.clipboard, std::move(*saved.clipboard), true); !s) {
            logt()->debug("Restoring the clipboard failed: {:#}", s.error());
        }
    }
    if (saved.primary) {
        if (Status s = take_ownership(XCB_ATOM_PRIMARY, std::move(*saved.primary), true); !s) {
            logt()->debug("Restoring the primary selection failed: {:#}", s.error());
        }
    }
}

// ---------------------------------------------------------------------------
// Ownership and reading

xcb_timestamp_t ClipboardThread::server_time() {
    // Cleared first, so an earlier reply is not taken for this one.
    time_reply_.reset();
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, atoms_.time_property, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c_);
    pump_until([&] { return time_reply_.has_value(); }, Clock::now() + kTimestampTimeout);
    return time_reply_.value_or(XCB_CURRENT_TIME);
}

// Stores the content, claims the selection and verifies the claim. An existing content is replaced
// even if the claim then fails; we serve nothing for the selection in that case.
Status ClipboardThread::take_ownership(xcb_atom_t selection, Content content, bool fresh) {
    const xcb_timestamp_t time = server_time();
    if (time == XCB_CURRENT_TIME) {
        return Error::with_cause("Failed to set clipboard text", "the X server sent no timestamp");
    }
    std::optional<Owned>& o = owned(selection);
    // Say an earlier paste was answered from 1000 and the next one takes ownership at 5000.
    // Without `fresh`, answer_from stays 1000 and a request stamped 3000 gets the new text; with
    // it, answer_from is 5000 and that request is refused.
    const xcb_timestamp_t answer_from = !fresh && o ? std::min(o->answer_from, time) : time;
    // Set before asking, so a request that comes at once finds the content.
    o = Owned{std::move(content), time, answer_from};
    xcb_set_selection_owner(c_, window_, selection, time);
    // SetSelectionOwner has no reply, and the server silently ignores it when its time is out of
    // date, so the owner is asked for.
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection), nullptr));
    if (!r || r->owner != window_) {
        o.reset();
        return Error::with_cause("Failed to set clipboard text", "the X server did not make us the owner");
    }
    return {};
}

// The overall deadline starts running now, so call this right before the reading it is meant for.
ClipboardThread::Budget ClipboardThread::budget() const {
    return Budget{bounds_.save_budget, Clock::now() + bounds_.save_timeout, bounds_.save_idle};
}

// Asks the owner of `selection` for one form, within the budget's time and at
// most `limit` bytes. The owner must answer within the idle bound, and send each
// further chunk within it too.
ClipboardThread::Read ClipboardThread::convert(xcb_atom_t selection, xcb_atom_t target, xcb_timestamp_t time,
                                               const Budget& budget, std::size_t limit) {
    // The handlers work on this object while pump_until waits below. There is room for one, so
    // reads cannot overlap.
    read_.emplace();
    read_->selection = selection;
    read_->target = target;
    read_->time = time;
    read_->limit = limit;
    read_->deadline = budget.deadline;
    read_->idle = budget.idle;
    read_->last_progress = Clock::now();
    // Each chunk pushes the idle limit further, but never past the deadline of the whole budget.
    auto deadline = [this] { return std::min(read_->deadline, read_->last_progress + read_->idle); };
    // A leftover value would otherwise be read as the answer.
    xcb_delete_property(c_, window_, atoms_.selection_property);
    xcb_convert_selection(c_, window_, selection, target, atoms_.selection_property, time);
    xcb_flush(c_);
    if (!pump_until([&] { return read_->notified; }, deadline)) {
        read_->failed = true;
        // Slow only if the connection still works; a broken one is a plain failure.
        read_->too_slow = xcb_connection_has_error(c_) == 0;
    } else if (!read_->failed) {
        // Its size and type first: a property larger than the budget is not read.
        Reply<xcb_get_property_reply_t> head(xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window_, atoms_.selection_property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
            nullptr));
        // One unit of 4 bytes was asked for, just enough for the size in an INCR announcement.
        if (!head || head->type == XCB_ATOM_NONE) {
            read_->failed = true;
        } else if (head->type == atoms_.incr) {
            // The owner's announced size is a lower bound of what is coming.
            std::uint32_t announced = 0;
            if (head->format == 32 && xcb_get_property_value_length(head.get()) >= 4) {
                std::memcpy(&announced, xcb_get_property_value(head.get()), 4);
            }
            read_->incr = true;
            if (announced > limit) {
                read_->failed = read_->too_large = true;
            } else {
                // Not above the limit, as checked before, so an owner cannot make us reserve more
                // than the budget.
                read_->data.reserve(announced);
                read_->last_progress = Clock::now();
                // Deleting the property asks for the first chunk.
                xcb_delete_property(c_, window_, atoms_.selection_property);
                xcb_flush(c_);
                // `failed` is looked at again because read_chunk may already have recorded its own
                // reason, which must not be overwritten.
                if (!pump_until([&] { return read_->done || read_->failed; }, deadline) && !read_->failed) {
                    read_->failed = true;
                    read_->too_slow = xcb_connection_has_error(c_) == 0;
                }
            }
        } else {
            // What is left plus what was returned: for 10 bytes the request above returned 4 and
            // left 6.
            const std::size_t len = head->bytes_after + static_cast<std::size_t>(
                                                            xcb_get_property_value_length(head.get()));
            if (len > limit) {
                read_->failed = read_->too_large = true;
            } else {
                // Deleting the property along with the read frees it on the server and tells the
                // owner that we are done.
                Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
                    c_,
                    xcb_get_property(c_, 1, window_, atoms_.selection_property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                     static_cast<std::uint32_t>((len + 3) / 4)),
                    nullptr));
                if (!r) {
                    read_->failed = true;
                } else {
                    read_->data.assign(static_cast<const char*>(xcb_get_property_value(r.get())),
                                       std::min(len, static_cast<std::size_t>(xcb_get_property_value_length(r.get()))));
                    read_->type = r->type;
                    read_->format = r->format;
                    read_->done = true;
                }
            }
        }
    }
    // Moved out and cleared, so an event that arrives later finds no read to change.
    Read result = std::move(*read_);
    read_.reset();
    // The names go round through eight: the first read given up switches to SOTTO_SELECTION_1, the
    // eighth to SOTTO_SELECTION_0. A refusal, or a property too large that came in one piece,
    // leaves nothing to follow and keeps the name.
    if ((result.incr && !result.done) || result.too_slow) {
        // The owner of an abandoned transfer writes its next chunk as soon as the
        // property is deleted, which the next request does, and a late answer may
        // still come: the next request uses another property.
        atoms_.selection_property = intern(fmt::format("SOTTO_SELECTION_{}", ++abandoned_ % 8).c_str());
    }
    return result;
}

// What a form is a form of: "text" for every text target, else its MIME type's
// major part ("image"), else the name itself.
std::string ClipboardThread::kind_of(xcb_atom_t target) {
    // image/png and image/bmp both give "image". In a name without a slash, find returns npos and
    // substr keeps all of it.
    if (is_text(target)) return "text";
    const std::string name = atom_name(target);
    return name.substr(0, name.find('/'));
}

// Every form the owner of `selection` offers (only its text forms with
// `text_only`), within the budget. A kind of content none of whose forms could be
// kept for size or time marks the budget's `content_lost`.
std::optional<Content> ClipboardThread::read_content(xcb_atom_t selection, Budget& budget, bool text_only) {
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection), nullptr));
    // Nobody owns the selection: there is nothing to save, and nothing counts as lost.
    if (!owner || owner->owner == XCB_WINDOW_NONE) return std::nullopt;
    // Our own content is taken from memory without asking the server. The items share their bytes
    // with the original, so nothing is charged to the budget.
    if (owner->owner == window_) {
        const std::optional<Owned>& o = owned(selection);
        if (!o) return std::nullopt;
        Content out;
        for (const Item& item : o->content) {
            if (!text_only || is_text(item.target)) out.push_back(item);
        }
        return out;
    }
    // The owner already failed to answer during an earlier read with this budget, so waiting for
    // it again is skipped.
    if (budget.stalled) {
        budget.content_lost = true;
        return std::nullopt;
    }

    // One time for all conversions of this content.
    const xcb_timestamp_t time = server_time();
    std::vector<xcb_atom_t> offered;
    // The list of targets is not kept, so it is not charged to the budget.
    const Read targets = convert(selection, atoms_.targets, time, budget, kMaxTargetList * 4);
    // An owner too slow even for the list would use up the idle bound again for each form.
    if (targets.too_slow) {
        logt()->warn("The clipboard's owner did not answer in time; its content cannot be kept");
        budget.stalled = budget.content_lost = true;
        return std::nullopt;
    }
    if (targets.done && targets.type == XCB_ATOM_ATOM && targets.format == 32) {
        offered.resize(targets.data.size() / 4);
        std::memcpy(offered.data(), targets.data.data(), offered.size() * 4);
    } else {
        // Owners that give no usable list are simply asked for the two common text forms.
        offered = {atoms_.utf8_string, XCB_ATOM_STRING};
    }
    // These are not forms of the content to keep. Some are even commands: converting to DELETE
    // asks the owner to delete what is selected.
    const std::vector<xcb_atom_t> skip = {atoms_.targets,         atoms_.timestamp, atoms_.multiple,
                                          atoms_.save_targets,    atoms_.delete_,   atoms_.insert_selection,
                                          atoms_.insert_property, atoms_.qt_image,  XCB_ATOM_NONE};
    std::vector<xcb_atom_t> wanted;
    for (xcb_atom_t a : offered) {
        // A form listed twice would be fetched and charged twice.
        if (std::find(skip.begin(), skip.end(), a) == skip.end() &&
            std::find(wanted.begin(), wanted.end(), a) == wanted.end() && (!text_only || is_text(a))) {
            wanted.push_back(a);
        }
    }
    // Text first: it gets the budget before anything else.
    std::stable_partition(wanted.begin(), wanted.end(), [&](xcb_atom_t a) { return is_text(a); });

    Content out;
    std::vector<xcb_atom_t> lost;
    for (xcb_atom_t target : wanted) {
        // Not asked for at all, but still counted as lost, so the user can be told.
        if (budget.stalled || Clock::now() >= budget.deadline || budget.bytes == 0) {
            lost.push_back(target);
            continue;
        }
        // What is left of the budget is the limit of this form: with 1000 bytes and a text of 300,
        // the next form may have 700. A finished read stays within its limit, so the subtraction
        // below cannot wrap.
        Read r = convert(selection, target, time, budget, budget.bytes);
        if (r.done) {
            budget.bytes -= r.data.size();
            out.push_back(Item{target, r.type, r.format, std::make_shared<const std::string>(std::move(r.data))});
        } else if (r.too_large || r.too_slow) {
            lost.push_back(target);
            // A slow owner stays slow: the rest is not asked for.
            if (r.too_slow) budget.stalled = true;
        } else {
            // The owner offered this form but did not deliver it. That is not a matter of size or
            // time and does not set content_lost.
            logt()->debug("Previous clipboard content: {} not kept", atom_name(target));
        }
    }
    // If text/html was too large but UTF8_STRING was kept, both are of the kind "text" and nothing
    // counts as lost. If image/png was dropped and only text was kept, the image is gone and
    // content_lost is set.
    for (xcb_atom_t target : lost) {
        const std::string kind = kind_of(target);
        const bool kept_another =
            std::any_of(out.begin(), out.end(), [&](const Item& item) { return kind_of(item.target) == kind; });
        logt()->info("Previous clipboard content: {} too large or too slow to keep{}", atom_name(target),
                     kept_another ? " (kept in another form)" : "");
        if (!kept_another) budget.content_lost = true;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Offers one text under four targets. Three share the same UTF-8 bytes; STRING is Latin-1 by
// definition and gets its own copy, with '?' for characters outside it.
Content ClipboardThread::text_content(const std::string& text) {
    auto utf8 = std::make_shared<const std::string>(text);
    return {
        Item{atoms_.utf8_string, atoms_.utf8_string, 8, utf8},
        Item{atoms_.text_plain_utf8, atoms_.text_plain_utf8, 8, utf8},
        Item{atoms_.text, atoms_.utf8_string, 8, utf8},
        Item{XCB_ATOM_STRING, XCB_ATOM_STRING, 8, std::make_shared<const std::string>(utf8_to_latin1(text))},
    };
}

// ---------------------------------------------------------------------------
// The target window and the keyboard

ClipboardThread::Target ClipboardThread::focused_target() {
    Target target;
    // The window manager's idea of the active window comes first: it names the application's
    // top-level window, whereas the input focus may be on some inner window.
    Reply<xcb_get_property_reply_t> active(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root_, atoms_.net_active_window, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (active && active->format == 32 && xcb_get_property_value_length(active.get()) >= 4) {
        target.window = *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()));
    }
    if (target.window == XCB_WINDOW_NONE) {
        Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        // The focus can also be "none", "follow the pointer" or the root window, none of which
        // names an application.
        if (focus && focus->focus != XCB_WINDOW_NONE && focus->focus != XCB_INPUT_FOCUS_POINTER_ROOT &&
            focus->focus != root_) {
            target.window = focus->focus;
        }
    }
    // The WM_CLASS of the window or of the nearest ancestor that has one.
    xcb_window_t w = target.window;
    // Bounded, so a deep window tree costs at most eight steps of two round trips each.
    for (int depth = 0; depth < 8 && w != XCB_WINDOW_NONE && w != root_; ++depth) {
        xcb_generic_error_t* err = nullptr;
        Reply<xcb_get_property_reply_t> cls(
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), &err));
        std::free(err);  // NOLINT(cppcoreguidelines-no-malloc)
        if (cls && xcb_get_property_value_length(cls.get()) > 0) {
            const std::string value(static_cast<const char*>(xcb_get_property_value(cls.get())),
                                    static_cast<std::size_t>(xcb_get_property_value_length(cls.get())));
            // WM_CLASS holds two strings, each ended by a NUL: "term\0Term\0" gives the instance
            // "term" and the class "Term". Without a NUL the whole value is the instance and the
            // class stays empty.
            const std::size_t nul = value.find('\0');
            target.instance = value.substr(0, nul);
            if (nul != std::string::npos) {
                const std::string rest = value.substr(nul + 1);
                target.window_class = rest.substr(0, rest.find('\0'));
            }
            break;
        }
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
        if (!tree) break;
        w = tree->parent;
    }
    return target;
}

// Reads both keyboard tables once and keeps them. The returned reference is valid until a
// MAPPING_NOTIFY is handled, so do not hold it across a wait.
const ClipboardThread::Keymap& ClipboardThread::keymap() {
    if (keymap_) return *keymap_;
    Keymap k;
    const xcb_setup_t* setup = xcb_get_setup(c_);
    k.min = setup->min_keycode;
    // Fits into 8 bits because keycodes start at 8 or above: 8 to 255 makes 248.
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    Reply<xcb_get_keyboard_mapping_reply_t> map(
        xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr));
    if (map) {
        k.per_code = map->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
        k.syms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map.get()));
    }
    Reply<xcb_get_modifier_mapping_reply_t> mods(
        xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr));
    if (mods) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
        for (int i = 0; i < xcb_get_modifier_mapping_keycodes_length(mods.get()); ++i) {
            // The table has a fixed number of slots for each modifier, and 0 marks an unused one.
            // A key can stand in several rows and then appears here more than once.
            if (codes[i] != 0) k.modifiers.push_back(codes[i]);
        }
    }
    keymap_ = std::move(k);
    return *keymap_;
}

// The key that produces `sym` in the first group without Shift; failing that, at
// any level of any group. The first group's V key is the physical V key, whatever
// layout group is active when it is pressed.
std::optional<xcb_keycode_t> ClipboardThread::keycode_for(xcb_keysym_t sym) {
    const Keymap& k = keymap();
    // The keyboard mapping could not be read; this also protects the divisions below.
    if (k.per_code == 0) return std::nullopt;
    const std::size_t codes = k.syms.size() / k.per_code;
    // All keys are searched at level 0 before level 1 is tried, so a key that gives the symbol
    // without Shift wins over one that needs it.
    for (std::size_t level : {std::size_t{0}, std::size_t{1}}) {
        if (level >= k.per_code) break;
        for (std::size_t i = 0; i < codes; ++i) {
            if (k.syms[i * k.per_code + level] == sym) return static_cast<xcb_keycode_t>(k.min + i);
        }
    }
    for (std::size_t i = 0; i < k.syms.size(); ++i) {
        // The flat index leads back to the key: with min 8 and 4 columns, index 190 is column 2 of
        // row 47, so keycode 55.
        if (k.syms[i] == sym) return static_cast<xcb_keycode_t>(k.min + i / k.per_code);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The commands

Result<ClipboardThread::Prepared> ClipboardThread::prepare(const std::string& text, bool restore, bool any_reader) {
    if (broken_ || xcb_connection_has_error(c_) != 0) {
        return Error::with_cause("Failed to open clipboard", "the X connection is broken");
    }
    // Determined before anything is saved, because the keystroke decides whether PRIMARY is needed
    // too.
    const Target target = focused_target();
    const PasteKeystroke keystroke = paste_keystroke_for(target.instance, target.window_class);
    // Windows pasted into with Shift+Insert commonly take the text from PRIMARY, so it is saved
    // and set along with the clipboard.
    const bool primary = keystroke == PasteKeystroke::ShiftInsert;

    // One budget for everything saved for this paste.
    Budget budget = this->budget();
    if (!restore) {
        // A restore left from an earlier paste is dropped as well, or it would later replace this
        // text.
        restore_.reset();
    } else {
        // If a restore is still waiting, the clipboard holds our previous paste, and saving that
        // would lose the user's content. With A on the clipboard and pastes B and C in quick
        // succession, A is what comes back.
        if (!restore_) {
            // What the user had before; kept across pastes until it is back.
            Restore r;
            r.saved.clipboard = read_content(atoms_.clipboard, budget, false);
            // In the PRIMARY case it is created even without clipboard content, to give the
            // primary selection below a place.
            if (r.saved.clipboard || primary) restore_ = std::move(r);
        }
        // While we own PRIMARY it holds a text of ours, which is not worth saving.
        if (restore_ && primary && !restore_->saved.primary && !primary_) {
            restore_->saved.primary = read_content(XCB_ATOM_PRIMARY, budget, true);
        }
        if (restore_ && !restore_->saved.clipboard && !restore_->saved.primary) restore_.reset();
        if (restore_) {
            // Starts over for this paste: the timing of the previous one must not trigger a
            // restore before the new keys are typed. keystroke_sent arms it again.
            restore_->clock.reset();
            // With 0 every requestor counts, either because no window was found or because the
            // caller's sender may reach readers other than the focused X11 window.
            restore_->target_client = target.window != XCB_WINDOW_NONE && !any_reader ? client_of(target.window) : 0;
        }
    }

    const Content content = text_content(text);
    // Not `fresh`: a slow target of the previous paste may still ask with an older time and should
    // get an answer. If this fails no keystroke follows, so the restore is given up.
    if (Status s = take_ownership(atoms_.clipboard, content, false); !s) {
        restore_.reset();
        return s.take_error();
    }
    if (primary) {
        if (Status s = take_ownership(XCB_ATOM_PRIMARY, content, false); !s) {
            logt()->debug("Could not take the primary selection: {:#}", s.error());
        }
    }
    return Prepared{keystroke, budget.content_lost};
}

// Types the chord through XTEST. The failure paths drop the restore, so the text prepared before
// stays on the clipboard.
Status ClipboardThread::post_keystroke(PasteKeystroke keystroke) {
    if (!xtest_) {
        restore_.reset();
        return Error::with_cause("Failed to create key down event", "the X server has no XTEST extension");
    }
    std::vector<xcb_keysym_t> modifier_syms;
    xcb_keysym_t main_sym = kSymV;
    switch (keystroke) {
        case PasteKeystroke::ControlV: modifier_syms = {kSymControlL}; break;
        case PasteKeystroke::ControlShiftV: modifier_syms = {kSymControlL, kSymShiftL}; break;
        case PasteKeystroke::ShiftInsert:
            modifier_syms = {kSymShiftL};
            main_sym = kSymInsert;
            break;
    }
    std::optional<xcb_keycode_t> main_key = keycode_for(main_sym);
    if (!main_key && main_sym == kSymV) main_key = keycode_for(kSymUpperV);
    if (!main_key) {
        restore_.reset();
        return Error::with_cause("Failed to create key down event", "no key of the keyboard produces the paste key");
    }
    // All keycodes are looked up before the first event goes out, so a missing key cannot leave a
    // modifier pressed.
    std::vector<xcb_keycode_t> modifiers;
    for (xcb_keysym_t sym : modifier_syms) {
        const std::optional<xcb_keycode_t> code = keycode_for(sym);
        if (!code) {
            restore_.reset();
            return Error::with_cause("Failed to create key down event", "no key of the keyboard is Control or Shift");
        }
        modifiers.push_back(*code);
    }

    // Modifiers the user holds (the chord, say) would turn Control+V into
    // something else: let them go around the keystroke and press them again.
    std::vector<xcb_keycode_t> held;
    Reply<xcb_query_keymap_reply_t> down(xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr));
    if (down) {
        for (xcb_keycode_t code : keymap().modifiers) {
            // The server returns one bit per keycode: keycode 37 is bit 5 of byte 4. The second
            // condition skips keys listed under several modifiers.
            if ((down->keys[code / 8] & (1u << (code % 8))) != 0 &&
                std::find(held.begin(), held.end(), code) == held.end()) {
                held.push_back(code);
            }
        }
    }

    // With Shift held and Control+V wanted, the order is Shift up, Control down, V down, V up,
    // Control up, Shift down. A held key that the chord needs as well is released first and then
    // pressed like the others.
    std::vector<hotkey::OwnKeyEvent> events;
    for (xcb_keycode_t code : held) events.push_back({code, false});
    for (xcb_keycode_t code : modifiers) events.push_back({code, true});
    events.push_back({*main_key, true});
    events.push_back({*main_key, false});
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) events.push_back({*it, false});
    for (xcb_keycode_t code : held) events.push_back({code, true});

    // Announced before they are sent, since the events could otherwise arrive at the hotkey side
    // before it expects them.
    hotkey::expect_own_key_events(events);
    for (const hotkey::OwnKeyEvent& e : events) {
        xcb_test_fake_input(c_, e.press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<std::uint8_t>(e.keycode),
                            XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    }
    // A round trip: the server has taken every event when it answers.
    Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    if (!sync) {
        restore_.reset();
        return Error::with_cause("Failed to create key up event", "the X connection broke");
    }
    // Only now, after the server has taken the keys: the wait for the target's read starts here.
    keystroke_sent();
    return {};
}

// Does nothing when no restore is pending. It can run twice for one paste: when a custom sender
// fails, post_keystroke arms the clock again.
void ClipboardThread::keystroke_sent() {
    if (restore_) restore_->clock.arm(Clock::now());
}

Result<std::string> ClipboardThread::read_text() {
    if (broken_ || xcb_connection_has_error(c_) != 0) {
        return Error::with_cause("Failed to open clipboard", "the X connection is broken");
    }
    // The same bounds as for saving, so a silent owner cannot block the caller for longer.
    Budget budget = this->budget();
    const std::optional<Content> content = read_content(atoms_.clipboard, budget, true);
    if (content) {
        // The outer loop fixes the preference: UTF8_STRING wins over text/plain in UTF-8, whatever
        // order the owner lists them in. STRING comes last, because it can hold no more than
        // Latin-1.
        for (xcb_atom_t utf8 : {atoms_.utf8_string, atoms_.text_plain_utf8}) {
            for (const Item& item : *content) {
                if (item.target == utf8) return *item.data;
            }
        }
        for (const Item& item : *content) {
            if (item.target == XCB_ATOM_STRING) return latin1_to_utf8(*item.data);
        }
    }
    return Error::with_cause("Failed to get clipboard text", "the clipboard holds no text");
}

// A text put on the clipboard on purpose stays there: a restore still to come
// would throw it away.
Status ClipboardThread::own_text(const std::string& text) {
    if (broken_ || xcb_connection_has_error(c_) != 0) {
        return Error::with_cause("Failed to open clipboard", "the X connection is broken");
    }
    restore_.reset();
    // `fresh`, so requests stamped before this copy are refused and do not get the new text.
    return take_ownership(atoms_.clipboard, text_content(text), true);
}

// At the end: a restore still to come is done now (the target that has not
// fetched the text by now cannot get it from us any more), then a clipboard
// manager is asked to copy what we own, as toolkits do at exit: SAVE_TARGETS on
// CLIPBOARD_MANAGER, serving its requests until it says it is done.
void ClipboardThread::hand_over() {
    if (broken_ || xcb_connection_has_error(c_) != 0) return;
    if (restore_) {
        logt()->debug("Restoring the clipboard before quitting");
        do_restore();
    }
    // Empty when we never owned the clipboard or somebody else has taken it since; there is
    // nothing to pass on then.
    if (!clipboard_) return;
    Reply<xcb_get_selection_owner_reply_t> manager(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_.clipboard_manager), nullptr));
    if (!manager || manager->owner == XCB_WINDOW_NONE) {
        logt()->info("No clipboard manager runs; the clipboard empties when we quit");
        return;
    }
    std::vector<xcb_atom_t> targets;
    for (const Item& item : clipboard_->content) targets.push_back(item.target);
    // Tells the manager which forms are worth copying. The property named in the request carries
    // this list to the manager, which then asks for the forms with ordinary requests.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atoms_.save_property, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(targets.size()), targets.data());
    const xcb_timestamp_t time = server_time();
    // Filled in by hand and not through convert, because no content comes back. The
    // SelectionNotify branch of `handle` needs these fields to recognize the answer.
    read_.emplace();
    read_->selection = atoms_.clipboard_manager;
    read_->target = atoms_.save_targets;
    read_->time = time;
    xcb_convert_selection(c_, window_, atoms_.clipboard_manager, atoms_.save_targets, atoms_.save_property, time);
    xcb_flush(c_);
    // Done when the manager has answered and no transfer to it is still going.
    const std::uint32_t manager_client = client_of(manager->owner);
    // The manager's requests are served inside this wait. Its answer alone is not enough: a large
    // form may still be going out in chunks, and quitting would cut it off.
    const bool saved = pump_until(
        [&] {
            return read_->notified && std::none_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
                       return client_of(t.requestor) == manager_client;
                   });
        },
        Clock::now() + bounds_.hand_over_timeout);
    // Read before read_ is cleared; it is set when the manager answered with NONE as the property.
    const bool refused = read_->failed;
    read_.reset();
    if (!saved) {
        logt()->warn("The clipboard manager did not take the clipboard in time");
    } else if (refused) {
        logt()->warn("The clipboard manager refused to take the clipboard");
    } else {
        logt()->debug("Clipboard handed over to the clipboard manager");
    }
}

// ---------------------------------------------------------------------------

X11TextOutput::X11TextOutput(ClipboardBounds bounds, KeystrokeSender keystroke)
    : bounds_(bounds), keystroke_(std::move(keystroke)) {}

X11TextOutput::~X11TextOutput() { hand_over(); }

// Does nothing if no thread was ever started or this has run before, so the destructor may call it
// again.
void X11TextOutput::hand_over() {
    if (!thread_) return;
    ClipboardThread* c = thread_.get();
    c->call([c] { c->hand_over(); });
    // Joins the thread and closes the connection, which is why the call above has to be finished
    // first. A later paste or copy starts a new thread.
    thread_.reset();
}

// Starts the thread on first use, and replaces it after the connection broke; a restore pending in
// the old one is lost with it. The pointer belongs to thread_ and should not be kept beyond the
// current operation.
Result<ClipboardThread*> X11TextOutput::clipboard() {
    if (thread_ && thread_->broken()) thread_.reset();
    if (!thread_) {
        Result<std::unique_ptr<ClipboardThread>> started = ClipboardThread::start(bounds_);
        if (!started) return started.take_error();
        thread_ = std::move(started).value();
    }
    return thread_.get();
}

// Passes inject_text along as the step that delivers the text on X11.
Status X11TextOutput::paste_text(const std::string& text, bool restore_clipboard) {
    return output::paste_text(text, restore_clipboard,
                              [this](const std::string& t, bool restore) { return inject_text(t, restore); });
}

// Runs on the caller's thread, which sleeps through the pauses while the clipboard thread keeps
// serving requests. Each step is a separate `call`, so other queued commands may run in between.
Status X11TextOutput::inject_text(const std::string& text, bool restore_clipboard) {
    Result<ClipboardThread*> clip = clipboard();
    if (!clip) return clip.take_error();
    ClipboardThread* c = *clip;
    // A custom sender makes any reader count, because the text may then go to a window other than
    // the focused X11 one.
    Result<ClipboardThread::Prepared> prepared =
        c->call([&] { return c->prepare(text, restore_clipboard, static_cast<bool>(keystroke_)); });
    if (!prepared) return prepared.take_error();
    if (prepared->content_lost) {
        logt()->warn("The previous clipboard content was too large or too slow to keep; it will not come back");
        // Called on the caller's thread. The paste goes on; only the old content will be missing
        // afterwards.
        if (on_lost_) on_lost_(kClipboardLostTitle, kClipboardLostMessage);
    }
    std::this_thread::sleep_for(kPauseBeforeKeystroke);
    // Starts out as success, which is what is returned when there is no custom sender and XTEST
    // worked.
    Status sent;
    if (keystroke_) {
        // Typed by the sender on this thread, while the clipboard thread serves
        // the text. The target may read it before the sender returns (the desktop
        // types as the keys arrive), so the read counts from the first key on.
        c->call([c] { c->keystroke_sent(); });
        sent = keystroke_(prepared->keystroke);
    }
    // XTEST is the normal way without a sender and the fallback when the sender failed. If it
    // fails as well, its error is the one returned.
    if (!keystroke_ || !sent) {
        if (Status posted = c->call([&] { return c->post_keystroke(prepared->keystroke); }); !posted) return posted;
    }
    // XTest after a failed sender reaches X11 windows only: the text stays on the
    // clipboard for a paste by hand (the user is told so), and the previous
    // content does not come back over it.
    if (keystroke_ && !sent) c->call([c] { c->drop_restore(); });
    std::this_thread::sleep_for(kPauseAfterKeystroke);
    // After a failed sender this is still the sender's error, even though the XTEST keys went out,
    // so the caller learns that the text may not have arrived.
    return sent;
}

Result<std::string> X11TextOutput::get_clipboard_text() {
    Result<ClipboardThread*> clip = clipboard();
    if (!clip) return clip.take_error();
    ClipboardThread* c = *clip;
    // The caller waits here for the clipboard's owner, at most about as long as the save bounds
    // allow.
    return c->call([c] { return c->read_text(); });
}

Status X11TextOutput::set_clipboard_text(const std::string& text) {
    Result<ClipboardThread*> clip = clipboard();
    if (!clip) return clip.take_error();
    ClipboardThread* c = *clip;
    return c->call([&] { return c->own_text(text); });
}

bool X11TextOutput::restore_pending() {
    // Without a thread nothing can be pending, so none is started just to ask.
    if (!thread_) return false;
    ClipboardThread* c = thread_.get();
    return c->call([c] { return c->restore_pending(); });
}

}  // namespace sotto::output
