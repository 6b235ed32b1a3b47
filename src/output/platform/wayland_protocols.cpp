/*
 * Builds the constant tables from which libwayland encodes requests and decodes events for the
 * virtual keyboard and the ext data control, and hands out one bundle of interfaces per
 * data-control protocol. Each interface points at its message arrays, and each message at the
 * object types of its arguments. A message's index in its array is its opcode, so the arrays must
 * keep the order of the header's opcode constants and listener structs.
 */
#include "output/platform/wayland_protocols.hpp"

#include <wayland-client-protocol.h>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace sotto::output::wayland {

namespace {

// Object types of the arguments, for every message below (libwayland takes them
// as non-const arrays): each message points at
// its first entry here; arguments that are not objects take a null entry.
const wl_interface* kNone[] = {nullptr, nullptr, nullptr, nullptr};

// One entry per argument of "on": the existing seat, then the new keyboard.
const wl_interface* kVkCreateTypes[] = {&wl_seat_interface, &zwp_virtual_keyboard_v1_interface};

const wl_message kVkManagerRequests[] = {
    {"create_virtual_keyboard", "on", kVkCreateTypes},
};
// In the signatures u is an unsigned integer and h a file descriptor. The four arguments of
// modifiers are why kNone needs four null entries.
const wl_message kVkRequests[] = {
    {"keymap", "uhu", kNone},
    {"key", "uuu", kNone},
    {"modifiers", "uuuu", kNone},
    {"destroy", "", kNone},
};

const wl_interface* kExtSourceTypes[] = {&ext_data_control_source_v1_interface};
// The new device comes before the seat, following "no"; kVkCreateTypes has the reverse order.
const wl_interface* kExtDeviceTypes[] = {&ext_data_control_device_v1_interface, &wl_seat_interface};
const wl_interface* kExtOfferTypes[] = {&ext_data_control_offer_v1_interface};

const wl_message kExtManagerRequests[] = {
    {"create_data_source", "n", kExtSourceTypes},
    {"get_data_device", "no", kExtDeviceTypes},
    {"destroy", "", kNone},
};
// The question mark allows a null source. set_primary_selection stays after destroy because its
// opcode is 2.
const wl_message kExtDeviceRequests[] = {
    {"set_selection", "?o", kExtSourceTypes},
    {"destroy", "", kNone},
    {"set_primary_selection", "?o", kExtSourceTypes},
};
// An event calls the listener entry at its opcode, so this order must match DataDeviceListener:
// selection is 1, primary_selection 3. For data_offer, libwayland creates the new proxy from the
// type given here.
const wl_message kExtDeviceEvents[] = {
    {"data_offer", "n", kExtOfferTypes},
    {"selection", "?o", kExtOfferTypes},
    {"finished", "", kNone},
    {"primary_selection", "?o", kExtOfferTypes},
};
const wl_message kExtSourceRequests[] = {
    {"offer", "s", kNone},
    {"destroy", "", kNone},
};
const wl_message kExtSourceEvents[] = {
    {"send", "sh", kNone},
    {"cancelled", "", kNone},
};
const wl_message kExtOfferRequests[] = {
    {"receive", "sh", kNone},
    {"destroy", "", kNone},
};
const wl_message kExtOfferEvents[] = {
    {"offer", "s", kNone},
};

// Deduces the length from the array itself, so an added message is counted too: kExtDeviceEvents
// gives 4.
template <std::size_t N>
constexpr int count(const wl_message (&)[N]) {
    return static_cast<int>(N);
}

}  // namespace

// Neither virtual keyboard interface has events, hence the zero count and null table.
const wl_interface zwp_virtual_keyboard_manager_v1_interface = {
    "zwp_virtual_keyboard_manager_v1", 1, count(kVkManagerRequests), kVkManagerRequests, 0, nullptr,
};
const wl_interface zwp_virtual_keyboard_v1_interface = {
    "zwp_virtual_keyboard_v1", 1, count(kVkRequests), kVkRequests, 0, nullptr,
};

const wl_interface ext_data_control_manager_v1_interface = {
    "ext_data_control_manager_v1", 1, count(kExtManagerRequests), kExtManagerRequests, 0, nullptr,
};
const wl_interface ext_data_control_device_v1_interface = {
    "ext_data_control_device_v1", 1,
    count(kExtDeviceRequests),    kExtDeviceRequests,
    count(kExtDeviceEvents),      kExtDeviceEvents,
};
const wl_interface ext_data_control_source_v1_interface = {
    "ext_data_control_source_v1", 1,
    count(kExtSourceRequests),    kExtSourceRequests,
    count(kExtSourceEvents),      kExtSourceEvents,
};
const wl_interface ext_data_control_offer_v1_interface = {
    "ext_data_control_offer_v1", 1,
    count(kExtOfferRequests),    kExtOfferRequests,
    count(kExtOfferEvents),      kExtOfferEvents,
};

// Both numbers are 2: a manager bound at version 1 works, but without the primary selection.
const DataControlInterfaces& wlr_data_control() {
    static const DataControlInterfaces set{"zwlr_data_control_manager_v1",
                                           &zwlr_data_control_manager_v1_interface,
                                           &zwlr_data_control_device_v1_interface,
                                           &zwlr_data_control_source_v1_interface,
                                           &zwlr_data_control_offer_v1_interface,
                                           2,
                                           2};
    return set;
}

// The primary selection belongs to version 1 here, so every version has it.
const DataControlInterfaces& ext_data_control() {
    static const DataControlInterfaces set{"ext_data_control_manager_v1",
                                           &ext_data_control_manager_v1_interface,
                                           &ext_data_control_device_v1_interface,
                                           &ext_data_control_source_v1_interface,
                                           &ext_data_control_offer_v1_interface,
                                           1,
                                           1};
    return set;
}

}  // namespace sotto::output::wayland
