/*
 * Puts text on the Wayland clipboard, types a paste keystroke and later puts the previous content
 * back. WaylandTextOutput works on the caller's thread and passes work through
 * WaylandSession::call to the session's own thread, which handles the connection while it runs. A
 * paste goes prepare, pause, keystroke, pause: prepare saves the old content in restore_ and takes
 * the selection, the keystroke arms the restore clock, and check_timers puts the content back when
 * it is due. Commands wait for the compositor by pumping the same event loop, so event handlers
 * can change the session's state in the middle of a command.
 */
#include "output/platform/wayland_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/ranges.h>

#include "common/log.hpp"
#include "output/platform/wayland_protocols.hpp"
#include "output/restore_clock.hpp"
#include "output/wayland_terminals.hpp"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace sotto::output {

namespace {

using Clock = std::chrono::steady_clock;
namespace wl = wayland;

// Built at the first call, and C++ runs that initialisation once even when the caller's thread and
// the session's thread log at the same moment.
LogTarget& logt() {
    static LogTarget target("sotto::output");
    return target;
}

// A compositor that does not answer a round trip within this is taken as gone.
constexpr auto kRoundTripTimeout = std::chrono::seconds(10);
// A reader of our content that takes nothing for this long is given up.
constexpr auto kWriteIdle = std::chrono::seconds(5);
// At the end, how long readers still get to take what we offer.
constexpr auto kQuitServe = std::chrono::seconds(2);
// Upper bound of a single read or write, so a large transfer goes in steps and the loop gets back
// to its other descriptors in between.
constexpr std::size_t kChunk = 64 * 1024;

// The forms our text is offered in.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "TEXT", "STRING", "text/plain"};
// The forms a text is read in, best first.
constexpr const char* kTextPreference[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};

// The virtual keyboard's own keymap: only the keys of the paste keystrokes, so
// they are the same whatever layout the user has. GTK 3 ignores the highest
// keycode of a keymap for its shortcuts, so a key nobody presses comes last.
// Keycodes are evdev codes plus 8.
constexpr char kKeymap[] = R"(xkb_keymap {
    xkb_keycodes "sotto" {
        minimum = 8;
        maximum = 255;
        <LCTL> = 37;
        <LFSH> = 50;
        <AB04> = 55;
        <INS> = 118;
        <SPAR> = 255;
    };
    xkb_types "sotto" { include "complete" };
    xkb_compatibility "sotto" { include "complete" };
    xkb_symbols "sotto" {
        key <LCTL> { [ Control_L ] };
        key <LFSH> { [ Shift_L ] };
        key <AB04> { [ v, V ] };
        key <INS> { [ Insert ] };
        key <SPAR> { [ VoidSymbol ] };
        modifier_map Control { <LCTL> };
        modifier_map Shift { <LFSH> };
    };
};
)";
// The key request takes evdev codes, while the keymap above has them plus 8: 29 + 8 = 37 is
// <LCTL>, 42 + 8 = 50 is <LFSH>, 47 + 8 = 55 is <AB04>, 110 + 8 = 118 is <INS>. A key changed here
// must change there too.
constexpr std::uint32_t kKeyControl = 29;  // evdev KEY_LEFTCTRL
constexpr std::uint32_t kKeyShift = 42;    // KEY_LEFTSHIFT
constexpr std::uint32_t kKeyV = 47;        // KEY_V
constexpr std::uint32_t kKeyInsert = 110;  // KEY_INSERT
// Modifier masks, with the bit taken from the XKB modifier index: Shift is 0, Control is 2.
// Control and Shift together are 4 | 1 = 5.
constexpr std::uint32_t kModShift = 1u << 0;
constexpr std::uint32_t kModControl = 1u << 2;

// One form of a clipboard content.
struct Item {
    std::string mime;
    // Shared, so that several forms can use one copy of the bytes and a transfer under way keeps
    // them alive after its Source is gone.
    std::shared_ptr<const std::string> data;
};
using Content = std::vector<Item>;

// rfind from position 0 is a prefix test, so "text/plain;charset=utf-8" counts as text and
// "text/html" does not.
bool is_text(const std::string& mime) {
    return mime == "UTF8_STRING" || mime == "TEXT" || mime == "STRING" || mime == "COMPOUND_TEXT" ||
           mime.rfind("text/plain", 0) == 0;
}

// What a form is a form of: "text" for every text form, else the MIME type's
// major part ("image").
std::string kind_of(const std::string& mime) { return is_text(mime) ? "text" : mime.substr(0, mime.find('/')); }

// Every form points at the same string, so offering the text in five forms costs one copy of it.
Content text_content(const std::string& text) {
    auto data = std::make_shared<const std::string>(text);
    Content out;
    for (const char* mime : kTextTypes) out.push_back(Item{mime, data});
    return out;
}

std::uint32_t now_ms() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// Sets the descriptor to -1, which makes a second call harmless and marks a Writer as finished for
// the erase_if passes.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// Lists only what a paste cannot do without. The primary selection and the toplevel list are left
// out, as prepare works without them. With no connection the other fields say nothing, so that one
// entry stands alone.
std::vector<std::string> WaylandSupport::missing() const {
    std::vector<std::string> out;
    if (!connected) return {"a Wayland compositor"};
    if (!seat) out.emplace_back("wl_seat");
    if (!data_control) out.emplace_back("zwlr_data_control_manager_v1 or ext_data_control_manager_v1");
    if (!virtual_keyboard) out.emplace_back("zwp_virtual_keyboard_manager_v1");
    return out;
}

// The connection to the compositor and everything on it. After `open`,
// everything runs on the session's own thread; other threads hand it work with
// `call`.
class WaylandSession {
public:
    // Connects, binds what the compositor offers and (with `keyboard`) creates
    // the virtual keyboard; the thread runs only when connected.
    WaylandSession(const ClipboardBounds& bounds, bool keyboard);
    ~WaylandSession();
    // The listeners and each Source::self keep this object's address, so it must stay where it is
    // for its whole life.
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    // Filled in by connect before the thread starts and not changed afterwards, so other threads
    // read it without the mutex.
    const WaylandSupport& support() const { return support_; }
    // Atomic because the session's thread sets it while the caller's thread asks whether a new
    // connection is needed.
    bool broken() const { return broken_.load(); }

    // Runs `f` on the session's thread and returns its result.
    template <typename F>
    auto call(F f) -> decltype(f()) {
        using R = decltype(f());
        // std::function needs a callable that can be copied and packaged_task can only be moved,
        // hence the shared pointer around it.
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        std::future<R> result = task->get_future();
        {
            std::lock_guard lock(mutex_);
            commands_.emplace_back([task] { (*task)(); });
        }
        // Adds one to the eventfd's counter and so ends the loop's poll. Several writes before a
        // read add up, and one read clears them all; the queue, not the counter, says how many
        // commands wait.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
        // Blocks until the command has run, which is why `f` may capture the caller's locals by
        // reference. The thread must be running, or this never returns; calling it from the
        // session's own thread would wait for itself.
        return result.get();
    }

