// Frame building and decoding for the Volcano service.

#include "asr/protocol.hpp"

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace sotto::asr;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Big-endian, like the frame's size, code and sequence words: 70000 is 0x00011170 and gives 00 01
// 11 70.
Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// Packs with the project's own encoder; kPythonGzipResponse and the direct zlib calls supply the
// independent view. A failure is recorded with EXPECT because ASSERT cannot be used in a function
// that returns a value.
Bytes gz(std::string_view s) {
    auto r = gzip_compress(bytes_of(s));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Bytes{};
}

// An unexpected success yields "<ok>", so the caller's comparison fails with readable output and
// error() is not called on a good result.
std::string err_of(const sotto::Result<ServerResponse>& r) {
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::string("<ok>") : r.error().full();
}

// A full server response frame: header, optional sequence, size, payload.
Bytes response_frame(std::uint8_t byte1, std::uint8_t byte2, const Bytes& payload, bool with_seq_word = false) {
    // byte1 holds the message type in its high nibble and the flags in its low one: 0x93 is type 9
    // with bit 0 (a sequence word follows) and bit 1 (final). byte2 holds serialization and
    // compression the same way. with_seq_word must agree with bit 0, or the parser would read the
    // size from the wrong word.
    Bytes head{0x11, byte1, byte2, 0x00};
    return cat({head, with_seq_word ? be32(7) : Bytes{}, be32(static_cast<std::uint32_t>(payload.size())), payload});
}

// Written by Python's gzip module (an independent encoder):
// {"result":{"text":"你好","utterances":[]},"audio_info":{"duration":1200}}
const Bytes kPythonGzipResponse = {
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xab, 0x56, 0x2a, 0x4a, 0x2d, 0x2e, 0xcd, 0x29, 0x51,
    0xb2, 0xaa, 0x56, 0x2a, 0x49, 0xad, 0x00, 0xd2, 0x4a, 0x4f, 0xf6, 0x2e, 0x78, 0xba, 0x74, 0xaf, 0x92, 0x8e, 0x52,
    0x69, 0x49, 0x49, 0x6a, 0x51, 0x62, 0x5e, 0x72, 0x6a, 0xb1, 0x92, 0x55, 0x74, 0x6c, 0xad, 0x8e, 0x52, 0x62, 0x69,
    0x4a, 0x66, 0x7e, 0x7c, 0x66, 0x5e, 0x5a, 0x3e, 0x48, 0x79, 0x4a, 0x69, 0x51, 0x62, 0x49, 0x66, 0x7e, 0x9e, 0x92,
    0x95, 0xa1, 0x91, 0x81, 0x41, 0x6d, 0x2d, 0x00, 0x16, 0xdb, 0x55, 0x37, 0x4b, 0x00, 0x00, 0x00};

// Compared byte for byte and also fed to zlib as the reference input, so the key order
// (alphabetical at each level) and the absence of spaces are part of what is tested.
const std::string kRequestZhCn =
    R"({"audio":{"bits":16,"channel":1,"format":"pcm","language":"zh-CN","rate":16000},)"
    R"("request":{"enable_ddc":false,"enable_itn":true,"enable_punc":true,"model_name":"bigmodel",)"
    R"("result_type":"full","show_utterances":true},"user":{"uid":"sotto_client"}})";

}  // namespace

// Each pair of arguments shares one byte, the first in the high nibble: (2, 2, 0, 0) gives 0x22
// and 0x00. The first and last bytes do not depend on the arguments, and 15 is the largest value a
// nibble holds.
TEST(AsrProtocolBuild, HeaderPacksNibbles) {
    EXPECT_EQ(build_header(1, 0, 1, 1), (std::array<std::uint8_t, 4>{0x11, 0x10, 0x11, 0x00}));
    EXPECT_EQ(build_header(2, 2, 0, 0), (std::array<std::uint8_t, 4>{0x11, 0x22, 0x00, 0x00}));
    EXPECT_EQ(build_header(15, 15, 15, 15), (std::array<std::uint8_t, 4>{0x11, 0xFF, 0xFF, 0x00}));
}

