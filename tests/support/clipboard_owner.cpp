// Clipboard peers for the desktop tests: an owner with the faults of real ones
// on call, and a minimal clipboard manager.
//
// Owner: owns CLIPBOARD with one content per TARGET=FILE argument (large ones go
// out in INCR chunks) and prints "OWNED" once it does. Options:
//   --stall-ms N       the first request is answered only after N ms (an owner
//                      busy or swapped out on a loaded machine)
//   --endless TARGET   TARGET is offered too and sent as an INCR transfer that
//                      never ends (chunks of --chunk bytes, default 64 KiB)
//   --taken FILE       after every chunk the requestor took, FILE holds the
//                      number of bytes taken so far of endless transfers
//
// Manager (--manager): owns CLIPBOARD_MANAGER and prints "OWNED". Asked for
// SAVE_TARGETS, it does what the freedesktop clipboard manager protocol asks:
// fetches the listed targets (or, without a list, every target) from the
// CLIPBOARD owner with one MULTIPLE request, answers the requestor, and then
// owns CLIPBOARD with the copies. It prints "SAVED <target> <bytes>" for each.
//
// Both serve until they are stopped; on losing CLIPBOARD they print "CLEARED"
// (after everything the new owner did before taking it) and answer nothing more.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bytes above which content goes out in INCR chunks. The test is strict, so exactly 262,144 bytes
// still travel in one property.
constexpr std::size_t kIncrThreshold = 256 * 1024;

// Shared by the helpers below; main must connect and create the window before any of them is
// called.
xcb_connection_t* c = nullptr;
xcb_window_t window = 0;

// Passes 0 for only-if-exists, so the server creates a missing atom. A failed request yields
// XCB_ATOM_NONE rather than an error.
xcb_atom_t intern(const std::string& name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = r != nullptr ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return atom;
}

std::string atom_name(xcb_atom_t atom) {
    xcb_get_atom_name_reply_t* r = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr);
    if (r == nullptr) return "?";
    std::string name(xcb_get_atom_name_name(r), static_cast<std::size_t>(xcb_get_atom_name_name_length(r)));
    std::free(r);
    return name;
}

// One converted target as an X property holds it. `data` is always raw bytes, while `format` gives
// the element width in bits, so element counts have to be derived from both.
struct Content {
    xcb_atom_t type;
    std::uint8_t format;
    std::string data;
};

// An INCR transfer in progress, advanced one chunk each time the requestor deletes the property.
// `offset` counts the bytes already written; `finished` is set once the empty closing chunk has
// been written but not yet taken.
struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::uint8_t format;
    // Borrowed from an entry of `contents`, so that string has to outlive the transfer.
    const std::string* data;  // nullptr: endless
    std::size_t offset = 0;
    bool finished = false;
};

// Replaces the file by rename so that a reader polling it sees either the old number or the new
// one, never a half-written file. The temporary stream is closed at the end of its statement,
// before the rename.
void write_taken(const std::string& path, std::size_t taken) {
    if (path.empty()) return;
    const std::string tmp = path + ".tmp";
    std::ofstream(tmp) << taken;
    std::rename(tmp.c_str(), path.c_str());
}

// The next event that `want` accepts; the others are dropped (nothing else
// matters while a peer waits for one answer). Nothing after 30 s.
xcb_generic_event_t* wait_for(const std::function<bool(xcb_generic_event_t*)>& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // Polling instead of blocking is what lets the deadline apply. An accepted event passes to
        // the caller, who frees it.
        xcb_generic_event_t* ev = xcb_poll_for_event(c);
        if (ev == nullptr) {
            if (xcb_connection_has_error(c) != 0) return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling an X connection
            continue;
        }
        if (want(ev)) return ev;
        std::free(ev);
    }
    return nullptr;
}

