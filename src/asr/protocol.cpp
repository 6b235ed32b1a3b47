/*
 * Turns recognition requests and audio into binary frames, and received frames back into text,
 * keeping no state between calls. On the way out the request JSON is built, gzipped and framed,
 * while audio is framed as it is. On the way in, parse_server_response picks the header apart,
 * unpacks the payload where needed and hands the JSON to parse_asr_response. Failures come back as
 * error results, and exceptions from the JSON library's parse and dump calls are turned into them,
 * so a caller tells an error frame from a malformed one by the message text.
 */
#include "asr/protocol.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace sotto::asr {

namespace {

// Shifting gives big-endian order whatever the host's own order is: 0x00000140 goes out as 00 00
// 01 40.
void put_u32_be(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Caller guarantees at + 4 <= data.size().
std::uint32_t get_u32_be(std::span<const std::uint8_t> data, std::size_t at) {
    // Each byte is widened to 32 unsigned bits first; left as uint8_t it would promote to int, and
    // 0x80 or more shifted by 24 would reach the sign bit.
    return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) | (std::uint32_t{data[at + 2]} << 8) |
           std::uint32_t{data[at + 3]};
}

// The size field counts the payload as sent, after any compression, and not the 8 bytes before it:
// three bytes of audio make an 11-byte frame with size 3.
Bytes frame(std::array<std::uint8_t, 4> header, std::span<const std::uint8_t> payload) {
    Bytes out;
    out.reserve(8 + payload.size());
    out.insert(out.end(), header.begin(), header.end());
    put_u32_be(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Prefers the text zlib left in the stream, as it is more specific than the return code. Where a
// stream is open, callers take this copy before ending it.
std::string zlib_message(const z_stream& zs, int rc) {
    if (zs.msg != nullptr) return zs.msg;
    switch (rc) {
        case Z_BUF_ERROR: return "unexpected end of gzip stream";
        case Z_MEM_ERROR: return "out of memory";
        case Z_STREAM_ERROR: return "invalid compression parameters";
        case Z_DATA_ERROR: return "invalid compressed data";
        default: return fmt::format("zlib error {}", rc);
    }
}

constexpr int kGzipWindowBits = 15 + 16;  // zlib window 32K, gzip wrapper

}  // namespace

std::array<std::uint8_t, 4> build_header(std::uint8_t message_type, std::uint8_t flags, std::uint8_t serialization,
                                         std::uint8_t compression) {
    return {
        static_cast<std::uint8_t>((1u << 4) | 1u),
        static_cast<std::uint8_t>(((message_type & 0x0Fu) << 4) | (flags & 0x0Fu)),
        static_cast<std::uint8_t>(((serialization & 0x0Fu) << 4) | (compression & 0x0Fu)),
        0x00,
    };
}

Result<Bytes> gzip_compress(std::span<const std::uint8_t> data) {
    z_stream zs{};
    int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return Error(zlib_message(zs, rc));
    // avail_in is a uInt, so a larger input could not be handed over in one call. From here on the
    // stream is initialised, and each way out must end it.
    if (data.size() > UINT_MAX) {
        deflateEnd(&zs);
        return Error("input too large for gzip");
    }
    // deflateBound gives the worst-case output size, which lets a single Z_FINISH call complete
    // the stream; any result other than Z_STREAM_END is therefore an error. The buffer is cut to
    // the real size afterwards.
    Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())));
    zs.next_in = const_cast<Bytef*>(data.data());  // zlib's API is not const-correct
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    rc = deflate(&zs, Z_FINISH);
    if (rc != Z_STREAM_END) {
        std::string msg = zlib_message(zs, rc);
        deflateEnd(&zs);
        return Error(std::move(msg));
    }
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