TEST(AsrProtocolBuild, FullClientRequestIsOneDefaultLevelGzipMemberOfTheExactJson) {
    // Guards the expected text itself, before anything is compared with it.
    ASSERT_EQ(kRequestZhCn.size(), 246u);
    auto json = build_request_json("zh-CN");
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json, kRequestZhCn);

    auto frame = build_full_client_request("zh-CN");
    ASSERT_TRUE(frame.ok()) << frame.error().full();
    const Bytes& f = *frame;
    // Eight bytes of header and size, then at least the 18 bytes that gzip needs for its own
    // header and trailer. It must be an ASSERT, since the lines below index into the frame.
    ASSERT_GE(f.size(), 8u + 18u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0x11, 0x10, 0x11, 0x00}));
    // The top byte is widened first because shifting it by 24 as a plain int could reach the sign
    // bit. The size counts the compressed bytes, which is the frame without its first 8.
    const std::uint32_t size = (std::uint32_t{f[4]} << 24) | (f[5] << 16) | (f[6] << 8) | f[7];
    EXPECT_EQ(size, f.size() - 8);

    const std::uint8_t* gzp = f.data() + 8;
    // gzip magic, deflate, and XFL 0: neither the fastest (4) nor the best (2) level.
    EXPECT_EQ(gzp[0], 0x1f);
    EXPECT_EQ(gzp[1], 0x8b);
    EXPECT_EQ(gzp[2], 0x08);
    EXPECT_EQ(gzp[8], 0x00);

    // Inflate exactly one member and check that it consumes every payload byte.
    z_stream zs{};
    // 15 asks for the full 32 KiB window and the added 16 for a gzip wrapper instead of a zlib
    // one.
    ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    std::vector<unsigned char> out(4096);
    zs.next_in = const_cast<unsigned char*>(gzp);
    zs.avail_in = size;
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    // One call is enough because 4096 bytes of output hold the 246 of the text. Z_STREAM_END also
    // means that the checksum and length in the trailer matched; avail_in 0 then rules out a
    // second member or padding.
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(zs.avail_in, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), zs.total_out), kRequestZhCn);
    inflateEnd(&zs);

    // Same bytes as zlib's default level produces for that text.
    Bytes ref(512);
    z_stream ds{};
    // Level 6 is what zlib's default level stands for, and 8 is its default memory level. Changing
    // the level, window, memory level or strategy on either side can change the bytes, even though
    // both would still decompress to the same text.
    ASSERT_EQ(deflateInit2(&ds, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    ds.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(kRequestZhCn.data()));
    ds.avail_in = static_cast<uInt>(kRequestZhCn.size());
    ds.next_out = ref.data();
    ds.avail_out = static_cast<uInt>(ref.size());
    ASSERT_EQ(deflate(&ds, Z_FINISH), Z_STREAM_END);
    ref.resize(ds.total_out);
    deflateEnd(&ds);
    EXPECT_EQ(Bytes(f.begin() + 8, f.end()), ref);
}

TEST(AsrProtocolBuild, LanguagePassesThroughUnchanged) {
    for (std::string lang : {"", "en-US", "yue", "x\"y\\z"}) {
        auto json = build_request_json(lang);
        ASSERT_TRUE(json.ok());
        std::string esc;
        for (char c : lang) {
            // Only quotes and backslashes need escaping in these inputs: x"y\z becomes x\"y\\z.
            if (c == '"' || c == '\\') esc += '\\';
            esc += c;
        }
        // The following rate key is part of the match, so extra characters after the language
        // would be noticed too.
        EXPECT_THAT(*json, HasSubstr("\"language\":\"" + esc + "\",\"rate\":16000")) << lang;
        auto frame = build_full_client_request(lang);
        ASSERT_TRUE(frame.ok());
        auto back = gzip_decompress(std::span<const std::uint8_t>(*frame).subspan(8));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(std::string(back->begin(), back->end()), *json);
    }
    // Text that cannot be serialized fails the build instead of crashing.
    auto bad = build_full_client_request("\xff\xfe");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Failed to serialize full client request");
}

