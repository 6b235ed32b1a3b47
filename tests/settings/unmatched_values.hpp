#pragma once
// Values of a configuration that match no item of the settings form exactly (a
// language it does not offer, two modifiers, a key spelled another way), and what
// saving the form writes in their place: the first item, or the matching one.

#include "config/config.hpp"

namespace sotto::settings {

inline Config with_unmatched_values(Config config) {
    config.api.language = "fr-FR";
    config.hotkey.modifiers = {"shift", "ctrl"};
    config.hotkey.key = "LWin";
    return config;
}

inline Config as_saved_from_the_form(Config config) {
    config.api.language = "zh-CN";
    config.hotkey.modifiers = {"Shift"};
    config.hotkey.key = "Left Cmd";
    return config;
}

}  // namespace sotto::settings