    // On the thread: ---------------------------------------------------------
    struct Prepared {
        PasteKeystroke keystroke;
        bool content_lost;
    };
    // Saves the present content when `restore` is set, puts the text on the clipboard and picks
    // the keystroke from the focused window. The restore stays unarmed until keystroke_sent.
    Result<Prepared> prepare(const std::string& text, bool restore);
    Status post_keystroke(PasteKeystroke keystroke);
    // After a keystroke typed elsewhere: the restore waits for the target's read
    // from now on; or, when it could not be typed, there is none (our text stays).
    void keystroke_sent();
    // Forgets the saved content without putting it back, so whatever is on the clipboard now
    // stays.
    void drop_restore() { restore_.reset(); }
    Result<std::string> read_text();
    Status own_text(const std::string& text);
    // restore_ has no lock, so this too must go through `call` when asked from another thread.
    bool restore_pending() const { return restore_.has_value(); }
    std::string focused_app_id();
    void finish();

private:
    // One selection we offer to the compositor. It lives from take_selection until the compositor
    // cancels it, which can be well after a newer one has replaced it.
    struct Source {
        // The source listener gets the Source as its data, not the session; this leads back.
        WaylandSession* self;
        wl_proxy* proxy;
        Content content;
        bool primary;
        bool current = true;  // the selection is still this one, as far as we know
    };
    // One reader being served through a pipe. A negative fd means finished, and the entry is then
    // removed by whoever walks the list.
    struct Writer {
        int fd;
        std::shared_ptr<const std::string> data;
        std::size_t offset = 0;
        // The request came for our clipboard source while the restore clock was armed, so its
        // completion counts as the target having fetched the text.
        bool paste_fetch = false;
        // When bytes last went out; kWriteIdle is measured from here, so a slow reader that keeps
        // reading is not cut off.
        Clock::time_point last;
    };
    // The one transfer coming in. `done` means the end was reached and the data is whole.
    // `too_large` and `too_slow` come together with `failed`; `failed` alone is an error of
    // another kind, which read_content does not count as a loss.
    struct Read {
        int fd = -1;
        std::size_t limit = 0;
        Clock::time_point deadline;
        std::chrono::milliseconds idle{0};
        Clock::time_point last_progress;
        bool done = false;
        bool failed = false;
        bool too_large = false;
        bool too_slow = false;
        std::string data;
    };
    // What one save may spend, shared by all the forms it reads: each kept form lowers `bytes`,
    // and the deadline is one point in time for all of them.
    struct Budget {
        std::size_t bytes;
        Clock::time_point deadline;
        std::chrono::milliseconds idle;
        // An owner once ran out of time, so no further form is asked for under this budget.
        bool stalled = false;
        bool content_lost = false;
    };
    // An empty optional means there is nothing to put back for that selection, and do_restore then
    // leaves it alone.
    struct Saved {
        std::optional<Content> clipboard;
        std::optional<Content> primary;
    };
    struct Restore {
        Saved saved;
        RestoreClock clock;
    };
    // The compositor sends a window's properties one by one and then `done`. Until then they wait
    // in the pending fields, so app_id and activated change together.
    struct Toplevel {
        std::string app_id, pending_app_id;
        bool activated = false, pending_activated = false;
    };

    void connect(bool keyboard);
    void create_keyboard();
    void send_keymap();
    void run();
    void run_commands();
    bool poll_once(const std::function<bool()>& done, Clock::time_point deadline, bool wake);
    // The deadline is a function and asked anew on each pass, because the one receive uses moves
    // on with every chunk that arrives.
    bool pump_until(const std::function<bool()>& done, const std::function<Clock::time_point()>& deadline);
    bool round_trip();
    void write_some(Writer& w);
    void read_some();
    void check_timers();
    std::optional<Clock::time_point> next_deadline() const;
    void do_restore();
    Status take_selection(bool primary, Content content);
    Budget budget() const;
    Read receive(wl_proxy* offer, const std::string& mime, const Budget& budget, std::size_t limit);
    std::optional<Content> read_content(bool primary, Budget& budget, bool text_only);
    Status usable_clipboard() const;

    // Event handlers.
    struct Global {
        // The registry's number for this global, which wl_registry_bind needs besides the
        // interface.
        std::uint32_t name;
        std::uint32_t version;
    };
    void bind_globals();
    static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                          std::uint32_t version);
    static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
    static void on_data_offer(void* data, wl_proxy* device, wl_proxy* offer);
    static void on_selection(void* data, wl_proxy* device, wl_proxy* offer);
    static void on_primary_selection(void* data, wl_proxy* device, wl_proxy* offer);
    static void on_device_finished(void* data, wl_proxy* device);
    static void on_offer_mime(void* data, wl_proxy* offer, const char* mime);
    static void on_send(void* data, wl_proxy* source, const char* mime, std::int32_t fd);
    static void on_cancelled(void* data, wl_proxy* source);
    static void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1* manager,
                            zwlr_foreign_toplevel_handle_v1* handle);
    static void on_toplevels_finished(void* data, zwlr_foreign_toplevel_manager_v1* manager);
    static void on_app_id(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* app_id);
    static void on_state(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* state);
    static void on_toplevel_done(void* data, zwlr_foreign_toplevel_handle_v1* handle);
    static void on_toplevel_closed(void* data, zwlr_foreign_toplevel_handle_v1* handle);
    void set_offer(wl_proxy*& slot, wl_proxy* offer);
    std::string focused_toplevel() const;

    // libwayland keeps a pointer to the listener table and does not copy it, so these have static
    // storage and outlive the proxies.
    static const wl_registry_listener kRegistryListener;
    static const wl::DataDeviceListener kDeviceListener;
    static const wl::DataOfferListener kOfferListener;
    static const wl::DataSourceListener kSourceListener;
    static const zwlr_foreign_toplevel_manager_v1_listener kToplevelManagerListener;
    static const zwlr_foreign_toplevel_handle_v1_listener kToplevelListener;

    const ClipboardBounds bounds_;
    WaylandSupport support_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    // Keyed by interface name, so there is one entry per interface; except for the seat, a later
    // announcement replaces an earlier one.
    std::map<std::string, Global> globals_;
    wl_seat* seat_ = nullptr;
    wl_proxy* dc_manager_ = nullptr;
    // The table of whichever data control protocol was bound. Null exactly when dc_manager_ is
    // null, so check that before using it.
    const wl::DataControlInterfaces* dc_ = nullptr;
    // Null when there is no seat or no data control, and again once the compositor has ended our
    // access; usable_clipboard tells these apart.
    wl_proxy* device_ = nullptr;
    wl_proxy* vk_manager_ = nullptr;
    wl_proxy* keyboard_ = nullptr;
    // Stays open as long as the session, because send_keymap hands it over again before each
    // keystroke.
    int keymap_fd_ = -1;
    zwlr_foreign_toplevel_manager_v1* toplevel_manager_ = nullptr;
    std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> toplevels_;

    std::map<wl_proxy*, std::vector<std::string>> offers_;  // live offers and their forms
    wl_proxy* selection_ = nullptr;                         // the clipboard's offer
    wl_proxy* primary_ = nullptr;                           // the primary selection's offer
    // A list, because the listeners and the own_ pointers hold the address of an element; a
    // container that moves its elements would leave them dangling.
    std::list<Source> sources_;
    Source* own_clipboard_ = nullptr;  // our source that is the clipboard now
    Source* own_primary_ = nullptr;
    // Present from the save in prepare until the content is back, somebody else copies something,
    // or a failure or a deliberate copy drops it. Several pastes can pass in between.
    std::optional<Restore> restore_;
    std::list<Writer> writers_;
    // Set only while receive runs. There is room for one transfer, so receive must not be entered
    // from an event handler.
    std::optional<Read> read_;

    int wake_fd_ = -1;
    // Guards commands_ alone; the other state belongs to the session's thread.
    std::mutex mutex_;
    std::deque<std::function<void()>> commands_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> broken_{false};
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// Listener tables

const wl_registry_listener WaylandSession::kRegistryListener = {&WaylandSession::on_global,
                                                                &WaylandSession::on_global_remove};
// libwayland picks the handler by the event's number, so the entries stand in the protocol's
// order, with `finished` before `primary_selection`.
const wl::DataDeviceListener WaylandSession::kDeviceListener = {
    &WaylandSession::on_data_offer, &WaylandSession::on_selection, &WaylandSession::on_device_finished,
    &WaylandSession::on_primary_selection};
