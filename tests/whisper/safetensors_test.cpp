/*
 * Builds safetensors files byte by byte and checks that the reader accepts the good ones, refuses
 * the malformed ones with a fitting message, and returns the right values. file_of assembles the
 * bytes; they go straight to parse_safetensors, or through write to disk and then
 * SafeTensors::open. The header's data_offsets count from the first byte after the header, so the
 * offsets in each header have to agree with the data placed behind it. Tensor contents are then
 * checked through find, bytes and read_f32.
 */
#include "whisper/safetensors.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace sotto::whisper {
namespace {

// A whole file: the little-endian length of `header`, the header, then `data`.
std::vector<std::byte> file_of(std::string_view header, std::string_view data, std::uint64_t length) {
    std::vector<std::byte> out(8);
    // The lowest byte goes first, whatever the machine's own order: a length of 300 (0x12C) is
    // stored as 2C 01 and six zeros.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>(length >> (8 * i) & 0xFF);
    for (char c : header) out.push_back(static_cast<std::byte>(c));
    for (char c : data) out.push_back(static_cast<std::byte>(c));
    return out;
}
// The honest form, where the stored length is the header's real size.
std::vector<std::byte> file_of(std::string_view header, std::string_view data) {
    return file_of(header, data, header.size());
}

std::filesystem::path write(const test::TempDir& dir, const std::vector<std::byte>& bytes,
                            const std::string& name = "model.safetensors") {
    const auto path = dir.path() / name;
    // Binary mode keeps the bytes as they are, and the stream's destructor closes the file on
    // return, so the caller can open it at once.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(SafeTensorsParse, AcceptsWellFormedHeaders) {
    // The entries are deliberately not in offset order. "a" takes 2 * 3 * 4 = 24 bytes, "b" 2 * 2
    // = 4 and "scalar" 1, which fills the 29 bytes of data. "empty" has a zero dimension, so its
    // range [24,24) is empty and may sit where "b" begins.
    const auto good = file_of(R"({"__metadata__":{"format":"pt"},)"
                              R"("b":{"dtype":"F16","shape":[2],"data_offsets":[24,28]},)"
                              R"("a":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},)"
                              R"("empty":{"dtype":"I64","shape":[0,5],"data_offsets":[24,24]},)"
                              R"("scalar":{"dtype":"U8","shape":[],"data_offsets":[28,29]}})",
                              std::string(29, '\0'));
    auto r = parse_safetensors(good);
    ASSERT_TRUE(r.ok()) << r.error().full();
    // Four and not five: __metadata__ is not a tensor.
    ASSERT_EQ(r->size(), 4u);
    std::map<std::string, TensorInfo> by_name;
    // The map frees the checks below from the order in which the parser returns the tensors. A
    // name it lacks would give a default TensorInfo here, not an error.
    for (const auto& t : *r) by_name[t.name] = t;
    EXPECT_EQ(by_name["a"].dtype, DType::F32);
    EXPECT_EQ(by_name["a"].shape, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(by_name["a"].elements(), 6u);
    EXPECT_EQ(by_name["b"].dtype, DType::F16);
    EXPECT_EQ(by_name["b"].begin, 24u);
    // A dtype can be known to the format without having its own enum value: it is accepted as
    // Other and its name is kept.
    EXPECT_EQ(by_name["empty"].dtype, DType::Other);
    EXPECT_EQ(by_name["empty"].dtype_name, "I64");
    EXPECT_EQ(by_name["empty"].elements(), 0u);
    // An empty shape is a single value, the product of no dimensions, while a zero dimension gives
    // no elements.
    EXPECT_EQ(by_name["scalar"].elements(), 1u);
}

struct HostileCase {
    const char* what;
    std::vector<std::byte> file;
    const char* message;  // part of the error's full text
};

// Malformed files, roughly in the order a parser meets the trouble: length field, header JSON,
// entry fields, then ranges. Apart from the fault under test the entries are mostly well formed,
// so that the expected message is the one reached. SafeTensorsOpen picks a case by its position,
// so a case added near the top shifts that index.
std::vector<HostileCase> hostile_cases() {
    // A valid header for the cases whose fault lies in the length field or in a cut: two F32
    // values in 8 bytes.
    const std::string t = R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
    // The sizes are chosen to sit on an edge. A length of t.size() + 9 is one more than the header
    // and its 8 data bytes. 4294967296 squared is 2^64, which wraps to 0 in 64 bits;
    // 4611686018427387904 is 2^62, whose 4-byte elements also make 2^64. With a zero dimension
    // after the overflow the product would be 0 and match the empty range [0,0), so the overflow
    // has to be noticed along the way.
    return {
        {"shorter than the length field", {std::byte{1}, std::byte{0}, std::byte{0}}, "shorter than the 8-byte"},
        {"header length past the end", file_of(t, std::string(8, '\0'), t.size() + 9), "past the end"},
        {"header length over the cap", file_of(t, std::string(8, '\0'), 100'000'001), "100 MB"},
        {"header length near 2^64", file_of(t, std::string(8, '\0'), ~std::uint64_t{0}), "100 MB"},
        {"header cut short", file_of(t.substr(0, t.size() - 3), ""), "not valid JSON"},
        {"header is an array", file_of(R"([1,2])", ""), "not a JSON object"},
        {"entry is a number", file_of(R"({"w":3})", ""), "'w': entry is not an object"},
        {"metadata value not a string", file_of(R"({"__metadata__":{"format":1}})", ""), "__metadata__"},
        {"metadata not an object", file_of(R"({"__metadata__":"pt"})", ""), "__metadata__"},
        {"unknown dtype", file_of(R"({"w":{"dtype":"F12","shape":[2],"data_offsets":[0,8]}})", std::string(8, '\0')),
         "'w': unknown dtype 'F12'"},
        {"dtype not a string", file_of(R"({"w":{"dtype":4,"shape":[2],"data_offsets":[0,8]}})", std::string(8, '\0')),
         "'w': no dtype"},
        {"no shape", file_of(R"({"w":{"dtype":"F32","data_offsets":[0,8]}})", std::string(8, '\0')), "'w': no shape"},
        {"negative dimension", file_of(R"({"w":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", std::string(8, '\0')),
         "'w': shape holds"},
        {"fractional dimension",
         file_of(R"({"w":{"dtype":"F32","shape":[2.5],"data_offsets":[0,8]}})", std::string(8, '\0')), "'w': shape holds"},
        {"string dimension", file_of(R"({"w":{"dtype":"F32","shape":["2"],"data_offsets":[0,8]}})", std::string(8, '\0')),
         "'w': shape holds"},
        {"element count overflows",
         file_of(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", std::string(8, '\0')),
         "'w': shape overflows"},
        {"byte count overflows",
         file_of(R"({"w":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,8]}})", std::string(8, '\0')),
         "'w': shape overflows"},
        {"overflow hidden by a zero after it",
         file_of(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296,0],"data_offsets":[0,0]}})", ""),
         "'w': shape overflows"},
        {"three offsets", file_of(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,4,8]}})", std::string(8, '\0')),
         "'w': data_offsets is not a pair"},
        {"negative offset", file_of(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[-8,0]}})", std::string(8, '\0')),
         "'w': data_offsets holds"},
        {"end past the data", file_of(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", std::string(7, '\0')),
         "'w': data_offsets [0, 8) outside the 7 bytes"},
        {"begin after end", file_of(R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", std::string(8, '\0')),
         "'w': data_offsets [8, 0)"},
        {"range of the wrong size",
         file_of(R"({"w":{"dtype":"F16","shape":[2],"data_offsets":[0,8]}})", std::string(8, '\0')),
         "'w': 8 bytes for 2 elements of F16"},
        {"overlapping ranges",
         file_of(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                 std::string(8, '\0')),
         "'a' and 'b' overlap"},
        {"the same range twice",
         file_of(R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},"b":{"dtype":"I8","shape":[4],"data_offsets":[0,4]}})",
                 std::string(4, '\0')),
         "overlap"},
    };
}

