#pragma once
// A read-only view of one safetensors file: an 8-byte little-endian header length,
// that many bytes of JSON naming each tensor's dtype, shape and [begin, end) byte
// range in the data that follows, then the data. The file is mapped, never read
// whole; the header is checked against the file before anything is used, so a
// damaged or hostile file gives an error, never a read outside the mapping.
// Thread-safe once opened (read-only).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace sotto::whisper {

enum class DType { F32, F16, BF16, Other };

struct TensorInfo {
    std::string name;
    DType dtype = DType::Other;
    std::string dtype_name;            // as written ("F32", "I64", ...)
    std::vector<std::int64_t> shape;   // row-major
    std::size_t begin = 0;             // byte offset into the data section
    std::size_t end = 0;
    std::size_t elements() const;
};

// Parses and checks the header of a whole file held in memory (exposed for the
// fuzzer): length field, header size cap (100 MB), JSON shape, known dtypes, shape
// times element size equal to the byte range, ranges inside the data and not
// overlapping. Tensors of other dtypes are listed with DType::Other.
Result<std::vector<TensorInfo>> parse_safetensors(std::span<const std::byte> file);

class SafeTensors {
public:
    static Result<SafeTensors> open(const std::filesystem::path& path);

    const std::vector<TensorInfo>& tensors() const;
    const TensorInfo* find(std::string_view name) const;
    // The raw little-endian bytes of one tensor.
    std::span<const std::byte> bytes(const TensorInfo& t) const;
    // The tensor converted to f32 (from F32, F16 or BF16). Fails when the tensor is
    // missing, has another dtype, or its shape differs from `shape`.
    Result<std::vector<float>> read_f32(std::string_view name, std::span<const std::int64_t> shape) const;

private:
    struct Mapping;
    std::shared_ptr<const Mapping> map_;
    std::vector<TensorInfo> tensors_;
    std::filesystem::path path_;
};

}  // namespace sotto::whisper