Result<Bytes> gzip_decompress(std::span<const std::uint8_t> data, std::size_t limit) {
    z_stream zs{};
    // These window bits make inflate accept the gzip wrapper only, so a zlib or raw deflate stream
    // is refused as invalid data.
    int rc = inflateInit2(&zs, kGzipWindowBits);
    if (rc != Z_OK) return Error(zlib_message(zs, rc));
    Bytes out;
    std::array<std::uint8_t, 16384> buf{};
    std::size_t pos = 0;
    // One member per round.
    for (;;) {
        for (;;) {
            // `pos` counts the input consumed over all members, and each call is pointed at it
            // afresh. inflate can stop inside a chunk, when `buf` is full or a member ends, so
            // `pos` advances by what was taken rather than by `chunk`.
            const std::size_t chunk = std::min<std::size_t>(data.size() - pos, UINT_MAX);
            zs.next_in = const_cast<Bytef*>(data.data() + pos);
            zs.avail_in = static_cast<uInt>(chunk);
            zs.next_out = buf.data();
            zs.avail_out = static_cast<uInt>(buf.size());
            rc = inflate(&zs, Z_NO_FLUSH);
            pos += chunk - zs.avail_in;
            const std::size_t produced = buf.size() - zs.avail_out;
            // Checked before the bytes are appended, so out.size() never passes `limit` and the
            // subtraction cannot wrap. With 100 bytes of room left, 100 more are accepted and 101
            // are an error.
            if (produced > limit - out.size()) {
                inflateEnd(&zs);
                return Error(limit % (1 << 20) == 0 ? fmt::format("decompressed data exceeds {} MiB", limit >> 20)
                                                    : fmt::format("decompressed data exceeds {} bytes", limit));
            }
            out.insert(out.end(), buf.data(), buf.data() + produced);
            if (rc == Z_STREAM_END) break;
            // Z_BUF_ERROR means only that no progress was possible. With room left in `buf` and no
            // input left, the member is cut short; this is also how empty input ends. Input that
            // runs out in mid-member first returns Z_OK, and the next round lands here.
            if (rc == Z_BUF_ERROR && zs.avail_out != 0 && pos == data.size()) {
                // All input consumed before the member ended.
                std::string msg = "unexpected end of gzip stream";
                inflateEnd(&zs);
                return Error(std::move(msg));
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                std::string msg = zlib_message(zs, rc);
                inflateEnd(&zs);
                return Error(std::move(msg));
            }
        }
        // Another member follows only if it starts with the gzip magic; anything
        // else after a complete member is ignored (as gunzip does).
        if (data.size() - pos < 2 || data[pos] != 0x1f || data[pos + 1] != 0x8b) break;
        // Readies the stream for a new gzip header with the same window settings. `out` carries
        // on, so `limit` covers all members together, not each one.
        inflateReset(&zs);
    }
    inflateEnd(&zs);
    return out;
}

// The double braces around `uid` matter: with a single pair nlohmann would read the two strings as
// an array instead of an object with one key.
Result<std::string> build_request_json(std::string_view language) {
    // nlohmann::json keeps object keys sorted, which is the order the service expects.
    nlohmann::json request = {
        {"audio",
         {
             {"bits", 16},
             {"channel", 1},
             {"format", "pcm"},
             {"language", std::string(language)},
             {"rate", 16000},
         }},
        {"request",
         {
             {"enable_ddc", false},
             {"enable_itn", true},
             {"enable_punc", true},
             {"model_name", "bigmodel"},
             {"result_type", "full"},
             {"show_utterances", true},
         }},
        {"user", {{"uid", "sotto_client"}}},
    };
    // dump() throws on a string that is not valid UTF-8, and `language` is the one value here that
    // comes from the caller.
    try {
        return request.dump();
    } catch (const std::exception& e) {
        return Error::with_cause("Failed to serialize full client request", e.what());
    }
}

Result<Bytes> build_full_client_request(std::string_view language) {
    auto json = build_request_json(language);
    if (!json) return json.take_error();
    const auto* p = reinterpret_cast<const std::uint8_t*>(json->data());
    auto gz = gzip_compress({p, json->size()});
    if (!gz) return Error::wrap("Failed to compress full client request", gz.error());
    return frame(build_header(kMsgFullClientRequest, kFlagNone, kSerialJson, kCompressGzip), *gz);
}

// An empty span is valid: with `last_packet` it gives the 8 bytes 11 22 00 00 00 00 00 00, which
// is how stream_audio in session.cpp ends the audio.
Bytes build_audio_message(std::span<const std::uint8_t> audio, bool last_packet) {
    return frame(
        build_header(kMsgAudioOnlyRequest, last_packet ? kFlagLastPacket : kFlagNone, kSerialNone, kCompressNone),
        audio);
}

Result<AsrResponse> parse_asr_response(std::string_view text) {
    // nlohmann keeps the last of duplicate keys silently; track the keys that
    // matter while parsing so a repeated `result` or `text` is an error.
    struct Frame {
        bool is_object = false;
        // Set for the object that is the value of the top level's `result`, the one place where a
        // repeated `text` counts.
        bool is_result_body = false;
        bool seen_result = false;
        bool seen_text = false;
        std::string last_key;
    };
    // One entry per open object or array, outermost first; a key event with a single entry on the
    // stack is a top-level key.
    std::vector<Frame> stack;
    std::string duplicate;
    auto cb = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) -> bool {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
            case E::object_start: {
                Frame f;
                f.is_object = true;
                // Evaluated before the push, so a size of 1 means the parent is the top level. In
                // {"result":[{"text":"a"}]} the array adds an entry of its own, the inner object
                // sees a size of 2, and its `text` is not tracked.
                f.is_result_body = stack.size() == 1 && stack[0].is_object && stack[0].last_key == "result";
                stack.push_back(std::move(f));
                break;
            }
            case E::array_start: stack.push_back(Frame{}); break;
            case E::object_end:
            case E::array_end:
                if (!stack.empty()) stack.pop_back();
                break;
            case E::key: {
                if (stack.empty()) break;
                Frame& top = stack.back();
                top.last_key = parsed.is_string() ? parsed.get<std::string>() : std::string();
                if (stack.size() == 1 && top.last_key == "result") {
                    // Only the first repeat found is kept for the error message; repeats of other
                    // keys pass unnoticed.
                    if (top.seen_result && duplicate.empty()) duplicate = "result";
                    top.seen_result = true;
                } else if (top.is_result_body && top.last_key == "text") {
                    if (top.seen_text && duplicate.empty()) duplicate = "text";
                    top.seen_text = true;
                }
                break;
            }
            case E::value: break;
        }
        // True keeps the parsed item: the callback only watches and filters nothing out of `doc`.
        return true;
    };

    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text.begin(), text.end(), cb);
    } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
    }
    // Looked at once the parse has succeeded, so a syntax error is reported ahead of a repeated
    // key.
    if (!duplicate.empty()) return Error(fmt::format("duplicate field `{}`", duplicate));
    if (!doc.is_object()) return Error(fmt::format("invalid type: {}, expected an object", doc.type_name()));

    AsrResponse out;
    auto it = doc.find("result");
    if (it == doc.end() || it->is_null()) return out;
    if (!it->is_object()) {
        return Error(fmt::format("invalid type: {}, expected an object for `result`", it->type_name()));
    }
    AsrResultBody body;
    auto t = it->find("text");
    if (t != it->end()) {
        // A null `text` is an error too, unlike a null `result`; a missing one just leaves
        // body.text unset.
        if (!t->is_string()) {
            return Error(fmt::format("invalid type: {}, expected a string for `text`", t->type_name()));
        }
        body.text = t->get<std::string>();
    }
    out.result = std::move(body);
    return out;
}

