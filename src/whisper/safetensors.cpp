/*
 * Maps a safetensors file read-only and hands out its tensors as raw bytes or as converted floats.
 * SafeTensors::open maps the file and passes the bytes to parse_safetensors, which reads the
 * length prefix and the JSON header and has parse_entry check each tensor's dtype, shape and byte
 * range. Later reads index the mapping without checking ranges again, so they depend on those
 * checks. Tensor offsets count from the end of the header, and data_start turns them into file
 * positions. read_f32 looks a tensor up by name, compares its shape and widens half formats to
 * float.
 */
#include "whisper/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace sotto::whisper {

namespace {

using json = nlohmann::json;

// The data is read as little-endian in place.
static_assert(std::endian::native == std::endian::little);

// The reference reader's cap: a header larger than this is not a checkpoint.
constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;

// Ties a dtype's spelling in the header to its element size. DType::Other marks types whose ranges
// can be checked and whose bytes can be viewed, but which read_f32 refuses to convert.
struct DTypeInfo {
    std::string_view name;
    DType dtype;
    std::size_t size;
};

// Every dtype the format defines with a whole number of bytes per element; the
// sub-byte float formats are refused along with unknown names, since their ranges
// cannot be checked against an element count the same way.
constexpr DTypeInfo kDTypes[] = {
    {"F32", DType::F32, 4},      {"F16", DType::F16, 2},      {"BF16", DType::BF16, 2},
    {"F64", DType::Other, 8},    {"I64", DType::Other, 8},    {"U64", DType::Other, 8},
    {"I32", DType::Other, 4},    {"U32", DType::Other, 4},    {"I16", DType::Other, 2},
    {"U16", DType::Other, 2},    {"I8", DType::Other, 1},     {"U8", DType::Other, 1},
    {"BOOL", DType::Other, 1},   {"F8_E4M3", DType::Other, 1}, {"F8_E5M2", DType::Other, 1},
    {"F8_E8M0", DType::Other, 1},
};

// The pointer refers to the static table, so it stays valid for the whole run; null means an
// unknown name.
const DTypeInfo* find_dtype(std::string_view name) {
    for (const auto& d : kDTypes) {
        if (d.name == name) return &d;
    }
    return nullptr;
}

// Refuses negatives and floats, so shapes and offsets can be compared as unsigned values without a
// sign surprise.
std::optional<std::uint64_t> as_unsigned(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// Accepts an entry only if its byte range lies inside the data and is exactly as long as dtype and
// shape demand. That equality is what lets read_f32 copy elements() items without a bounds check
// of its own.
Result<TensorInfo> parse_entry(const std::string& name, const json& entry, std::uint64_t data_size) {
    auto fail = [&](std::string_view why) { return Error(fmt::format("tensor '{}': {}", name, why)); };
    if (!entry.is_object()) return fail("entry is not an object");

    TensorInfo t;
    t.name = name;
    const auto dtype = entry.find("dtype");
    if (dtype == entry.end() || !dtype->is_string()) return fail("no dtype string");
    t.dtype_name = dtype->get<std::string>();
    const DTypeInfo* kind = find_dtype(t.dtype_name);
    if (kind == nullptr) return fail(fmt::format("unknown dtype '{}'", t.dtype_name));
    t.dtype = kind->dtype;

    const auto shape = entry.find("shape");
    if (shape == entry.end() || !shape->is_array()) return fail("no shape array");
    // Starting at 1 gives a scalar, whose shape is the empty array, one element.
    std::uint64_t elements = 1;
    for (const auto& dim : *shape) {
        const auto d = as_unsigned(dim);
        // Dimensions are stored as int64_t, so larger unsigned values are refused before the cast
        // below.
        if (!d || *d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail("shape holds something other than a non-negative integer");
        }
        // Dividing first tests the product without computing it: after a dimension of 2^40,
        // another of 2^40 exceeds (2^64 - 1) / 2^40 and is refused. The zero test avoids dividing
        // by zero, and a zero dimension is legal and makes the tensor empty.
        if (*d != 0 && elements > std::numeric_limits<std::uint64_t>::max() / *d) return fail("shape overflows");
        elements *= *d;
        t.shape.push_back(static_cast<std::int64_t>(*d));
    }
    if (elements > std::numeric_limits<std::uint64_t>::max() / kind->size) return fail("shape overflows");
    const std::uint64_t bytes = elements * kind->size;

    const auto offsets = entry.find("data_offsets");
    if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
        return fail("data_offsets is not a pair");
    }
    const auto begin = as_unsigned((*offsets)[0]);
    const auto end = as_unsigned((*offsets)[1]);
    if (!begin || !end) return fail("data_offsets holds something other than non-negative integers");
    // begin <= end has to hold before the subtraction below, which would otherwise wrap around.
    if (*begin > *end || *end > data_size) {
        return fail(fmt::format("data_offsets [{}, {}) outside the {} bytes of data", *begin, *end, data_size));
    }
    // An F16 tensor of shape [2, 3] has 6 elements and needs a range of exactly 12 bytes; padding
    // inside a range is refused as well.
    if (*end - *begin != bytes) {
        return fail(fmt::format("{} bytes for {} elements of {}", *end - *begin, elements, t.dtype_name));
    }
    t.begin = static_cast<std::size_t>(*begin);
    t.end = static_cast<std::size_t>(*end);
    return t;
}

// F16 to f32 is exact: every half value, subnormals included, is a float.
float half_to_float(std::uint16_t h) {
    // Moves the sign from bit 15 to bit 31; each branch below combines it with its own exponent
    // and mantissa.
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1Fu;
    std::uint32_t mant = h & 0x3FFu;
    std::uint32_t bits;
    if (exp == 0x1F) {
        bits = sign | 0x7F800000u | (mant << 13);  // inf, or nan keeping its payload
    } else if (exp != 0) {
        // Rebiases the exponent from 15 to 127, hence 112, and widens the mantissa from 10 to 23
        // bits. For 0x3C00 the exponent 15 becomes 127 and the mantissa is 0, giving 1.0.
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    } else if (mant == 0) {
        bits = sign;
    } else {
        // Subnormal: shift the mantissa up to an implicit leading one.
        std::uint32_t e = 113;
        // Ends because the mantissa is not zero here. For 0x0001 it shifts ten times, taking e
        // from 113 to 103, and the result is 2^(103 - 127) = 2^-24, the smallest half subnormal.
        while ((mant & 0x400u) == 0) {
            mant <<= 1;
            --e;
        }
        // The leading one is implicit in a float, so it is masked off before the mantissa is
        // placed.
        bits = sign | (e << 23) | ((mant & 0x3FFu) << 13);
    }
    return std::bit_cast<float>(bits);
}

}  // namespace