TEST(SafeTensorsParse, RefusesHostileFilesWithAReason) {
    for (const auto& c : hostile_cases()) {
        auto r = parse_safetensors(c.file);
        // Stops at the first file that is wrongly accepted, because there is no error to read from
        // it.
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_NE(r.error().full().find(c.message), std::string::npos) << c.what << ": " << r.error().full();
    }
}

TEST(SafeTensorsOpen, ErrorsNameTheFile) {
    test::TempDir dir;
    // Index 9 counts from 0 in hostile_cases(). The file is readable and fails in parsing, so the
    // message must hold both the path and the tensor's name.
    const auto path = write(dir, hostile_cases()[9].file);  // unknown dtype
    auto r = SafeTensors::open(path);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full().find(path.string()), std::string::npos) << r.error().full();
    EXPECT_NE(r.error().full().find("'w'"), std::string::npos) << r.error().full();

    // A path that does not exist and a path that is a folder: neither can be read as a file, and
    // both errors must name the path.
    for (const auto& p : {dir.path() / "missing.safetensors", dir.path()}) {
        auto missing = SafeTensors::open(p);
        ASSERT_FALSE(missing.ok()) << p;
        EXPECT_NE(missing.error().full().find(p.string()), std::string::npos) << missing.error().full();
    }
    // Zero bytes cannot hold the 8-byte length field, so opening must fail cleanly.
    const auto empty = write(dir, {}, "empty.safetensors");
    EXPECT_FALSE(SafeTensors::open(empty).ok());
}

// Copies the values in the machine's own byte order, which is the file's order only on a
// little-endian machine.
std::string le16(const std::vector<std::uint16_t>& v) {
    std::string s(v.size() * 2, '\0');
    std::memcpy(s.data(), v.data(), s.size());
    return s;
}

