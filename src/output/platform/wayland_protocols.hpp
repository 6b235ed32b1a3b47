#pragma once
// Client-side interface tables of the Wayland protocols no Debian package ships
// as XML: the virtual keyboard (zwp_virtual_keyboard_unstable_v1) and the
// standard data control (ext_data_control_v1). Written from the protocols'
// public descriptions; the wire format is all a client needs: names, versions,
// and the argument signature and object types of each message, in opcode order.
//
// The wlroots protocols come from wayland-scanner (see cmake/wayland.cmake).

#include <wayland-client-core.h>

#include <cstdint>

namespace sotto::output::wayland {

extern const wl_interface zwp_virtual_keyboard_manager_v1_interface;
extern const wl_interface zwp_virtual_keyboard_v1_interface;

extern const wl_interface ext_data_control_manager_v1_interface;
extern const wl_interface ext_data_control_device_v1_interface;
extern const wl_interface ext_data_control_source_v1_interface;
extern const wl_interface ext_data_control_offer_v1_interface;

// zwp_virtual_keyboard_manager_v1 requests.
inline constexpr std::uint32_t kVkManagerCreateKeyboard = 0;  // (seat, new keyboard)
// zwp_virtual_keyboard_v1 requests.
inline constexpr std::uint32_t kVkKeymap = 0;     // (format, fd, size)
inline constexpr std::uint32_t kVkKey = 1;        // (time ms, evdev key code, state)
inline constexpr std::uint32_t kVkModifiers = 2;  // (depressed, latched, locked, group)
inline constexpr std::uint32_t kVkDestroy = 3;
inline constexpr std::uint32_t kKeymapFormatXkbV1 = 1;  // wl_keyboard.keymap_format.xkb_v1
inline constexpr std::uint32_t kKeyReleased = 0;
inline constexpr std::uint32_t kKeyPressed = 1;

// Data control: the wlroots protocol (version 2) and its standard successor
// have the same messages in the same order, so one set of opcodes serves both.
// Manager requests:
inline constexpr std::uint32_t kDcManagerCreateSource = 0;  // (new source)
inline constexpr std::uint32_t kDcManagerGetDevice = 1;     // (new device, seat)
inline constexpr std::uint32_t kDcManagerDestroy = 2;
// Device requests:
inline constexpr std::uint32_t kDcDeviceSetSelection = 0;  // (source or null)
inline constexpr std::uint32_t kDcDeviceDestroy = 1;
inline constexpr std::uint32_t kDcDeviceSetPrimary = 2;  // (source or null); wlroots: version 2
// Source requests:
inline constexpr std::uint32_t kDcSourceOffer = 0;  // (mime type)
inline constexpr std::uint32_t kDcSourceDestroy = 1;
// Offer requests:
inline constexpr std::uint32_t kDcOfferReceive = 0;  // (mime type, fd)
inline constexpr std::uint32_t kDcOfferDestroy = 1;

// Events, as listener tables (the same layout for both data-control protocols).
struct DataDeviceListener {
    void (*data_offer)(void* data, wl_proxy* device, wl_proxy* offer);
    void (*selection)(void* data, wl_proxy* device, wl_proxy* offer);
    void (*finished)(void* data, wl_proxy* device);
    void (*primary_selection)(void* data, wl_proxy* device, wl_proxy* offer);
};
struct DataSourceListener {
    void (*send)(void* data, wl_proxy* source, const char* mime_type, std::int32_t fd);
    void (*cancelled)(void* data, wl_proxy* source);
};
struct DataOfferListener {
    void (*offer)(void* data, wl_proxy* offer, const char* mime_type);
};

// The interfaces of one data-control protocol.
struct DataControlInterfaces {
    const char* name;  // the manager's global name
    const wl_interface* manager;
    const wl_interface* device;
    const wl_interface* source;
    const wl_interface* offer;
    std::uint32_t max_version;    // the highest version we speak
    std::uint32_t primary_since;  // the version that brought the primary selection
};
const DataControlInterfaces& wlr_data_control();
const DataControlInterfaces& ext_data_control();

}  // namespace sotto::output::wayland