TEST(AsrProtocolBuild, AudioFramesCarryAudioUnchanged) {
    // The third byte of an audio frame is 0, so the audio goes out without serialization or
    // compression. In the second byte 0x20 marks a chunk and 0x22 the last packet, which may be
    // empty but still carries a size of 0.
    const Bytes audio{0x01, 0x00, 0xff, 0x7f, 0x00, 0x80};
    EXPECT_EQ(build_audio_message(audio, false), cat({{0x11, 0x20, 0x00, 0x00}, be32(6), audio}));
    EXPECT_EQ(build_audio_message({}, true), (Bytes{0x11, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(build_audio_message({}, false), (Bytes{0x11, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // More than 65535, so the size needs a third byte: 70000 is 00 01 11 70, and the frame has 4 +
    // 4 + 70000 bytes.
    Bytes big(70000, 0x5a);
    auto f = build_audio_message(big, false);
    ASSERT_EQ(f.size(), 70008u);
    EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 8), be32(70000));
}

TEST(AsrProtocolParse, ShortAndTruncatedFrames) {
    struct Case {
        const char* name;
        Bytes data;
        std::string error;
    };
    // An error frame needs 12 bytes (header, code, size), so 7 and 10 are both too few. A
    // header-size nibble of 0xF means 15 words, or 60 bytes, which is why even the 12-byte error
    // frame is refused. The four-byte frame of type 0xb shows that the type is judged before a
    // missing size.
    const std::vector<Case> cases = {
        {"empty", {}, "Server message too short: 0 bytes"},
        {"three bytes", {0x11, 0x90, 0x10}, "Server message too short: 3 bytes"},
        {"error frame of 7 bytes",
         {0x11, 0xF0, 0x10, 0x00, 0x00, 0x00, 0x2A},
         "Server error message truncated (7 bytes)"},
        {"error frame without size",
         {0x11, 0xF0, 0x10, 0x00, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00},
         "Server error message truncated (10 bytes)"},
        {"sequence flag, 2 bytes", {0x11, 0x91, 0x10, 0x00, 0x00, 0x01}, "Message truncated (expected sequence)"},
        {"no payload size", {0x11, 0x90, 0x10, 0x00, 0x00, 0x00}, "Message truncated (expected payload size)"},
        {"sequence but no size",
         {0x11, 0x93, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},
         "Message truncated (expected payload size)"},
        // The header-size nibble points past the end: still a length error, no read beyond.
        {"huge header size",
         {0x1F, 0x90, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00},
         "Message truncated (expected payload size)"},
        {"huge header size, error",
         {0x1F, 0xF0, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         "Server error message truncated (12 bytes)"},
        {"type 0xb", {0x11, 0xB0, 0x10, 0x00}, "Unexpected message type: 0xb"},
        {"type 1", {0x11, 0x10, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00}, "Unexpected message type: 0x1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(err_of(parse_server_response(c.data)), c.error) << c.name;
    }
}

TEST(AsrProtocolParse, ServerErrorFrames) {
    const Bytes head{0x11, 0xF0, 0x10, 0x00};
    // Code 42, "hello".
    EXPECT_EQ(err_of(parse_server_response(cat({head, be32(42), be32(5), bytes_of("hello")}))),
              "Server error (code=42): hello");
    // Declared size larger than what is there: the bytes present.
    auto shortened = err_of(parse_server_response(cat({head, be32(45000000), be32(100), bytes_of("hel")})));
    EXPECT_EQ(shortened, "Server error (code=45000000): hel");
    // Declared size smaller: only that many bytes.
    EXPECT_EQ(err_of(parse_server_response(cat({head, be32(1), be32(2), bytes_of("hello")}))),
              "Server error (code=1): he");
    // gzip-flagged and gzip: unpacked.
    const Bytes gzhead{0x11, 0xF0, 0x11, 0x00};
    // The size word of a packed message counts the compressed bytes, not the text.
    const Bytes packed = gz("quota exceeded");
    EXPECT_EQ(
        err_of(parse_server_response(cat({gzhead, be32(3), be32(static_cast<std::uint32_t>(packed.size())), packed}))),
        "Server error (code=3): quota exceeded");
    // gzip-flagged but not gzip: shown raw.
    EXPECT_EQ(err_of(parse_server_response(cat({gzhead, be32(3), be32(9), bytes_of("not gzip!")}))),
              "Server error (code=3): not gzip!");
    // gzip-flagged and empty.
    EXPECT_EQ(err_of(parse_server_response(cat({gzhead, be32(0), be32(0)}))), "Server error (code=0): ");
    // Invalid UTF-8 is replaced, not rejected.
    EXPECT_EQ(err_of(parse_server_response(cat({head, be32(9), be32(3), Bytes{'a', 0xff, 'b'}}))),
              "Server error (code=9): a\xEF\xBF\xBD"
              "b");
    // Every variant starts with the marker the session looks for.
    EXPECT_THAT(err_of(parse_server_response(Bytes{0x11, 0xF0, 0x10, 0x00, 0, 0, 0})), StartsWith("Server error"));
    // A header-size nibble of 2 skips the extra header word.
    EXPECT_EQ(err_of(parse_server_response(
                  cat({{0x12, 0xF0, 0x10, 0x00, 0xAA, 0xBB, 0xCC, 0xDD}, be32(42), be32(5), bytes_of("hello")}))),
              "Server error (code=42): hello");
}

TEST(AsrProtocolParse, FullResponses) {
    const std::string zh = "你好";
    const std::string body = R"({"result":{"text":")" + zh + R"("}})";
    // Final and non-final, with and without sequence, gzip and plain.
    struct Case {
        const char* name;
        Bytes frame;
        ServerResponse expect;
    };
    // Flag bit 1 decides final and bit 0 the sequence word, independently of each other. A missing
    // or null result, or a missing text, reads as empty text. Wrong types and repeated keys matter
    // only for result and its text, so those under "x" or at the top level pass. Of the
    // compression values shown only 1 is unpacked; 2 leaves the payload as it came.
    const std::vector<Case> cases = {
        {"final, plain", response_frame(0x92, 0x10, bytes_of(body)), {zh, true}},
        {"partial, plain", response_frame(0x90, 0x10, bytes_of(body)), {zh, false}},
        {"final with sequence, gzip", response_frame(0x93, 0x11, gz(body), true), {zh, true}},
        {"partial with sequence, gzip", response_frame(0x91, 0x11, gz(body), true), {zh, false}},
        {"python gzip, extra keys ignored", response_frame(0x91, 0x11, kPythonGzipResponse, true), {zh, false}},
        {"no result", response_frame(0x92, 0x10, bytes_of(R"({"audio_info":{"duration":10}})")), {"", true}},
        {"null result", response_frame(0x90, 0x10, bytes_of(R"({"result":null})")), {"", false}},
        {"no text", response_frame(0x90, 0x10, bytes_of(R"({"result":{"utterances":[]}})")), {"", false}},
        {"unknown type elsewhere",
         response_frame(0x90, 0x10, bytes_of(R"({"text":5,"x":{"text":1,"text":2},"result":{"text":"a"}})")),
         {"a", false}},
        {"compression 2 used as is", response_frame(0x90, 0x12, bytes_of(body)), {zh, false}},
        {"header size 2",
         cat({{0x12, 0x92, 0x10, 0x00, 0xAA, 0xBB, 0xCC, 0xDD},
              be32(static_cast<std::uint32_t>(body.size())),
              bytes_of(body)}),
         {zh, true}},
        {"trailing bytes beyond size ignored",
         cat({response_frame(0x90, 0x10, bytes_of(body)), bytes_of("junk")}),
         {zh, false}},
    };
    for (const auto& c : cases) {
        auto r = parse_server_response(c.frame);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full();
        EXPECT_EQ(*r, c.expect) << c.name;
    }
}

TEST(AsrProtocolParse, BadResponses) {
    // Serialization 0.
    EXPECT_EQ(err_of(parse_server_response(response_frame(0x90, 0x00, bytes_of("{}")))),
              "Unsupported serialization: 0");
    // Serialization is the high nibble of the third byte: 0x20 gives 2, and only 1 is accepted in
    // these tests.
    EXPECT_EQ(err_of(parse_server_response(response_frame(0x90, 0x20, bytes_of("{}")))),
              "Unsupported serialization: 2");

    // JSON problems carry the parser's message as cause.
    struct Case {
        const char* name;
        std::string json;
        std::string cause;
    };
    // A null result is accepted on its own, so the "duplicate result" case fails because of the
    // repeat alone. A text that is null is an error, unlike one that is missing.
    const std::vector<Case> cases = {
        {"duplicate text", R"({"result":{"text":"a","text":"b"}})", "duplicate field `text`"},
        {"duplicate result", R"({"result":{"text":"a"},"result":null})", "duplicate field `result`"},
        {"text not a string", R"({"result":{"text":12}})", "expected a string for `text`"},
        {"text null", R"({"result":{"text":null}})", "expected a string for `text`"},
        {"result not an object", R"({"result":"x"})", "expected an object for `result`"},
        {"top level array", R"([{"result":{"text":"a"}}])", "expected an object"},
        {"not json", "hello", "parse error"},
        {"empty", "", "parse error"},
        {"invalid utf-8", "{\"result\":{\"text\":\"\xff\"}}", "parse error"},
    };
    for (const auto& c : cases) {
        auto r = parse_server_response(response_frame(0x90, 0x10, bytes_of(c.json)));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), "Failed to parse ASR response JSON") << c.name;
        // The chain must be known to have a second entry before the next line indexes it.
        ASSERT_GE(r.error().chain().size(), 2u) << c.name;
        EXPECT_THAT(r.error().chain()[1], HasSubstr(c.cause)) << c.name;
    }

    // A truncated payload (declared size larger than present) is parsed as it is.
    const std::string body = R"({"result":{"text":"a"}})";
    auto trunc = response_frame(0x90, 0x10, bytes_of(body));
    // Drops the closing quote and both braces, so the JSON ends inside the string "a while the
    // size word still declares all 23 bytes.
    trunc.resize(trunc.size() - 3);
    EXPECT_EQ(parse_server_response(trunc).error().message(), "Failed to parse ASR response JSON");

    // Broken gzip in a response: the decompressor's own message, no wrapper.
    auto bad_gzip = parse_server_response(response_frame(0x90, 0x11, bytes_of(body)));
    ASSERT_FALSE(bad_gzip.ok());
    EXPECT_EQ(bad_gzip.error().full(), "incorrect header check");
    Bytes cut = gz(body);
    // Half of a member keeps its valid header, so the error is the missing end and not the header
    // check.
    cut.resize(cut.size() / 2);
    auto cut_gzip = parse_server_response(response_frame(0x90, 0x11, cut));
    ASSERT_FALSE(cut_gzip.ok());
    EXPECT_EQ(cut_gzip.error().full(), "unexpected end of gzip stream");
    // An empty packed response is an error, whereas an empty packed error message is accepted in
    // ServerErrorFrames.
    auto empty_gzip = parse_server_response(response_frame(0x90, 0x11, {}));
    ASSERT_FALSE(empty_gzip.ok());
    EXPECT_EQ(empty_gzip.error().full(), "unexpected end of gzip stream");
}

// A few kilobytes of gzip can expand to gigabytes: the output is capped, also
// across concatenated members, and the cap holds for a received response.
TEST(AsrProtocolGzip, OutputIsCappedAtSixteenMebibytes) {
    EXPECT_EQ(sotto::asr::kGunzipLimit, std::size_t{16} << 20);
    // Equal bytes compress by a factor of about a thousand, so 16 MiB plus one byte still fits in
    // the 64 KiB checked below.
    const std::string at_limit(sotto::asr::kGunzipLimit, '\0');
    const Bytes bomb = gz(at_limit + '\0');
    EXPECT_LT(bomb.size(), 64u * 1024);
    struct Case {
        const char* name;
        Bytes input;
        std::size_t limit;
        std::string error;  // empty: decompresses
    };
    // The limit is inclusive: exactly 16 MiB passes and one byte more fails. Two members of 9 MiB
    // are each under it but make 18 MiB, so the count must not restart with a member. With a limit
    // of 5, the six bytes of "abcdef" fail and the message names bytes instead of MiB.
    const Case cases[] = {
        {"exactly the limit", gz(at_limit), sotto::asr::kGunzipLimit, ""},
        {"one byte over", bomb, sotto::asr::kGunzipLimit, "decompressed data exceeds 16 MiB"},
        {"over across two members", cat({gz(std::string(9 << 20, 'a')), gz(std::string(9 << 20, 'b'))}),
         sotto::asr::kGunzipLimit, "decompressed data exceeds 16 MiB"},
        {"small limit", gz("abcdef"), 5, "decompressed data exceeds 5 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = gzip_decompress(c.input, c.limit);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().full();
            EXPECT_EQ(r->size(), c.limit);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().full(), c.error);
        }
    }
    EXPECT_EQ(err_of(parse_server_response(response_frame(0x90, 0x11, bomb))), "decompressed data exceeds 16 MiB");
}

TEST(AsrProtocolGzip, ConcatenatedMembersAndTrailingBytes) {
    auto two = cat({gz("ab"), gz("cd")});
    auto r = gzip_decompress(two);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(r->begin(), r->end()), "abcd");
    // Zero bytes do not start another gzip member, so they are dropped without an error.
    auto trailing = cat({gz("ab"), Bytes{0, 0, 0}});
    r = gzip_decompress(trailing);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(r->begin(), r->end()), "ab");
    // Large output spans many internal buffers.
    std::string large(200000, 'x');
    // Overwrites every seventh byte with a varying letter, so the text is not one uniform run.
    for (std::size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>('a' + i % 26);
    r = gzip_decompress(gz(large));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(r->begin(), r->end()), large);
}
