// A WAV file as sotto-transcribe reads it: parsed, then turned into 16 kHz mono the
// way the tool does before sending it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "audio/pipeline.hpp"
#include "tools/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto wav = sotto::tools::parse_wav(bytes);
    if (!wav) return 0;
    if (wav->channels == 0 || wav->sample_rate == 0) {
        std::fprintf(stderr, "a WAV file without channels or rate was accepted\n");
        std::abort();
    }
    // The samples come from the file's bytes: never more than it holds.
    if (wav->samples.size() > size / 2) std::abort();
    constexpr std::uint32_t rate = 16000;
    (void)sotto::audio::process_samples_i16(wav->samples, wav->channels, wav->sample_rate, rate,
                                            wav->sample_rate != rate, wav->channels > 1);
    return 0;
}
