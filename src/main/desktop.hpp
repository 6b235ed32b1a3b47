#pragma once
// The desktop services one dictation uses, one interface each. The real program
// passes the platform modules; tests pass recording fakes. Neither the controller
// nor run() knows which. Every call is made on the main thread.

#include "mute/mute.hpp"
#include "notification/notification.hpp"
#include "output/output.hpp"
#include "overlay/overlay.hpp"
#include "platform/dialogs.hpp"
#include "sound/sound.hpp"

namespace sotto {

struct Desktop {
    Dialogs& dialogs;
    Overlay& overlay;
    TextOutput& output;
    Mute& mute;
    Sounds& sounds;
    Notifier& notifier;
};

}  // namespace sotto