const wl::DataOfferListener WaylandSession::kOfferListener = {&WaylandSession::on_offer_mime};
const wl::DataSourceListener WaylandSession::kSourceListener = {&WaylandSession::on_send,
                                                                &WaylandSession::on_cancelled};
const zwlr_foreign_toplevel_manager_v1_listener WaylandSession::kToplevelManagerListener = {
    &WaylandSession::on_toplevel, &WaylandSession::on_toplevels_finished};
// Events we have no use for still need an entry, as libwayland aborts the program when an event
// arrives whose handler is null.
const zwlr_foreign_toplevel_handle_v1_listener WaylandSession::kToplevelListener = {
    [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},  // title
    &WaylandSession::on_app_id,
    [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},  // output_enter
    [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},  // output_leave
    &WaylandSession::on_state,
    &WaylandSession::on_toplevel_done,
    &WaylandSession::on_toplevel_closed,
    [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},  // parent
};

// `data` comes back as the first argument of each handler, so it must live as long as the proxy
// does.
template <typename Listener>
void add_listener(wl_proxy* proxy, const Listener* listener, void* data) {
    // The listener tables are arrays of function pointers in event order, which
    // is what libwayland takes them as.
    wl_proxy_add_listener(proxy, reinterpret_cast<void (**)(void)>(const_cast<Listener*>(listener)), data);
}

// ---------------------------------------------------------------------------
// Connecting

WaylandSession::WaylandSession(const ClipboardBounds& bounds, bool keyboard) : bounds_(bounds) {
    // Runs on the constructing thread. The session's thread starts only after it, so the two do
    // not meet on the connection; without a connection there is no thread, and `call` must not be
    // used.
    connect(keyboard);
    if (!support_.connected) return;
    // Made before the thread, since the loop polls it. Non-blocking, so that draining an empty
    // counter returns at once.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

void WaylandSession::connect(bool keyboard) {
    // Used for the error message only: wl_display_connect reads the variable itself, and falls
    // back to wayland-0 likewise.
    const char* name = std::getenv("WAYLAND_DISPLAY");
    display_ = wl_display_connect(nullptr);
    if (display_ == nullptr) {
        // Kept at once, before another library call can change errno.
        const int err = errno;
        support_.connect_error = fmt::format("cannot connect to the Wayland compositor at {}: {}",
                                             name != nullptr ? name : "wayland-0", std::strerror(err));
        return;
    }
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    // The globals, then the first events of what was bound (the selection, the
    // toplevels and their state).
    if (!round_trip()) {
        support_.connect_error = "the Wayland compositor did not answer";
        return;
    }
    bind_globals();
    if (!round_trip()) {
        support_.connect_error = "the Wayland compositor did not answer";
        return;
    }
    // Set only after both round trips were answered. The callers take it as proof that the
    // session's thread runs.
    support_.connected = true;
    support_.seat = seat_ != nullptr;
    support_.data_control = dc_manager_ != nullptr && device_ != nullptr;
    support_.data_control_protocol = dc_manager_ != nullptr ? dc_->name : "";
    // The manager's version is the one we bound, not the one announced. Without data control the
    // first operand is false, and dc_, which may be null, is not touched.
    support_.primary_selection = support_.data_control && wl_proxy_get_version(dc_manager_) >= dc_->primary_since;
    support_.virtual_keyboard = vk_manager_ != nullptr && seat_ != nullptr;
    support_.foreign_toplevel = toplevel_manager_ != nullptr;
    // Skipped when a keystroke sender does the typing and when only probing, so no extra keyboard
    // appears on the user's seat.
    if (keyboard && support_.virtual_keyboard) create_keyboard();
    // The thread's first poll_once would flush too; this sends the keymap without waiting for it.
    wl_display_flush(display_);
}

// A failure leaves keyboard_ null and the session otherwise usable: the clipboard still works, and
// post_keystroke reports the missing keymap.
void WaylandSession::create_keyboard() {
    keymap_fd_ = ::memfd_create("sotto-keymap", MFD_CLOEXEC);
    // sizeof counts the closing NUL, and send_keymap announces the same size; the two must agree.
    // A short write is treated as a failure too.
    if (keymap_fd_ < 0 || ::write(keymap_fd_, kKeymap, sizeof kKeymap) != static_cast<ssize_t>(sizeof kKeymap)) {
        logt()->warn("Could not make the virtual keyboard's keymap: {}", std::strerror(errno));
        close_fd(keymap_fd_);
        return;
    }
    // The null argument holds the place of the new object's id, which libwayland fills in; it
    // follows the seat because that is the request's order of arguments.
    keyboard_ =
        wl_proxy_marshal_flags(vk_manager_, wl::kVkManagerCreateKeyboard, &wl::zwp_virtual_keyboard_v1_interface,
                               wl_proxy_get_version(vk_manager_), 0, seat_, nullptr);
    send_keymap();
}

// The compositor may give the keyboard another keymap: sway applies its
// `input type:keyboard` settings (a Russian layout, say) to virtual keyboards
// too whenever they change. So the keymap goes again before each keystroke.
void WaylandSession::send_keymap() {
    // libwayland sends a duplicate of the descriptor.
    wl_proxy_marshal_flags(keyboard_, wl::kVkKeymap, nullptr, 1, 0, wl::kKeymapFormatXkbV1, keymap_fd_,
                           static_cast<std::uint32_t>(sizeof kKeymap));
}

// Only notes the global. Binding waits until the first round trip has delivered the whole list, as
// the choice between the two data control protocols needs all of it. Globals announced later are
// noted but not bound.
void WaylandSession::on_global(void* data, wl_registry*, std::uint32_t name, const char* interface,
                               std::uint32_t version) {
    auto* self = static_cast<WaylandSession*>(data);
    const std::string iface(interface);
    // The first seat: the only one on nearly every desktop.
    if (iface == wl_seat_interface.name && self->globals_.count(iface) != 0) return;
    self->globals_[iface] = Global{name, version};
}

// Binds what we use of the globals the compositor announced.
void WaylandSession::bind_globals() {
    auto find = [this](const char* iface) -> const Global* {
        const auto it = globals_.find(iface);
        return it == globals_.end() ? nullptr : &it->second;
    };
    // Version 1 will do: the seat serves only as an argument for the data device and the virtual
    // keyboard.
    if (const Global* g = find(wl_seat_interface.name)) {
        seat_ = static_cast<wl_seat*>(wl_registry_bind(registry_, g->name, &wl_seat_interface, 1));
    }
    // The standard data control where offered, else the wlroots one.
    for (const wl::DataControlInterfaces* set : {&wl::ext_data_control(), &wl::wlr_data_control()}) {
        const Global* g = find(set->name);
        if (g == nullptr) continue;
        dc_ = set;
        // Binding above the announced version is a protocol error, and above max_version our
        // tables would not know the events. With 1 announced and 2 as our maximum, it binds 1.
        dc_manager_ = static_cast<wl_proxy*>(
            wl_registry_bind(registry_, g->name, set->manager, std::min(g->version, set->max_version)));
        break;
    }
    // The device belongs to a seat, so without one it stays null and support_ reports no data
    // control.
    if (dc_manager_ != nullptr && seat_ != nullptr) {
        device_ = wl_proxy_marshal_flags(dc_manager_, wl::kDcManagerGetDevice, dc_->device,
                                         wl_proxy_get_version(dc_manager_), 0, nullptr, seat_);
        // Added before anything is dispatched again, so the first selection event, which the
        // second round trip in connect brings, finds its handler.
        add_listener(device_, &kDeviceListener, this);
    }
    if (const Global* g = find(wl::zwp_virtual_keyboard_manager_v1_interface.name)) {
        vk_manager_ = static_cast<wl_proxy*>(
            wl_registry_bind(registry_, g->name, &wl::zwp_virtual_keyboard_manager_v1_interface, 1));
    }
    if (const Global* g = find(zwlr_foreign_toplevel_manager_v1_interface.name)) {
        toplevel_manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
            registry_, g->name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(g->version, 3u)));
        zwlr_foreign_toplevel_manager_v1_add_listener(toplevel_manager_, &kToplevelManagerListener, this);
    }
}