Result<ServerResponse> parse_server_response(std::span<const std::uint8_t> data) {
    const std::size_t len = data.size();
    if (len < 4) return Error(fmt::format("Server message too short: {} bytes", len));

    // The header length is taken from the frame, not assumed: 0x11 gives 1 * 4 = 4, and a longer
    // header is skipped whole. Later offsets build on it, which is why each read below has its own
    // length check.
    const std::size_t h = std::size_t{data[0] & 0x0Fu} * 4;
    const unsigned type = data[1] >> 4;
    const unsigned flags = data[1] & 0x0Fu;
    const unsigned serialization = data[2] >> 4;
    const unsigned compression = data[2] & 0x0Fu;

    if (type == kMsgServerError) {
        if (len < h + 8) return Error(fmt::format("Server error message truncated ({} bytes)", len));
        const std::uint32_t code = get_u32_be(data, h);
        const std::uint32_t size = get_u32_be(data, h + 4);
        const std::size_t start = h + 8;
        // A size larger than what arrived is cut to the bytes present: with size 100 and 20 bytes
        // left, the message is those 20.
        const std::size_t end = start + std::min<std::size_t>(size, len - start);
        std::span<const std::uint8_t> msg = data.subspan(start, end - start);
        Bytes unpacked;
        if (compression == kCompressGzip && !msg.empty()) {
            // A message that fails to unpack is reported as its raw bytes, so the error code still
            // reaches the caller. `unpacked` owns the bytes `msg` then points to and must outlive
            // the formatting below.
            auto gz = gzip_decompress(msg);
            if (gz) {
                unpacked = std::move(*gz);
                msg = unpacked;
            }
        }
        const std::string_view raw(reinterpret_cast<const char*>(msg.data()), msg.size());
        return Error(fmt::format("Server error (code={}): {}", code, to_utf8_lossy(raw)));
    }

    if (type == kMsgFullServerResponse) {
        std::size_t p = h;
        // With a 4-byte header and flags 0x3, the sequence sits at 4, the payload size at 8 and
        // the JSON starts at 12; without the sequence flag, the size is at 4 and the JSON at 8.
        if (flags & kFlagHasSequence) {
            if (len < p + 4) return Error("Message truncated (expected sequence)");
            p += 4;  // the sequence number is not used
        }
        const bool is_final = (flags & kFlagFinalResult) != 0;
        if (len < p + 4) return Error("Message truncated (expected payload size)");
        const std::uint32_t size = get_u32_be(data, p);
        p += 4;
        std::span<const std::uint8_t> payload = data.subspan(p, std::min<std::size_t>(size, len - p));
        Bytes unpacked;
        if (compression == kCompressGzip) {
            // Here a payload that cannot be unpacked fails the whole message, and an empty one
            // marked as gzip does too.
            auto gz = gzip_decompress(payload);
            if (!gz) return gz.take_error();
            unpacked = std::move(*gz);
            payload = unpacked;
        }
        if (serialization != kSerialJson) return Error(fmt::format("Unsupported serialization: {}", serialization));
        const std::string_view json(reinterpret_cast<const char*>(payload.data()), payload.size());
        auto resp = parse_asr_response(json);
        if (!resp) return Error::wrap("Failed to parse ASR response JSON", resp.error());
        ServerResponse out;
        out.is_final = is_final;
        // A response without text is still a success with an empty string, so its `is_final`
        // reaches the caller.
        if (resp->result && resp->result->text) out.text = std::move(*resp->result->text);
        return out;
    }

    return Error(fmt::format("Unexpected message type: 0x{:x}", type));
}

}  // namespace sotto::asr