// Compares bits, because == treats 0.0 and -0.0 as equal. Two NaNs match whatever their payloads,
// since a conversion may change those.
bool same_float(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

// Every one of the 65536 half values against the compiler's own conversion (exact:
// each half is a float), which covers subnormals, signed zeros, inf and nan.
TEST(SafeTensorsRead, ConvertsEveryHalfValueExactly) {
    std::vector<std::uint16_t> all(65536);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i);
    // Both tensors hold the same 65536 patterns of 2 bytes, so each takes 131072 bytes and the
    // second starts where the first ends. The half tensor is given as 256 by 256 to cover a shape
    // with two dimensions.
    const std::string header = R"({"h":{"dtype":"F16","shape":[256,256],"data_offsets":[0,131072]},)"
                               R"("b":{"dtype":"BF16","shape":[65536],"data_offsets":[131072,262144]}})";
    test::TempDir dir;
    const auto path = write(dir, file_of(header, le16(all) + le16(all)));
    auto st = SafeTensors::open(path);
    ASSERT_TRUE(st.ok()) << st.error().full();

    const std::int64_t hshape[] = {256, 256};
    auto h = st->read_f32("h", hshape);
    ASSERT_TRUE(h.ok()) << h.error().full();
    const std::int64_t bshape[] = {65536};
    auto b = st->read_f32("b", bshape);
    ASSERT_TRUE(b.ok()) << b.error().full();
    int wrong_half = 0, wrong_bf16 = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const float want_half = static_cast<float>(std::bit_cast<_Float16>(all[i]));
        // A BF16 value is the upper half of a float, so shifting it up by 16 bits gives the float:
        // 0x3F80 becomes 0x3F800000, which is 1.0.
        const float want_bf16 = std::bit_cast<float>(static_cast<std::uint32_t>(all[i]) << 16);
        // The counter moves only on a mismatch, and just the first five are reported, so a broken
        // conversion does not print thousands of lines.
        if (!same_float((*h)[i], want_half) && wrong_half++ < 5) ADD_FAILURE() << "F16 0x" << std::hex << i;
        if (!same_float((*b)[i], want_bf16) && wrong_bf16++ < 5) ADD_FAILURE() << "BF16 0x" << std::hex << i;
    }
    // A few by hand, so that the reference itself is checked.
    EXPECT_EQ((*h)[0x3C00], 1.0f);
    // The smallest subnormal, 2^-24. The next line has all ten fraction bits set, the largest
    // subnormal, and 0x7BFF is the largest finite half.
    EXPECT_EQ((*h)[0x0001], std::ldexp(1.0f, -24));
    EXPECT_EQ((*h)[0x03FF], std::ldexp(1023.0f, -24));
    EXPECT_EQ((*h)[0x7BFF], 65504.0f);
    EXPECT_EQ((*h)[0xFC00], -INFINITY);
    // Negative zero equals 0.0 in a comparison, so its sign bit is tested directly.
    EXPECT_TRUE(std::signbit((*h)[0x8000]));
    EXPECT_TRUE(std::isnan((*h)[0x7E00]));
    EXPECT_EQ((*b)[0x3F80], 1.0f);
}

TEST(SafeTensorsRead, GivesEachTensorItsOwnBytes) {
    const float a[] = {1.5f, -2.0f};
    const float w[] = {3.0f, 4.0f, 5.0f, 6.0f};
    // The ranges of the three tensors in turn: 8 bytes for "a", 16 for "w" and 2 for "i".
    std::string data(8 + 16 + 2, '\0');
    std::memcpy(data.data(), a, 8);
    std::memcpy(data.data() + 8, w, 16);
    // The low byte of the I16 value; the high byte stays 0 from the fill.
    data[24] = 7;
    const std::string header = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                               R"("w":{"dtype":"F32","shape":[2,2],"data_offsets":[8,24]},)"
                               R"("i":{"dtype":"I16","shape":[1],"data_offsets":[24,26]}})";
    test::TempDir dir;
    auto st = SafeTensors::open(write(dir, file_of(header, data)));
    ASSERT_TRUE(st.ok()) << st.error().full();
    ASSERT_NE(st->find("w"), nullptr);
    EXPECT_EQ(st->find("x"), nullptr);
    // bytes() gives the raw range for any dtype, so it works on "i", which read_f32 refuses below.
    EXPECT_EQ(st->bytes(*st->find("i")).size(), 2u);
    EXPECT_EQ(static_cast<int>(st->bytes(*st->find("i"))[0]), 7);

    const std::int64_t shape[] = {2, 2};
    auto got = st->read_f32("w", shape);
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(*got, (std::vector<float>{3, 4, 5, 6}));

    // Wrong shape, missing tensor, a dtype that is not a float: each names the tensor.
    const std::int64_t flat[] = {4};
    const std::int64_t one[] = {1};
    // The spans only point at the arrays above, which therefore have to outlive the table.
    const struct {
        const char* name;
        std::span<const std::int64_t> shape;
        const char* message;
    } refused[] = {
        {"w", flat, "has shape [2, 2], expected [4]"},
        {"x", flat, "no tensor 'x'"},
        {"i", one, "is I16"},
    };
    for (const auto& c : refused) {
        auto r = st->read_f32(c.name, c.shape);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.error().full().find(c.message), std::string::npos) << r.error().full();
    }
}

}  // namespace
}  // namespace sotto::whisper
