/*
 * Logs each request and hands it to the owned SoundPlayer, which queues it without waiting.
 */
#include "sound/system_sounds.hpp"

#include "common/log.hpp"
#include "sound/platform/linux_canberra.hpp"

namespace sotto::sound {

namespace {
LogTarget logt("sotto::sound");
}

SystemSounds::SystemSounds() : player_(std::make_unique<platform::SoundPlayer>()) {}
// Defined here because unique_ptr needs the complete SoundPlayer type to delete it.
SystemSounds::~SystemSounds() = default;

void SystemSounds::play_start_sound() {
    logt->debug("Playing start sound");
    player_->play_start();
}

void SystemSounds::play_stop_sound() {
    logt->debug("Playing stop sound");
    player_->play_stop();
}

std::size_t SystemSounds::pending() const { return player_->pending(); }

}  // namespace sotto::sound