// For tensors from parse_safetensors the product cannot overflow, as parse_entry has already
// refused shapes for which it would. An empty shape gives 1.
std::size_t TensorInfo::elements() const {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    return n;
}

// Works on any byte span, mapped or not, and the result holds copies of names and shapes rather
// than references into it. Gaps between tensors are allowed, overlaps are not.
Result<std::vector<TensorInfo>> parse_safetensors(std::span<const std::byte> file) {
    if (file.size() < 8) return Error(fmt::format("{} bytes, shorter than the 8-byte header length", file.size()));
    std::uint64_t header_len = 0;
    // Assembles the little-endian length from its last byte down: 10 01 followed by six zero bytes
    // gives 0x0110, or 272.
    for (int i = 7; i >= 0; --i) header_len = header_len << 8 | static_cast<std::uint8_t>(file[i]);
    if (header_len > kMaxHeaderBytes) return Error(fmt::format("header length {} is over the 100 MB cap", header_len));
    // Subtracting from the file size, known to be at least 8, cannot wrap.
    if (header_len > file.size() - 8) {
        return Error(fmt::format("header length {} is past the end of the {}-byte file", header_len, file.size()));
    }
    const std::uint64_t data_size = file.size() - 8 - header_len;

    const std::string_view text(reinterpret_cast<const char*>(file.data() + 8), header_len);
    json header = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (header.is_discarded()) return Error("header is not valid JSON");
    if (!header.is_object()) return Error("header is not a JSON object");

    std::vector<TensorInfo> tensors;
    tensors.reserve(header.size());
    for (const auto& [name, entry] : header.items()) {
        // This reserved key holds free-form string pairs, not a tensor; it is checked for form and
        // then dropped.
        if (name == "__metadata__") {
            if (!entry.is_object()) return Error("__metadata__ is not an object");
            for (const auto& [key, value] : entry.items()) {
                if (!value.is_string()) return Error(fmt::format("__metadata__ '{}' is not a string", key));
            }
            continue;
        }
        auto t = parse_entry(name, entry, data_size);
        if (!t) return t.take_error();
        tensors.push_back(std::move(*t));
    }

    // Overlapping tensors would let a write through one be seen through another and
    // mean the header was not written by a safetensors writer.
    std::vector<const TensorInfo*> by_begin;
    by_begin.reserve(tensors.size());
    // The pointers refer to elements of `tensors`, which must not grow while they are in use.
    // Sorting pointers also leaves the returned order alone.
    for (const auto& t : tensors) by_begin.push_back(&t);
    std::sort(by_begin.begin(), by_begin.end(), [](const TensorInfo* a, const TensorInfo* b) {
        // The tie on `end` puts an empty tensor before a non-empty one at the same offset, so [8,
        // 8) and [8, 16) do not count as overlapping.
        return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
    });
    for (std::size_t i = 1; i < by_begin.size(); ++i) {
        const auto* prev = by_begin[i - 1];
        const auto* cur = by_begin[i];
        // Comparing neighbours is enough: as long as each begin is at or past the previous end,
        // the ends never decrease, so no earlier tensor can reach further.
        if (cur->begin < prev->end) {
            return Error(fmt::format("tensors '{}' and '{}' overlap", prev->name, cur->name));
        }
    }
    return tensors;
}