// Reads the whole property and deletes it in the same request. The deletion is also the signal
// that makes an INCR owner write its next chunk, so reading and asking for more are one step. The
// caller frees the reply, which may be null.
xcb_get_property_reply_t* take_property(xcb_atom_t property) {
    return xcb_get_property_reply(
        c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1FFFFFFF), nullptr);
}

}  // namespace

// Returns 2 for a bad argument, 1 when the display or the selection cannot be had, and 0 when the
// X connection ends.
int main(int argc, char** argv) {
    std::map<xcb_atom_t, Content> contents;
    // Target names stay strings here because atoms can only be interned after connecting.
    std::vector<std::pair<std::string, std::string>> files;
    std::string endless_name;
    std::string taken_path;
    std::size_t chunk = 64 * 1024;
    long stall_ms = 0;
    bool manager = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--stall-ms" && i + 1 < argc) {
            stall_ms = std::atol(argv[++i]);
        } else if (arg == "--endless" && i + 1 < argc) {
            endless_name = argv[++i];
        } else if (arg == "--chunk" && i + 1 < argc) {
            chunk = static_cast<std::size_t>(std::atol(argv[++i]));
        } else if (arg == "--taken" && i + 1 < argc) {
            taken_path = argv[++i];
        } else if (arg == "--manager") {
            manager = true;
        } else if (const auto eq = arg.find('='); eq != std::string::npos) {
            // Splits at the first '=', so a path may contain more of them: text/plain=/tmp/a=b
            // gives target text/plain and path /tmp/a=b. An option that lacks its value has no '='
            // and is rejected below.
            files.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
        } else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }

    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) {
        std::cerr << "cannot connect to the X display\n";
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    window = xcb_generate_id(c);
    // Property events on our own window serve two waits: server_time() looks for its stamp, and
    // save() looks for incoming INCR chunks.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Never mapped; the window exists only to own selections and to receive properties.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t clipboard = intern("CLIPBOARD");
    const xcb_atom_t clipboard_manager = intern("CLIPBOARD_MANAGER");
    const xcb_atom_t save_targets = intern("SAVE_TARGETS");
    const xcb_atom_t multiple = intern("MULTIPLE");
    const xcb_atom_t atom_pair = intern("ATOM_PAIR");
    const xcb_atom_t targets = intern("TARGETS");
    const xcb_atom_t timestamp = intern("TIMESTAMP");
    const xcb_atom_t incr = intern("INCR");
    const xcb_atom_t stamp = intern("CLIPBOARD_PEER_STAMP");
    for (const auto& [name, path] : files) {
        std::ifstream in(path, std::ios::binary);
        const xcb_atom_t atom = intern(name);
        // Type and target are the same atom, with 8-bit elements. A file that cannot be opened
        // gives empty content, and a repeated target keeps the last file.
        contents[atom] = Content{atom, 8, std::string(std::istreambuf_iterator<char>(in), {})};
    }
    const xcb_atom_t endless = endless_name.empty() ? xcb_atom_t{XCB_ATOM_NONE} : intern(endless_name);

    // A real timestamp: the time of a property change on our own window.
    auto server_time = [&]() -> xcb_timestamp_t {
        // Appending zero bytes changes nothing but still raises a PropertyNotify, whose time field
        // is the server's clock.
        xcb_change_property(c, XCB_PROP_MODE_APPEND, window, stamp, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(c);
        xcb_generic_event_t* ev = wait_for([&](xcb_generic_event_t* e) {
            return (e->response_type & 0x7F) == XCB_PROPERTY_NOTIFY &&
                   reinterpret_cast<xcb_property_notify_event_t*>(e)->atom == stamp;
        });
        // Falls back to 0, which X reads as CurrentTime, if no event came.
        const xcb_timestamp_t t = ev != nullptr ? reinterpret_cast<xcb_property_notify_event_t*>(ev)->time : 0;
        std::free(ev);
        return t;
    };
    xcb_timestamp_t since = 0;
    // Takes a selection and records the time in `since`, which TIMESTAMP requests later report.
    auto own = [&](xcb_atom_t selection) {
        since = server_time();
        xcb_set_selection_owner(c, window, selection, since);
        // Setting an owner has no reply, and the server silently ignores a request with an
        // outdated time, so only reading the owner back shows whether it worked.
        xcb_get_selection_owner_reply_t* owner =
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
        const bool ok = owner != nullptr && owner->owner == window;
        std::free(owner);
        return ok;
    };
    if (!own(manager ? clipboard_manager : clipboard)) return 1;
    // Tracks CLIPBOARD only. A manager starts out false, since it holds just CLIPBOARD_MANAGER
    // until its first successful save.
    bool owning = !manager;
    // endl flushes, so a process reading our output through a pipe sees the line at once.
    std::cout << "OWNED" << std::endl;

    // The manager's copy of the clipboard, fetched with one MULTIPLE request.
    auto save = [&](xcb_window_t requestor, xcb_atom_t list_property, xcb_timestamp_t time) {
        std::vector<xcb_atom_t> wanted;
        if (list_property != XCB_ATOM_NONE) {
            // Reads without deleting, as the property belongs to the requestor. The value length
            // is in bytes and an atom takes four, hence the division below.
            xcb_get_property_reply_t* r = xcb_get_property_reply(
                c, xcb_get_property(c, 0, requestor, list_property, XCB_ATOM_ATOM, 0, 4096), nullptr);
            if (r != nullptr) {
                const auto* a = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
                wanted.assign(a, a + xcb_get_property_value_length(r) / 4);
            }
            std::free(r);
        }
        std::vector<xcb_atom_t> pairs;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            // These describe the selection or the request rather than data worth keeping. The
            // index still counts them: TARGETS, UTF8_STRING, text/html becomes the pairs
            // UTF8_STRING, SAVED_1, text/html, SAVED_2.
            if (wanted[i] == targets || wanted[i] == multiple || wanted[i] == timestamp) continue;
            pairs.push_back(wanted[i]);
            pairs.push_back(intern("SAVED_" + std::to_string(i)));
        }
        const xcb_atom_t pairs_property = intern("SAVED_PAIRS");
        // The pairs must be on our window before the conversion is requested, because the owner
        // reads them from there.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, pairs_property, atom_pair, 32,
                            static_cast<std::uint32_t>(pairs.size()), pairs.data());
        xcb_convert_selection(c, window, clipboard, multiple, pairs_property, time);
        xcb_flush(c);
        // An owner writes its properties before it sends this notify, so the events for INCR
        // announcements are dropped during this wait. The chunk loop below therefore cannot
        // mistake an announcement for the first chunk.
        xcb_generic_event_t* ev = wait_for([&](xcb_generic_event_t* e) {
            return (e->response_type & 0x7F) == XCB_SELECTION_NOTIFY &&
                   reinterpret_cast<xcb_selection_notify_event_t*>(e)->target == multiple;
        });
        const bool answered =
            ev != nullptr && reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property != XCB_ATOM_NONE;
        std::free(ev);
        if (!answered) return false;
        // Read back because the owner marks failed conversions in this list; a pair whose second
        // atom is None has no data to collect.
        xcb_get_property_reply_t* back = take_property(pairs_property);
        if (back == nullptr) return false;
        const auto* a = static_cast<const xcb_atom_t*>(xcb_get_property_value(back));
        const std::vector<xcb_atom_t> done(a, a + xcb_get_property_value_length(back) / 4);
        std::free(back);
        std::map<xcb_atom_t, Content> copies;
        for (std::size_t i = 0; i + 1 < done.size(); i += 2) {
            if (done[i + 1] == XCB_ATOM_NONE) continue;
            xcb_get_property_reply_t* r = take_property(done[i + 1]);
            // Type None means the property does not exist. Freeing a null reply is harmless.
            if (r == nullptr || r->type == XCB_ATOM_NONE) {
                std::free(r);
                continue;
            }
            Content copy{r->type, r->format, {}};
            if (r->type == incr) {
                // Taking the INCR property asked for the first chunk.
                for (;;) {
                    xcb_flush(c);
                    // Our own deletions raise events for the same atom too; requiring the
                    // new-value state leaves only the owner's writes.
                    xcb_generic_event_t* pe = wait_for([&](xcb_generic_event_t* e) {
                        const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
                        return (e->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && p->atom == done[i + 1] &&
                               p->state == XCB_PROPERTY_NEW_VALUE;
                    });
                    if (pe == nullptr) return false;
                    std::free(pe);
                    xcb_get_property_reply_t* part = take_property(done[i + 1]);
                    if (part == nullptr) return false;
                    const auto len = static_cast<std::size_t>(xcb_get_property_value_length(part));
                    // The announcement had type INCR, so the real type and format come from the
                    // chunks.
                    copy.type = part->type;
                    copy.format = part->format;
                    copy.data.append(static_cast<const char*>(xcb_get_property_value(part)), len);
                    std::free(part);
                    // An empty chunk ends the transfer. It has already been deleted by
                    // take_property(), which tells the owner that it can forget the transfer.
                    if (len == 0) break;
                }
            } else {
                copy.data.assign(static_cast<const char*>(xcb_get_property_value(r)),
                                 static_cast<std::size_t>(xcb_get_property_value_length(r)));
            }
            std::free(r);
            std::cout << "SAVED " << atom_name(done[i]) << " " << copy.data.size() << std::endl;
            copies[done[i]] = std::move(copy);
        }
        // Swapped in only after every target was handled, so a save that fails midway does not
        // leave a partial set.
        contents = std::move(copies);
        return true;
    };

    // The chunk that endless transfers repeat: `chunk` bytes cycling through a to z, built once.
    const std::string noise = [&] {
        std::string s(chunk, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
        return s;
    }();
    // True once the delay is over or when none was asked for.
    bool stalled = stall_ms == 0;
    // Summed over all endless transfers, not kept per transfer.
    std::size_t taken = 0;
    std::vector<Transfer> transfers;
    // Ends when the connection fails, for instance because the X server has gone.
    while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
        // The top bit only marks events sent by another client. X errors arrive here as type 0,
        // match no branch and are dropped, so a requestor that vanished does not stop the loop.
        const int type = ev->response_type & 0x7F;
        if (type == XCB_SELECTION_CLEAR) {
            if (reinterpret_cast<xcb_selection_clear_event_t*>(ev)->selection == clipboard) {
                // Only new requests check this flag; chunks of transfers already begun continue to
                // go out.
                owning = false;
                std::cout << "CLEARED" << std::endl;
            }
        } else if (type == XCB_SELECTION_REQUEST) {
            const auto req = *reinterpret_cast<xcb_selection_request_event_t*>(ev);
            if (!stalled) {
                // The stall itself: the owner does nothing this long.
                std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
                stalled = true;
            }
            // Older clients may leave the property as None; by convention the target atom then
            // names the property.
            const xcb_atom_t property = req.property == XCB_ATOM_NONE ? req.target : req.property;
            // Stays false for an unknown target or once CLIPBOARD is lost, which turns the notify
            // below into a refusal.
            bool answered = false;
            if (req.selection == clipboard_manager) {
                if (req.target == save_targets && save(req.requestor, req.property, req.time)) {
                    answered = true;
                }
            } else if (!owning) {
            } else if (req.target == targets) {
                std::vector<xcb_atom_t> list = {targets, timestamp};
                for (const auto& [atom, content] : contents) list.push_back(atom);
                if (endless != XCB_ATOM_NONE) list.push_back(endless);
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32,
                                    static_cast<std::uint32_t>(list.size()), list.data());
                answered = true;
            } else if (req.target == timestamp) {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_INTEGER, 32, 1,
                                    &since);
                answered = true;
            } else if (req.target == endless || (contents.count(req.target) != 0 &&
                                                  contents[req.target].data.size() > kIncrThreshold)) {
                const Content* content = req.target == endless ? nullptr : &contents[req.target];
                const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
                // Without this, the deletions on the requestor's window would not reach us. It
                // comes before the INCR property is written, so that even a quick first deletion
                // is seen. Event masks are per client, so the requestor's own selection is
                // unaffected.
                xcb_change_window_attributes(c, req.requestor, XCB_CW_EVENT_MASK, &events);
                // The INCR value is a lower bound on the total size; an endless transfer, having
                // no total, announces one chunk.
                const auto size = static_cast<std::uint32_t>(content != nullptr ? content->data.size() : chunk);
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, incr, 32, 1, &size);
                // No data is sent yet: the first chunk waits until the requestor deletes the INCR
                // property.
                transfers.push_back(Transfer{req.requestor, property,
                                             content != nullptr ? content->type : req.target,
                                             content != nullptr ? content->format : std::uint8_t{8},
                                             content != nullptr ? &content->data : nullptr});
                answered = true;
            } else if (contents.count(req.target) != 0) {
                const Content& content = contents[req.target];
                // The request counts elements, not bytes: 40 bytes at format 32 are 10 elements.
                // The fallback to 1 avoids dividing by zero for format 0.
                const std::uint32_t unit = content.format / 8 > 0 ? content.format / 8 : 1;
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, content.type,
                                    content.format, static_cast<std::uint32_t>(content.data.size() / unit),
                                    content.data.data());
                answered = true;
            }
            // Sent for refusals as well, with property None, so that the requestor need not wait
            // for its own timeout. It has to follow the property write, since the requestor reads
            // the property on receiving it.
            xcb_selection_notify_event_t n{};
            n.response_type = XCB_SELECTION_NOTIFY;
            n.time = req.time;
            n.requestor = req.requestor;
            n.selection = req.selection;
            n.target = req.target;
            n.property = answered ? property : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
            xcb_send_event(c, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
            xcb_flush(c);
            // The manager takes CLIPBOARD only after the copies are in `contents` and the
            // requestor has its answer, so it can serve them from the first request on.
            if (req.selection == clipboard_manager && answered) owning = own(clipboard);
        } else if (type == XCB_PROPERTY_NOTIFY) {
            const auto& pn = *reinterpret_cast<xcb_property_notify_event_t*>(ev);
            // A deletion means the requestor took what was there. Events from our own writes carry
            // the other state and are ignored.
            if (pn.state == XCB_PROPERTY_DELETE) {
                for (auto it = transfers.begin(); it != transfers.end(); ++it) {
                    if (it->requestor != pn.window || it->property != pn.atom) continue;
                    // The deleted property was the empty closing chunk, so nothing remains to
                    // send. Erasing invalidates the iterator, hence the break.
                    if (it->finished) {
                        transfers.erase(it);
                        break;
                    }
                    const char* bytes = noise.data();
                    std::size_t n = noise.size();
                    if (it->data != nullptr) {
                        // With 64 KiB chunks, 600,000 bytes go out as nine full chunks and one of
                        // 10,176. The next deletion finds nothing left, so n is 0, and the empty
                        // chunk written below marks the end.
                        n = std::min(chunk, it->data->size() - it->offset);
                        bytes = it->data->data() + it->offset;
                        it->finished = n == 0;
                    } else if (it->offset > 0) {
                        // The requestor took the previous chunk.
                        taken += noise.size();
                        write_taken(taken_path, taken);
                    }
                    it->offset += n;
                    const std::uint32_t unit = it->format / 8 > 0 ? it->format / 8 : 1;
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type,
                                        it->format, static_cast<std::uint32_t>(n / unit), bytes);
                    break;
                }
            }
        }
        std::free(ev);
        // Pushes out queued requests, such as the next chunk, before the loop blocks again;
        // otherwise both sides could wait for each other.
        xcb_flush(c);
    }
    return 0;
}