// The thread is joined first; from there on this thread has the connection to itself. Then the
// objects go before the managers that made them, and the display goes last.
WaylandSession::~WaylandSession() {
    if (thread_.joinable()) {
        // Set before the wake-up, so that the loop sees it when poll returns.
        stop_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    for (Writer& w : writers_) close_fd(w.fd);
    if (read_) close_fd(read_->fd);
    // No connection means no proxies, and neither wake_fd_ nor keymap_fd_ was opened.
    if (display_ == nullptr) return;
    for (Source& s : sources_) {
        wl_proxy_marshal_flags(s.proxy, wl::kDcSourceDestroy, nullptr, wl_proxy_get_version(s.proxy),
                               WL_MARSHAL_FLAG_DESTROY);
    }
    for (const auto& [offer, mimes] : offers_) {
        wl_proxy_marshal_flags(offer, wl::kDcOfferDestroy, nullptr, wl_proxy_get_version(offer),
                               WL_MARSHAL_FLAG_DESTROY);
    }
    if (device_ != nullptr) {
        wl_proxy_marshal_flags(device_, wl::kDcDeviceDestroy, nullptr, wl_proxy_get_version(device_),
                               WL_MARSHAL_FLAG_DESTROY);
    }
    if (dc_manager_ != nullptr) {
        wl_proxy_marshal_flags(dc_manager_, wl::kDcManagerDestroy, nullptr, wl_proxy_get_version(dc_manager_),
                               WL_MARSHAL_FLAG_DESTROY);
    }
    if (keyboard_ != nullptr) {
        wl_proxy_marshal_flags(keyboard_, wl::kVkDestroy, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
    }
    // This protocol has no destroy request for its manager, so only the local proxy is freed.
    if (vk_manager_ != nullptr) wl_proxy_destroy(vk_manager_);
    for (const auto& [handle, state] : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(handle);
    if (toplevel_manager_ != nullptr) zwlr_foreign_toplevel_manager_v1_destroy(toplevel_manager_);
    if (seat_ != nullptr) wl_seat_destroy(seat_);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    // The destroy requests above are still in the client's buffer; this sends them before the
    // socket closes.
    wl_display_flush(display_);
    wl_display_disconnect(display_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    close_fd(keymap_fd_);
}

// ---------------------------------------------------------------------------
// The loop

void WaylandSession::run() {
    // Writing to a reader that went away must not end the program: the signal is
    // held for this thread and taken back after each EPIPE.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    while (!stop_) {
        // Commands run at the top of each pass, before the wait, so one queued while the last pass
        // was at work is not slept over.
        run_commands();
        if (stop_) break;
        check_timers();
        // With neither a restore nor a writer waiting, the loop still comes round at least once a
        // minute.
        const auto deadline = next_deadline().value_or(Clock::now() + std::chrono::minutes(1));
        // False also means that the time ran out, which is ordinary; only broken_ separates the
        // two.
        if (!poll_once(nullptr, deadline, true)) {
            if (!broken_) continue;
            // A broken connection: serve nothing more, but keep answering calls.
            pollfd fd{wake_fd_, POLLIN, 0};
            ::poll(&fd, 1, 60'000);
            // Clears the counter; otherwise the next poll would return at once and the loop would
            // spin.
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
        }
    }
}

// Runs the queue in order until it is empty. The mutex is released before each command, as a
// command can take seconds and other threads must be able to queue meanwhile.
void WaylandSession::run_commands() {
    for (;;) {
        std::function<void()> f;
        {
            std::lock_guard lock(mutex_);
            if (commands_.empty()) return;
            f = std::move(commands_.front());
            commands_.pop_front();
        }
        f();
    }
}

// One pass: dispatches what has come, waits (until `deadline` at most) for the
// compositor, our readers and writers and (with `wake`) a command, and handles
// what is ready. False when the connection is broken or nothing happened.
bool WaylandSession::poll_once(const std::function<bool()>& done, Clock::time_point deadline, bool wake) {
    if (broken_) return false;
    // prepare_read refuses while events are queued. They are dispatched first, or the poll below
    // could sleep with an answer already in hand.
    while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) {
            broken_ = true;
            return false;
        }
    }
    // The dispatching above may have met the condition; without this check the poll could wait
    // until the deadline for nothing. Every way out after a successful prepare_read must read or
    // cancel.
    if (done && done()) {
        wl_display_cancel_read(display_);
        return true;
    }
    // EAGAIN means the socket takes no more for now; what is left goes out on a later pass.
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display_);
        broken_ = true;
        return false;
    }
    std::vector<pollfd> fds;
    // The first three places are fixed: connection, wake-up, incoming read; the writers follow
    // from index 3. poll ignores an entry with fd -1, so the places hold even when one is unused.
    fds.push_back({wl_display_get_fd(display_), POLLIN, 0});
    fds.push_back({wake ? wake_fd_ : -1, POLLIN, 0});
    fds.push_back({read_ && !read_->done && !read_->failed ? read_->fd : -1, POLLIN, 0});
    std::vector<Writer*> polled;
    for (Writer& w : writers_) {
        fds.push_back({w.fd, POLLOUT, 0});
        polled.push_back(&w);
    }
    // The cast drops fractions, so 0.6 ms left becomes 0; the added 1 waits it out and does not
    // spin. A deadline 5 ms past gives -4, clamped to 0, and a far one is cut to 60 seconds.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(left + 1, 0, 60'000));
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    // An error or hang-up goes to read_events too, which then reports the failure. When poll timed
    // out or was interrupted, the prepared read is cancelled below.
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        if (wl_display_read_events(display_) < 0) {
            broken_ = true;
            return false;
        }
    } else {
        wl_display_cancel_read(display_);
    }
    if (ready > 0) {
        if (fds[1].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
        }
        // A hang-up counts as ready, since that is how the end of a pipe can show; read_some then
        // finds it as a read of 0 bytes.
        if (fds[2].revents != 0) read_some();
        for (std::size_t i = 0; i < polled.size(); ++i) {
            // A reader that closed its end shows up as an error here; write_some then gets EPIPE
            // and closes the writer.
            if (fds[i + 3].revents != 0) write_some(*polled[i]);
        }
        // Only after the loop, since `polled` points into the list.
        std::erase_if(writers_, [](const Writer& w) { return w.fd < 0; });
    }
    // Handlers run here, so on_send may add writers and on_cancelled may free sources. Nothing
    // below uses pointers taken earlier in this pass.
    if (wl_display_dispatch_pending(display_) < 0) {
        broken_ = true;
        return false;
    }
    return ready > 0;
}

// The condition is checked before the deadline, so an answer that came in the last pass still
// counts. check_timers does not run in here: a due restore or an idle writer waits until the
// command is over.
bool WaylandSession::pump_until(const std::function<bool()>& done, const std::function<Clock::time_point()>& deadline) {
    for (;;) {
        if (done()) return true;
        if (broken_ || Clock::now() >= deadline()) return false;
        // Without `wake`, so a command queued meanwhile stays in the queue and commands do not
        // nest.
        poll_once(done, deadline(), false);
    }
}

// The compositor has handled every request sent before when this returns true.
bool WaylandSession::round_trip() {
    bool answered = false;
    static const wl_callback_listener listener = {
        [](void* data, wl_callback* callback, std::uint32_t) {
            *static_cast<bool*>(data) = true;
            wl_callback_destroy(callback);
        },
    };
    // The compositor handles requests in order, so its answer to this one proves that the earlier
    // ones are done, and events sent before it have been dispatched by then.
    wl_callback* callback = wl_display_sync(display_);
    wl_callback_add_listener(callback, &listener, &answered);
    const auto deadline = Clock::now() + kRoundTripTimeout;
    if (!pump_until([&] { return answered; }, [deadline] { return deadline; })) {
        // The callback still points at `answered`: the connection is no use now.
        if (!answered) broken_ = true;
        return false;
    }
    return true;
}

