#pragma once
// The start and stop sounds of a recording. Neither waits for playback.

namespace sotto {

class Sounds {
public:
    virtual ~Sounds() = default;
    virtual void play_start_sound() = 0;
    virtual void play_stop_sound() = 0;
};

}  // namespace sotto