// Owns the mapped region and unmaps it once. Copying is deleted because two owners would unmap the
// same address twice. `data` stays null until mmap succeeds, which makes destruction harmless on
// the earlier error paths.
struct SafeTensors::Mapping {
    const std::byte* data = nullptr;
    std::size_t size = 0;
    std::size_t data_start = 0;  // 8 + header length
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (data != nullptr) munmap(const_cast<std::byte*>(data), size);
    }
};

// Does everything that can fail before building the object, so a SafeTensors returned from here
// has a live mapping and checked offsets. On an error after mapping, the local shared pointer
// releases the region.
Result<SafeTensors> SafeTensors::open(const std::filesystem::path& path) {
    const std::string where = path.string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(fmt::format("cannot open {}", where), errno);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        // close() may overwrite errno, so it is saved first.
        const int err = errno;
        ::close(fd);
        return Error::from_errno(fmt::format("cannot stat {}", where), err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error(fmt::format("{} is not a regular file", where));
    }
    auto map = std::make_shared<Mapping>();
    map->size = static_cast<std::size_t>(st.st_size);
    // Also keeps an empty file away from mmap, which rejects a length of zero.
    if (map->size < 8) {
        ::close(fd);
        return Error::with_cause(fmt::format("{} is not a safetensors file", where),
                                 fmt::format("{} bytes, shorter than the 8-byte header length", map->size));
    }
    void* p = mmap(nullptr, map->size, PROT_READ, MAP_PRIVATE, fd, 0);
    const int err = errno;
    ::close(fd);  // the mapping keeps the file
    if (p == MAP_FAILED) return Error::from_errno(fmt::format("cannot map {}", where), err);
    map->data = static_cast<const std::byte*>(p);

    auto tensors = parse_safetensors({map->data, map->size});
    if (!tensors) return tensors.error().context(fmt::format("{} is not a usable safetensors file", where));

    std::uint64_t header_len = 0;
    // parse_safetensors returns only the tensors, so the length is decoded again here; its success
    // guarantees that the header fits in the file.
    for (int i = 7; i >= 0; --i) header_len = header_len << 8 | static_cast<std::uint8_t>(map->data[i]);
    map->data_start = 8 + static_cast<std::size_t>(header_len);

    SafeTensors st_file;
    st_file.map_ = std::move(map);
    st_file.tensors_ = std::move(*tensors);
    st_file.path_ = path;
    return st_file;
}

const std::vector<TensorInfo>& SafeTensors::tensors() const { return tensors_; }

// A linear search; null means there is no tensor of that name. The pointer refers into tensors_
// and lives no longer than that vector's elements.
const TensorInfo* SafeTensors::find(std::string_view name) const {
    for (const auto& t : tensors_) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

// Copies nothing: the span points into the mapping and is valid only while that exists. `t` must
// come from this same file, since its offsets are applied without a check.
std::span<const std::byte> SafeTensors::bytes(const TensorInfo& t) const {
    return {map_->data + map_->data_start + t.begin, t.end - t.begin};
}

// Returns a fresh vector in the file's element order. The shape must match exactly, in rank as
// well as in size, so [384, 80] is not accepted where [80, 384] is expected, although both hold
// 30720 elements.
Result<std::vector<float>> SafeTensors::read_f32(std::string_view name, std::span<const std::int64_t> shape) const {
    const TensorInfo* t = find(name);
    if (t == nullptr) return Error(fmt::format("{}: no tensor '{}'", path_.string(), name));
    if (!std::equal(t->shape.begin(), t->shape.end(), shape.begin(), shape.end())) {
        return Error(fmt::format("{}: tensor '{}' has shape [{}], expected [{}]", path_.string(), name,
                                 fmt::join(t->shape, ", "), fmt::join(shape, ", ")));
    }
    const auto raw = bytes(*t);
    const std::size_t n = t->elements();
    std::vector<float> out(n);
    switch (t->dtype) {
        case DType::F32:
            std::memcpy(out.data(), raw.data(), n * sizeof(float));
            break;
        case DType::F16:
            for (std::size_t i = 0; i < n; ++i) {
                std::uint16_t h;
                // The header's length need not leave the data aligned for 16-bit loads, so each
                // value is copied out instead of read through a cast pointer.
                std::memcpy(&h, raw.data() + 2 * i, 2);
                out[i] = half_to_float(h);
            }
            break;
        case DType::BF16:
            for (std::size_t i = 0; i < n; ++i) {
                std::uint16_t h;
                std::memcpy(&h, raw.data() + 2 * i, 2);
                // BF16 is the upper half of a float, so shifting it up with zeros below is exact:
                // 0x3F80 becomes 0x3F800000, which is 1.0.
                out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16);
            }
            break;
        case DType::Other:
            return Error(fmt::format("{}: tensor '{}' is {}, not a float type this reader converts", path_.string(), name,
                                     t->dtype_name));
    }
    return out;
}

}  // namespace sotto::whisper