// Sends one chunk and leaves the rest to the next poll: 150000 bytes go as 65536, 65536 and 18928
// if the pipe takes each in full. An empty content writes 0 bytes and falls through to the close,
// which the reader sees as an empty result.
void WaylandSession::write_some(Writer& w) {
    const std::size_t left = w.data->size() - w.offset;
    const ssize_t n = ::write(w.fd, w.data->data() + w.offset, std::min(left, kChunk));
    if (n >= 0) {
        w.offset += static_cast<std::size_t>(n);
        w.last = Clock::now();
        if (w.offset < w.data->size()) return;
        // Counted when the last byte is in the pipe, not at the request, so the restore does not
        // take a half-read text for a fetched one.
        if (w.paste_fetch && restore_) restore_->clock.fetched(Clock::now());
    } else if (errno == EAGAIN || errno == EINTR) {
        return;
    } else if (errno == EPIPE) {
        // The blocked SIGPIPE is now pending for this thread. The zero timeout takes it without
        // waiting if it is there.
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        const timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    // The close is what tells the reader that the content ends. A writer given up after an error
    // ends here too, without counting as a fetch.
    close_fd(w.fd);
}

// One chunk of a content coming in; never more than one byte past the limit.
void WaylandSession::read_some() {
    Read& r = *read_;
    // One byte more than still fits tells an exact fit from an overflow: with a limit of 100 and
    // 100 bytes read, the size is 1; getting that byte means too large, getting the end means
    // whole. The inner min keeps the unsigned subtraction from wrapping.
    std::string buf(std::min(kChunk, r.limit - std::min(r.limit, r.data.size()) + 1), '\0');
    const ssize_t n = ::read(r.fd, buf.data(), buf.size());
    if (n > 0) {
        if (r.data.size() + static_cast<std::size_t>(n) > r.limit) {
            r.failed = r.too_large = true;
            return;
        }
        r.data.append(buf.data(), static_cast<std::size_t>(n));
        r.last_progress = Clock::now();
    } else if (n == 0) {
        r.done = true;
    } else if (errno != EAGAIN && errno != EINTR) {
        // Fails without a reason flag, unlike size or time, so read_content merely logs it.
        r.failed = true;
    }
}

// ---------------------------------------------------------------------------
// Events

void WaylandSession::on_data_offer(void* data, wl_proxy*, wl_proxy* offer) {
    auto* self = static_cast<WaylandSession*>(data);
    // Creates the empty list of forms. The offer's forms arrive as events of their own right after
    // this one, so the entry and the listener must be in place now.
    self->offers_[offer];
    add_listener(offer, &kOfferListener, self);
}

void WaylandSession::on_offer_mime(void* data, wl_proxy* offer, const char* mime) {
    auto* self = static_cast<WaylandSession*>(data);
    const auto it = self->offers_.find(offer);
    // Compares by content, so a form announced twice is kept once, at its first place.
    if (it != self->offers_.end() && std::find(it->second.begin(), it->second.end(), mime) == it->second.end()) {
        it->second.emplace_back(mime);
    }
}

// Gives up the offer a selection had and notes the new one, which is null when the selection is
// empty. Any list of forms taken by reference from offers_ for the old offer is gone after this.
void WaylandSession::set_offer(wl_proxy*& slot, wl_proxy* offer) {
    if (slot != nullptr && slot != offer) {
        offers_.erase(slot);
        wl_proxy_marshal_flags(slot, wl::kDcOfferDestroy, nullptr, wl_proxy_get_version(slot), WL_MARSHAL_FLAG_DESTROY);
    }
    slot = offer;
}

void WaylandSession::on_selection(void* data, wl_proxy*, wl_proxy* offer) {
    auto* self = static_cast<WaylandSession*>(data);
    self->set_offer(self->selection_, offer);
}

void WaylandSession::on_primary_selection(void* data, wl_proxy*, wl_proxy* offer) {
    auto* self = static_cast<WaylandSession*>(data);
    self->set_offer(self->primary_, offer);
}

void WaylandSession::on_device_finished(void* data, wl_proxy* device) {
    auto* self = static_cast<WaylandSession*>(data);
    logt()->warn("The Wayland compositor ended our clipboard access (the seat went away)");
    wl_proxy_marshal_flags(device, wl::kDcDeviceDestroy, nullptr, wl_proxy_get_version(device),
                           WL_MARSHAL_FLAG_DESTROY);
    // From now on usable_clipboard refuses. support_.data_control stays true, which is how it
    // knows that access was lost and not missing from the start.
    self->device_ = nullptr;
}

void WaylandSession::on_send(void* data, wl_proxy*, const char* mime, std::int32_t fd) {
    auto* source = static_cast<Source*>(data);
    WaylandSession* self = source->self;
    const auto it = std::find_if(source->content.begin(), source->content.end(),
                                 [&](const Item& item) { return item.mime == mime; });
    // A form we never offered: closing at once gives the reader an end without data, so it does
    // not hang.
    if (it == source->content.end()) {
        ::close(fd);
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A read of the pasted text after the keystroke is the target's.
    const bool paste_fetch = self->restore_ && self->restore_->clock.armed() && source == self->own_clipboard_;
    Writer& w = self->writers_.emplace_back(Writer{fd, it->data, 0, paste_fetch, Clock::now()});
    self->write_some(w);  // nothing to wait for with a short text
    // Handlers run only while events are dispatched, and poll_once holds no Writer pointers it
    // still needs at those points, so erasing here is allowed.
    std::erase_if(self->writers_, [](const Writer& x) { return x.fd < 0; });
}

void WaylandSession::on_cancelled(void* data, wl_proxy* proxy) {
    auto* source = static_cast<Source*>(data);
    WaylandSession* self = source->self;
    // False when take_selection replaced this source itself; then the cancellation is our own
    // doing and a pending restore must survive it.
    if (source->current) {
        // Only the loss of the clipboard ends the restore. Losing the primary selection, as
        // happens when the user selects text somewhere, does not.
        if (!source->primary && self->restore_) {
            // Somebody copied something new: theirs stays.
            logt()->debug("Clipboard taken by another application; not restoring");
            self->restore_.reset();
        }
    }
    if (self->own_clipboard_ == source) self->own_clipboard_ = nullptr;
    if (self->own_primary_ == source) self->own_primary_ = nullptr;
    wl_proxy_marshal_flags(proxy, wl::kDcSourceDestroy, nullptr, wl_proxy_get_version(proxy), WL_MARSHAL_FLAG_DESTROY);
    // Frees the Source, so nothing may use it after this. Transfers under way go on, as each
    // Writer holds its own share of the data.
    self->sources_.remove_if([source](const Source& s) { return &s == source; });
}

void WaylandSession::on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                                 zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = static_cast<WaylandSession*>(data);
    self->toplevels_[handle];
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kToplevelListener, self);
}

void WaylandSession::on_toplevels_finished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
    auto* self = static_cast<WaylandSession*>(data);
    zwlr_foreign_toplevel_manager_v1_destroy(manager);
    // Only the manager goes; the windows already known stay in toplevels_ until each is closed or
    // the session ends.
    self->toplevel_manager_ = nullptr;
}

void WaylandSession::on_app_id(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* app_id) {
    static_cast<WaylandSession*>(data)->toplevels_[handle].pending_app_id = app_id;
}

