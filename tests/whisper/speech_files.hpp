#pragma once
// The recorded speech of pocketsphinx-testdata as the front end's floats, for the
// front-end tests.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/wav.hpp"
#include "whisper/features.hpp"

namespace sotto::whisper::test {

inline const std::filesystem::path kSpeechData = "/usr/share/pocketsphinx/test/data";

// 16 kHz mono samples of a .raw (16-bit little-endian) or .wav file under
// kSpeechData; empty when it cannot be read.
inline std::vector<float> load_speech(const std::string& name) {
    const auto path = kSpeechData / name;
    std::vector<std::int16_t> pcm;
    if (path.extension() == ".raw") {
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        pcm.resize(bytes.size() / 2);
        std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    } else {
        auto wav = tools::read_wav_file(path);
        if (!wav.ok() || wav->channels != 1 || wav->sample_rate != kSampleRate) return {};
        pcm = std::move(wav->samples);
    }
    std::vector<float> out;
    pcm16_to_float(pcm, out);
    return out;
}

}  // namespace sotto::whisper::test
