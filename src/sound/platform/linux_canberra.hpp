#pragma once
// Event sounds of the freedesktop sound theme through libcanberra (played by the
// sound server from its sample cache; no child process).
//
// libcanberra blocks while it connects, and a sound server that accepts but never
// answers blocks it for half a minute, so every libcanberra call runs on one
// worker thread owned by the player. The callers only queue a request; when the
// worker is stuck, requests beyond a couple are dropped (a late start or stop
// sound is worse than none).

#include <cstddef>
#include <memory>

namespace sotto::sound::platform {

// Theme sound names (sound-theme-freedesktop).
inline constexpr const char* kStartSound = "device-added";
inline constexpr const char* kStopSound = "device-removed";

class SoundPlayer {
public:
    SoundPlayer();
    ~SoundPlayer();
    SoundPlayer(const SoundPlayer&) = delete;
    SoundPlayer& operator=(const SoundPlayer&) = delete;

    void play_start();
    void play_stop();
    std::size_t pending() const;

private:
    struct Worker;
    void enqueue(const char* name);
    std::shared_ptr<Worker> worker_;
};

}  // namespace sotto::sound::platform