void WaylandSession::on_state(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* state) {
    // Each event carries the full set of states, so a set without `activated` means the window has
    // lost the focus.
    bool activated = false;
    const auto* values = static_cast<const std::uint32_t*>(state->data);
    for (std::size_t i = 0; i < state->size / sizeof(std::uint32_t); ++i) {
        if (values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) activated = true;
    }
    static_cast<WaylandSession*>(data)->toplevels_[handle].pending_activated = activated;
}

void WaylandSession::on_toplevel_done(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    Toplevel& t = static_cast<WaylandSession*>(data)->toplevels_[handle];
    t.app_id = t.pending_app_id;
    t.activated = t.pending_activated;
}

// Removes the entry before the handle, so no key in the map refers to a destroyed proxy.
void WaylandSession::on_toplevel_closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    static_cast<WaylandSession*>(data)->toplevels_.erase(handle);
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
}

// The round trip first brings in focus changes already on their way. Empty when the compositor
// does not answer or no window is active.
std::string WaylandSession::focused_app_id() {
    if (!round_trip()) return {};
    return focused_toplevel();
}

std::string WaylandSession::focused_toplevel() const {
    for (const auto& [handle, t] : toplevels_) {
        if (t.activated) return t.app_id;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Timers: the restore and idle writers

std::optional<Clock::time_point> WaylandSession::next_deadline() const {
    // The earliest of the restore's deadline and each writer's idle limit: a writer that last
    // moved at second 12 and a restore due at 15 give 15, as the writer has until 17. Empty when
    // nothing is waiting.
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
        if (!next || t < *next) next = t;
    };
    if (restore_) {
        if (const auto at = restore_->clock.deadline(bounds_.restore_at_most)) consider(*at);
    }
    for (const Writer& w : writers_) consider(w.last + kWriteIdle);
    return next;
}

void WaylandSession::check_timers() {
    const auto now = Clock::now();
    for (Writer& w : writers_) {
        // A paste reader given up here does not count as a fetch; the restore clock goes on and
        // decides by its own limit.
        if (now - w.last > kWriteIdle) close_fd(w.fd);
    }
    std::erase_if(writers_, [](const Writer& w) { return w.fd < 0; });
    // Before the keystroke the target cannot have read anything, so an unarmed restore is left
    // alone however long the pause takes.
    if (!restore_ || !restore_->clock.armed()) return;
    // A target still reading the pasted text is reported to the clock together with the time, so
    // that it can take the transfer into account.
    const bool in_flight = std::any_of(writers_.begin(), writers_.end(), [](const Writer& w) { return w.paste_fetch; });
    const RestoreClock::Due due = restore_->clock.due(now, bounds_.restore_at_most, in_flight);
    if (due == RestoreClock::Due::NotYet) return;
    if (due == RestoreClock::Due::TooLate) {
        logt()->info("Nobody fetched the pasted text in time; restoring the clipboard anyway");
    }
    do_restore();
}

void WaylandSession::do_restore() {
    // Moved out and cleared first: take_selection pumps events, and a handler such as on_cancelled
    // may reset restore_ while the saved content is still needed.
    Saved saved = std::move(restore_->saved);
    restore_.reset();
    // When nothing was saved for a selection, our text stays there; it is not cleared.
    if (saved.clipboard) {
        if (Status s = take_selection(false, std::move(*saved.clipboard)); !s) {
            logt()->debug("Restoring the clipboard failed: {:#}", s.error());
        }
    }
    if (saved.primary) {
        if (Status s = take_selection(true, std::move(*saved.primary)); !s) {
            logt()->debug("Restoring the primary selection failed: {:#}", s.error());
        }
    }
}

// ---------------------------------------------------------------------------
// Ownership and reading

Status WaylandSession::usable_clipboard() const {
    // Checks what is known locally, without asking the compositor. A broken connection comes
    // first, as device_ may still be set then.
    if (broken_) return Error::with_cause("Failed to open clipboard", "the connection to the Wayland compositor broke");
    if (device_ == nullptr) {
        if (support_.data_control) {
            return Error::with_cause("Failed to open clipboard", "the Wayland compositor ended our clipboard access");
        }
        // Everything missing at once: the keystroke would fail next.
        return Error::with_cause("Failed to open clipboard",
                                 fmt::format("the Wayland compositor lacks what pasting needs (missing: {})",
                                             fmt::join(support_.missing(), ", ")));
    }
    return {};
}

// Creates a source, names its forms, sets it as the selection and waits for the compositor's
// verdict. Success means we still owned the selection when the round trip ended.
Status WaylandSession::take_selection(bool primary, Content content) {
    if (Status s = usable_clipboard(); !s) return Error::with_cause("Failed to set clipboard text", s.error().full());
    if (primary && !support_.primary_selection) {
        return Error::with_cause("Failed to set clipboard text", "the compositor offers no primary selection");
    }
    wl_proxy* proxy = wl_proxy_marshal_flags(dc_manager_, wl::kDcManagerCreateSource, dc_->source,
                                             wl_proxy_get_version(dc_manager_), 0, nullptr);
    // The element's address goes to the listener and to the own_ pointer, so it must be the one in
    // the list, not a local.
    Source& source = sources_.emplace_back(Source{this, proxy, std::move(content), primary});
    add_listener(proxy, &kSourceListener, &source);
    // The forms must be named before the source becomes the selection; the protocol does not allow
    // adding any afterwards.
    for (const Item& item : source.content) {
        wl_proxy_marshal_flags(proxy, wl::kDcSourceOffer, nullptr, wl_proxy_get_version(proxy), 0, item.mime.c_str());
    }
    // The source we replace is cancelled by our own doing.
    Source*& own = primary ? own_primary_ : own_clipboard_;
    // Done before the request, as the cancellation of the old source arrives during the round trip
    // below.
    if (own != nullptr) own->current = false;
    own = &source;
    wl_proxy_marshal_flags(device_, primary ? wl::kDcDeviceSetPrimary : wl::kDcDeviceSetSelection, nullptr,
                           wl_proxy_get_version(device_), 0, proxy);
    if (!round_trip()) {
        return Error::with_cause("Failed to set clipboard text", "the Wayland compositor did not answer");
    }
    // on_cancelled sets the pointer to null when somebody else took over during the round trip.
    // `source` may be freed by then, so only its address is compared.
    if (own != &source) {
        return Error::with_cause("Failed to set clipboard text", "another program took the clipboard at once");
    }
    return {};
}

// The deadline is fixed at the call, so make the budget right before the reading it is meant for.
WaylandSession::Budget WaylandSession::budget() const {
    return Budget{bounds_.save_budget, Clock::now() + bounds_.save_timeout, bounds_.save_idle};
}

// Asks the owner for one form, within the budget's time and at most `limit`
// bytes; the owner must send each chunk within the idle bound.
WaylandSession::Read WaylandSession::receive(wl_proxy* offer, const std::string& mime, const Budget& budget,
                                             std::size_t limit) {
    int fds[2];
    // Non-blocking, so that read_some can return to the loop when the pipe is empty.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        Read failed;
        failed.failed = true;
        return failed;
    }
    // libwayland queues a duplicate of the write end, so ours is closed right away; while it
    // stayed open, the pipe would never report its end. The request itself goes out with the flush
    // in poll_once.
    wl_proxy_marshal_flags(offer, wl::kDcOfferReceive, nullptr, wl_proxy_get_version(offer), 0, mime.c_str(), fds[1]);
    ::close(fds[1]);
    read_.emplace();
    read_->fd = fds[0];
    read_->limit = limit;
    read_->deadline = budget.deadline;
    read_->idle = budget.idle;
    read_->last_progress = Clock::now();
    // Two limits at once, the nearer one counts: with a deadline at 3.0 s, an idle bound of 0.5 s
    // and the last chunk at 1.2 s, it gives up at 1.7 s unless more comes.
    const bool finished = pump_until([this] { return read_->done || read_->failed; },
                                     [this] { return std::min(read_->deadline, read_->last_progress + read_->idle); });
    if (!finished) {
        read_->failed = true;
        // A broken connection ends the wait as well, but is not the owner's slowness.
        read_->too_slow = !broken_;
    }
    // Read does not close its descriptor by itself. It goes along as a plain number and is closed
    // once, through `result`.
    Read result = std::move(*read_);
    read_.reset();
    close_fd(result.fd);
    return result;
}

