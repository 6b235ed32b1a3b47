#pragma once
// The start and stop sounds of the real program.

#include <cstddef>
#include <memory>

#include "sound/sound.hpp"

namespace sotto::sound {

namespace platform {
class SoundPlayer;
}

class SystemSounds final : public Sounds {
public:
    SystemSounds();
    ~SystemSounds() override;
    SystemSounds(const SystemSounds&) = delete;
    SystemSounds& operator=(const SystemSounds&) = delete;

    void play_start_sound() override;
    void play_stop_sound() override;

    // Sounds asked for and not yet handed to the sound server.
    std::size_t pending() const;

private:
    std::unique_ptr<platform::SoundPlayer> player_;
};

}  // namespace sotto::sound
