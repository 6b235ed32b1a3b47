// A whole safetensors file as parse_safetensors checks it before anything maps a
// tensor. Whatever it accepts must be safe to read: every range inside the data,
// of the size its dtype and shape say, none overlapping another.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "whisper/safetensors.hpp"

namespace {

std::size_t element_size(const sotto::whisper::TensorInfo& t) {
    const auto& n = t.dtype_name;
    if (n == "F64" || n == "I64" || n == "U64") return 8;
    if (n == "F32" || n == "I32" || n == "U32") return 4;
    if (n == "F16" || n == "BF16" || n == "I16" || n == "U16") return 2;
    return 1;
}

[[noreturn]] void fail(const char* what, const sotto::whisper::TensorInfo& t) {
    std::fprintf(stderr, "accepted a tensor that %s: '%s' [%zu, %zu)\n", what, t.name.c_str(), t.begin, t.end);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
    auto tensors = sotto::whisper::parse_safetensors(file);
    if (!tensors) return 0;
    std::uint64_t header = 0;
    for (int i = 7; i >= 0; --i) header = header << 8 | data[i];
    const std::size_t data_size = size - 8 - static_cast<std::size_t>(header);

    std::vector<const sotto::whisper::TensorInfo*> sorted;
    for (const auto& t : *tensors) {
        if (t.begin > t.end || t.end > data_size) fail("lies outside the data", t);
        // elements() must not have wrapped: recompute with a check.
        unsigned __int128 n = 1;
        for (auto d : t.shape) {
            if (d < 0) fail("has a negative dimension", t);
            n *= static_cast<unsigned __int128>(d);
            if (n > static_cast<unsigned __int128>(data_size)) n = static_cast<unsigned __int128>(data_size) + 1;
        }
        if (n * element_size(t) != t.end - t.begin) fail("does not fill its range", t);
        if (t.begin != t.end) sorted.push_back(&t);
    }
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->begin < b->begin; });
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i]->begin < sorted[i - 1]->end) fail("overlaps another", *sorted[i]);
    }
    return 0;
}