// Every form the clipboard (or the primary selection) offers, only its text
// forms with `text_only`, within the budget; like on X11, a kind of content none
// of whose forms could be kept for size or time marks `content_lost`.
std::optional<Content> WaylandSession::read_content(bool primary, Budget& budget, bool text_only) {
    // Our own content is taken from memory: no transfer, nothing charged to the budget, and the
    // bytes stay shared.
    if (const Source* own = primary ? own_primary_ : own_clipboard_; own != nullptr) {
        Content out;
        for (const Item& item : own->content) {
            if (!text_only || is_text(item.mime)) out.push_back(item);
        }
        return out;
    }
    wl_proxy* offer = primary ? primary_ : selection_;
    if (offer == nullptr) return std::nullopt;
    // There is something to save, but its owner is not asked after an earlier stall; that counts
    // as a loss.
    if (budget.stalled) {
        budget.content_lost = true;
        return std::nullopt;
    }
    // A copy of the list, because receive runs event handlers and a new selection would erase the
    // offer's entry.
    std::vector<std::string> wanted;
    for (const std::string& mime : offers_[offer]) {
        if (!text_only || is_text(mime)) wanted.push_back(mime);
    }
    // Text first: it gets the budget before anything else.
    std::stable_partition(wanted.begin(), wanted.end(), [](const std::string& m) { return is_text(m); });

    Content out;
    std::vector<std::string> lost;
    for (const std::string& mime : wanted) {
        // The loop goes on through the remaining forms without reading, so that each is judged
        // below.
        if (budget.stalled || Clock::now() >= budget.deadline || budget.bytes == 0) {
            lost.push_back(mime);
            continue;
        }
        Read r = receive(offer, mime, budget, budget.bytes);
        if (r.done) {
            // What one form used is gone for the next: of 100 bytes, a text of 30 leaves 70, and a
            // form of 71 is then too large.
            budget.bytes -= r.data.size();
            out.push_back(Item{mime, std::make_shared<const std::string>(std::move(r.data))});
        } else if (r.too_large || r.too_slow) {
            lost.push_back(mime);
            // A form that was merely too large does not stop the rest; a smaller one may still
            // fit.
            if (r.too_slow) budget.stalled = true;
        } else {
            logt()->debug("Previous clipboard content: {} not kept", mime);
        }
        // The owner may have been replaced while we read.
        if (offer != (primary ? primary_ : selection_)) break;
    }
    for (const std::string& mime : lost) {
        const std::string kind = kind_of(mime);
        // A loss counts per kind: with text/plain kept, a UTF8_STRING that did not fit is no loss,
        // but an image/png with no other image form kept is.
        const bool kept_another =
            std::any_of(out.begin(), out.end(), [&](const Item& item) { return kind_of(item.mime) == kind; });
        logt()->info("Previous clipboard content: {} too large or too slow to keep{}", mime,
                     kept_another ? " (kept in another form)" : "");
        if (!kept_another) budget.content_lost = true;
    }
    // The caller gets no content rather than an empty one, since restoring an empty one would
    // offer nothing.
    if (out.empty()) return std::nullopt;
    return out;
}

// ---------------------------------------------------------------------------
// The commands

Result<WaylandSession::Prepared> WaylandSession::prepare(const std::string& text, bool restore) {
    if (Status s = usable_clipboard(); !s) return s.take_error();
    // What the compositor holds now, including our sources it has cancelled.
    if (!round_trip()) return Error::with_cause("Failed to open clipboard", "the Wayland compositor did not answer");
    // The focused window decides the keystroke; when none is known, the lookup gets an empty app
    // id.
    const PasteKeystroke keystroke = paste_keystroke_for_app_id(focused_toplevel());
    // Shift+Insert pastes the primary selection in some terminals, so the text must then be in
    // both places.
    const bool primary = keystroke == PasteKeystroke::ShiftInsert && support_.primary_selection;

    Budget budget = this->budget();
    if (!restore) {
        // Also drops a restore left over from an earlier paste, as this text is meant to stay.
        restore_.reset();
    } else {
        // With "A" copied by the user and "B" then "C" pasted in quick succession, the second
        // paste finds restore_ set and keeps "A"; reading again would save our own "B".
        if (!restore_) {
            // What the user had before; kept across pastes until it is back.
            Restore r;
            r.saved.clipboard = read_content(false, budget, false);
            // Kept even without clipboard content when the primary selection may still be saved
            // below; if that yields nothing either, it is dropped again.
            if (r.saved.clipboard || primary) restore_ = std::move(r);
        }
        // Skipped when the primary selection is ours, since that holds a text we put there and not
        // the user's.
        if (restore_ && primary && !restore_->saved.primary && own_primary_ == nullptr) {
            restore_->saved.primary = read_content(true, budget, true);
        }
        if (restore_ && !restore_->saved.clipboard && !restore_->saved.primary) restore_.reset();
        if (restore_) {
            // The earlier paste's clock must not run on into this one; keystroke_sent arms it
            // anew.
            restore_->clock.reset();
        }
    }
    const Content content = text_content(text);
    if (Status s = take_selection(false, content); !s) {
        restore_.reset();
        return s.take_error();
    }
    if (primary) {
        // Not fatal: the clipboard already holds the text, so the paste goes on.
        if (Status s = take_selection(true, content); !s) {
            logt()->debug("Could not take the primary selection: {:#}", s.error());
        }
    }
    return Prepared{keystroke, budget.content_lost};
}

// Presses the modifiers, taps the main key and releases the modifiers in reverse order. On success
// it arms the restore; on failure it drops it, so that the text stays on the clipboard for pasting
// by hand.
Status WaylandSession::post_keystroke(PasteKeystroke keystroke) {
    if (keyboard_ == nullptr) {
        restore_.reset();
        return Error::with_cause("Failed to create key down event",
                                 support_.virtual_keyboard ? "the virtual keyboard has no keymap"
                                                           : "the Wayland compositor offers no virtual keyboard "
                                                             "(missing: zwp_virtual_keyboard_manager_v1)");
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> modifiers;  // key, mask
    std::uint32_t main_key = kKeyV;
    switch (keystroke) {
        case PasteKeystroke::ControlV: modifiers = {{kKeyControl, kModControl}}; break;
        case PasteKeystroke::ControlShiftV: modifiers = {{kKeyControl, kModControl}, {kKeyShift, kModShift}}; break;
        case PasteKeystroke::ShiftInsert:
            modifiers = {{kKeyShift, kModShift}};
            main_key = kKeyInsert;
            break;
    }
    // The compositor keeps this keyboard's modifiers apart from the user's own
    // keyboard, so a chord still held does not change the keystroke; but it
    // takes them only from the modifiers request, not from the keys.
    auto key = [&](std::uint32_t code, std::uint32_t state) {
        wl_proxy_marshal_flags(keyboard_, wl::kVkKey, nullptr, 1, 0, now_ms(), code, state);
    };
    auto mods = [&](std::uint32_t depressed) {
        wl_proxy_marshal_flags(keyboard_, wl::kVkModifiers, nullptr, 1, 0, depressed, 0u, 0u, 0u);
    };
    send_keymap();
    // The mask follows each key. For Control+Shift+V it goes 4, 5, then the tap of V, then 4 and
    // 0, so no modifier is left held down.
    std::uint32_t mask = 0;
    for (const auto& [code, bit] : modifiers) {
        key(code, wl::kKeyPressed);
        mask |= bit;
        mods(mask);
    }
    key(main_key, wl::kKeyPressed);
    key(main_key, wl::kKeyReleased);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
        key(it->first, wl::kKeyReleased);
        mask &= ~it->second;
        mods(mask);
    }
    // Waits until the compositor has taken all the keys, so that the clock does not start before
    // the target could see them.
    if (!round_trip()) {
        restore_.reset();
        return Error::with_cause("Failed to create key up event", "the Wayland compositor did not answer");
    }
    keystroke_sent();
    return {};
}

