#pragma once
// Binary framing of the Volcano streaming recognition service. Pure byte and JSON
// work, no I/O.
//
// Every frame starts with a 4-byte header:
//   byte 0: protocol version (high nibble, 1) | header size in 4-byte words (low nibble)
//   byte 1: message type | message-type-specific flags
//   byte 2: serialization | compression
//   byte 3: reserved (0)
// All multi-byte integers are big-endian. Frames this client sends carry no
// sequence number.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace sotto::asr {

using Bytes = std::vector<std::uint8_t>;

// Message types.
inline constexpr std::uint8_t kMsgFullClientRequest = 0x1;
inline constexpr std::uint8_t kMsgAudioOnlyRequest = 0x2;
inline constexpr std::uint8_t kMsgFullServerResponse = 0x9;
inline constexpr std::uint8_t kMsgServerError = 0xF;
// Flags.
inline constexpr std::uint8_t kFlagNone = 0x0;
inline constexpr std::uint8_t kFlagLastPacket = 0x2;   // audio-only request: end of audio
inline constexpr std::uint8_t kFlagHasSequence = 0x1;  // server response: 4-byte sequence follows
inline constexpr std::uint8_t kFlagFinalResult = 0x2;  // server response: final result
// Serialization.
inline constexpr std::uint8_t kSerialNone = 0x0;
inline constexpr std::uint8_t kSerialJson = 0x1;
// Compression.
inline constexpr std::uint8_t kCompressNone = 0x0;
inline constexpr std::uint8_t kCompressGzip = 0x1;

// The 4 header bytes for a sent frame (version 1, header size 1). Each argument is
// a 4-bit value; higher bits are dropped.
std::array<std::uint8_t, 4> build_header(std::uint8_t message_type, std::uint8_t flags, std::uint8_t serialization,
                                         std::uint8_t compression);

// The compact request JSON that opens a recognition (keys in ascending order).
// Fails only when `language` is not valid UTF-8.
Result<std::string> build_request_json(std::string_view language);

// The full client request frame: header 11 10 11 00, payload size, gzip of the
// request JSON.
Result<Bytes> build_full_client_request(std::string_view language);

// An audio-only frame: header 11 20 00 00 (or 11 22 00 00 with `last_packet`), the
// audio byte count, the audio bytes unchanged.
Bytes build_audio_message(std::span<const std::uint8_t> audio, bool last_packet);

// The server's response JSON. Unknown keys are ignored at every level.
struct AsrResultBody {
    std::optional<std::string> text;
};
struct AsrResponse {
    std::optional<AsrResultBody> result;  // missing or null: no text
};

// Parses the response JSON. Errors: invalid JSON, a top level that is not an
// object, a `result` that is neither an object nor null, a `text` that is not a
// string, and a `result` or `text` key given twice in its object.
Result<AsrResponse> parse_asr_response(std::string_view json);

// One decoded server response.
struct ServerResponse {
    std::string text;  // possibly empty
    bool is_final = false;
    friend bool operator==(const ServerResponse&, const ServerResponse&) = default;
};

// Decodes one received binary message. A server error frame yields an error whose
// message begins with "Server error".
Result<ServerResponse> parse_server_response(std::span<const std::uint8_t> data);

// The most a received payload may decompress to: a few bytes of gzip can expand to
// gigabytes, and no real response comes near this.
inline constexpr std::size_t kGunzipLimit = std::size_t{16} << 20;

// gzip helpers (one gzip member at the default level; decompression accepts
// concatenated members). The error's message is zlib's own text, or
// "decompressed data exceeds 16 MiB" when the output would pass `limit`.
Result<Bytes> gzip_compress(std::span<const std::uint8_t> data);
Result<Bytes> gzip_decompress(std::span<const std::uint8_t> data, std::size_t limit = kGunzipLimit);

}  // namespace sotto::asr