void WaylandSession::keystroke_sent() {
    // Without a restore there is nothing to time, so the callers need not check first.
    if (restore_) {
        restore_->clock.arm(Clock::now());
    }
}

// Takes the best text form that arrives whole. When none does, the error says that the clipboard
// holds no text, whether it had none or its text could not be read.
Result<std::string> WaylandSession::read_text() {
    if (Status s = usable_clipboard(); !s) return s.take_error();
    if (!round_trip()) return Error::with_cause("Failed to open clipboard", "the Wayland compositor did not answer");
    Budget budget = this->budget();
    // Our own text comes from memory. A restored picture is ours as well and has no text form, so
    // it ends in the error below.
    if (own_clipboard_ != nullptr) {
        for (const char* mime : kTextPreference) {
            for (const Item& item : own_clipboard_->content) {
                if (item.mime == mime) return *item.data;
            }
        }
    } else if (selection_ != nullptr) {
        const std::vector<std::string>& offered = offers_[selection_];
        for (const char* mime : kTextPreference) {
            if (std::find(offered.begin(), offered.end(), mime) == offered.end()) continue;
            Read r = receive(selection_, mime, budget, budget.bytes);
            if (r.done) return std::move(r.data);
            // An owner that stalled on one form would likely stall on the next; a form that failed
            // otherwise still lets the next be tried.
            if (r.too_slow) break;
        }
    }
    return Error::with_cause("Failed to get clipboard text", "the clipboard holds no text");
}

// A text put on the clipboard on purpose stays there: a restore still to come
// would throw it away.
Status WaylandSession::own_text(const std::string& text) {
    restore_.reset();
    return take_selection(false, text_content(text));
}

// At the end: a restore still to come is done now, and readers already reading
// get a moment to finish.
void WaylandSession::finish() {
    // Runs through `call` before the session is destroyed, because both the restore and the
    // remaining readers need the loop.
    if (broken_) return;
    if (restore_) {
        logt()->debug("Restoring the clipboard before quitting");
        do_restore();
    }
    const auto deadline = Clock::now() + kQuitServe;
    // Returns at once when nobody is reading; otherwise within kQuitServe, even if a reader still
    // wants more.
    pump_until([this] { return writers_.empty(); }, [deadline] { return deadline; });
}

// ---------------------------------------------------------------------------

WaylandTextOutput::WaylandTextOutput(ClipboardBounds bounds, KeystrokeSender keystroke)
    : bounds_(bounds),
      keystroke_(std::move(keystroke)),
      session_(std::make_unique<WaylandSession>(bounds_, !keystroke_)) {
    // A copy, kept up to date by session(), so that the last connection error is at hand for the
    // messages.
    support_ = session_->support();
    // Only logged: the object stays usable, and session() tries to connect again at the next paste
    // or clipboard access.
    if (!support_.connected) {
        logt()->warn("No Wayland text output: {}", support_.connect_error);
    } else if (!can_paste()) {
        logt()->warn("The Wayland compositor cannot take our paste; missing: {}", fmt::join(support_.missing(), ", "));
    }
}

WaylandTextOutput::~WaylandTextOutput() {
    // Without a connection there is no thread, and `call` would wait forever. A broken session
    // still answers, and finish then returns at once.
    if (session_ && session_->support().connected) {
        WaylandSession* s = session_.get();
        s->call([s] { s->finish(); });
    }
}

// Connects for the question only and makes no virtual keyboard; the session and its thread end on
// return.
WaylandSupport WaylandTextOutput::probe() {
    const WaylandSession session(ClipboardBounds{}, false);
    return session.support();
}

Status WaylandTextOutput::paste_text(const std::string& text, bool restore_clipboard) {
    // Qualified, because the member of the same name would hide the shared function, which gets
    // inject_text as the way to put a text in.
    return output::paste_text(text, restore_clipboard,
                              [this](const std::string& t, bool restore) { return inject_text(t, restore); });
}

// The session, connected anew when the last connection broke or never came up
// (the compositor restarted or had not started yet).
WaylandSession* WaylandTextOutput::session() {
    if (!session_->support().connected || session_->broken()) {
        // The old session ends first, its thread joined and its connection closed, before a new
        // one is opened. A restore it still had pending is lost with it.
        session_.reset();
        session_ = std::make_unique<WaylandSession>(bounds_, !keystroke_);
        support_ = session_->support();
    }
    return session_->support().connected ? session_.get() : nullptr;
}

Status WaylandTextOutput::inject_text(const std::string& text, bool restore_clipboard) {
    WaylandSession* s = session();
    if (s == nullptr) return Error::with_cause("Failed to open clipboard", support_.connect_error);
    // prepare runs on the session's thread while this one waits, which makes the references to the
    // arguments valid throughout.
    Result<WaylandSession::Prepared> prepared = s->call([&] { return s->prepare(text, restore_clipboard); });
    if (!prepared) return prepared.take_error();
    // Told before the keystroke and on this thread, so a slow handler delays the paste but not the
    // serving of the clipboard.
    if (prepared->content_lost) {
        logt()->warn("The previous clipboard content was too large or too slow to keep; it will not come back");
        if (on_lost_) on_lost_(kClipboardLostTitle, kClipboardLostMessage);
    }
    // Both pauses sleep on the caller's thread; the session's loop goes on answering readers
    // meanwhile.
    std::this_thread::sleep_for(kPauseBeforeKeystroke);
    if (keystroke_) {
        // Typed by the sender on this thread, while the session's thread serves
        // the text. The target may read it before the sender returns (the desktop
        // types as the keys arrive), so the read counts from the first key on.
        s->call([s] { s->keystroke_sent(); });
        Status sent = keystroke_(prepared->keystroke);
        if (!sent) {
            // The clock was armed above on the assumption that the keys would arrive. Dropping the
            // restore leaves the text on the clipboard.
            s->call([s] { s->drop_restore(); });
            return sent;
        }
    } else if (Status posted = s->call([&] { return s->post_keystroke(prepared->keystroke); }); !posted) {
        // post_keystroke has dropped the restore itself in each of its failures, so nothing is
        // left to undo.
        return posted;
    }
    std::this_thread::sleep_for(kPauseAfterKeystroke);
    return {};
}

Result<std::string> WaylandTextOutput::get_clipboard_text() {
    WaylandSession* s = session();
    if (s == nullptr) return Error::with_cause("Failed to open clipboard", support_.connect_error);
    return s->call([s] { return s->read_text(); });
}

Status WaylandTextOutput::set_clipboard_text(const std::string& text) {
    WaylandSession* s = session();
    if (s == nullptr) return Error::with_cause("Failed to open clipboard", support_.connect_error);
    // Goes through own_text, which first drops a pending restore.
    return s->call([&] { return s->own_text(text); });
}

bool WaylandTextOutput::restore_pending() {
    // Asks the present session without connecting anew, as a new one could have no restore
    // pending.
    if (!support_.connected) return false;
    WaylandSession* s = session_.get();
    return s->call([s] { return s->restore_pending(); });
}

std::string WaylandTextOutput::focused_app_id() {
    // Answers with an empty name when not connected; unlike a paste, this does not try to
    // reconnect.
    if (!support_.connected) return {};
    WaylandSession* s = session_.get();
    return s->call([s] { return s->focused_app_id(); });
}

}  // namespace sotto::output
