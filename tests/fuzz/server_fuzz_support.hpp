#pragma once
// What the server's fuzz targets share: the input layout (one mode byte, then
// messages), a check of the server's replies against the protocol, a check of its
// log records, and a light recogniser.
//
// Messages until the input ends: kind (1 byte) | length (2 bytes, little-endian) |
// payload (length bytes)
//   kind bit 0: binary (audio), else text
//   kind bit 1: arrives in two pieces
//   kind bit 2: binary only: the payload repeated to 32 times its length
//   kind bit 3: (fuzz_server_protocol) the server ends the session while it handles
//               this message, as an idle time-out or a shutdown would

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "asr_selfhost/protocol.hpp"
#include "server/decoder_pool.hpp"
#include "server/model_state.hpp"
#include "server/recognizer.hpp"

namespace sotto::fuzz {

inline constexpr char kToken[] = "fuzz-token-7f3a";

[[noreturn]] inline void fault(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// Every record the server writes: none may carry a control character (the server
// writes client texts into its log only after making them printable).
class CheckingSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        for (char c : msg.payload) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f) {
                fault("control character in a log record: " + std::string(msg.payload.data(), msg.payload.size()));
            }
        }
    }
    void flush_() override {}
};

struct Message {
    std::uint8_t kind = 0;
    bool binary = false;
    bool split = false;
    std::string body;
};

inline std::vector<Message> read_messages(const std::uint8_t* data, std::size_t size) {
    std::vector<Message> out;
    std::size_t p = 0;
    while (p < size) {
        const std::uint8_t kind = data[p++];
        std::size_t length = 0;
        if (p < size) length = data[p++];
        if (p < size) length |= std::size_t{data[p++]} << 8;
        const std::size_t take = std::min(length, size - p);
        Message m;
        m.kind = kind;
        m.binary = (kind & 1) != 0;
        m.split = (kind & 2) != 0;
        m.body.assign(reinterpret_cast<const char*>(data + p), take);
        p += take;
        if (m.binary && (kind & 4) != 0) {
            const std::size_t target = length * 32;
            if (m.body.empty()) m.body.assign(1, '\0');
            // Doubled rather than appended piece by piece: a one-byte payload would
            // otherwise take two million appends, most of an input's time.
            std::string big = m.body;
            big.reserve(target);
            while (big.size() * 2 <= target) big.append(big.data(), big.size());
            big.append(big.data(), target - std::min(target, big.size()));
            big.resize(target);
            m.body = std::move(big);
        }
        out.push_back(std::move(m));
    }
    return out;
}

// What the server said, checked against the protocol as messages arrive.
class ReplyChecker {
public:
    void text(const std::string& text) {
        auto frame = asr_selfhost::parse_server_frame(text);
        if (!frame) fault("the server sent a message it cannot read itself: " + text);
        if (ended_) fault("a message after the final text or error: " + text);
        using F = asr_selfhost::ServerFrame;
        if (std::holds_alternative<F::Ready>(frame->value)) {
            if (ready_ || partials_ > 0) fault("ready twice or after a partial");
            ready_ = true;
        } else if (std::holds_alternative<F::Partial>(frame->value)) {
            if (!ready_) fault("partial before ready");
            ++partials_;
        } else if (std::holds_alternative<F::Final>(frame->value)) {
            if (!ready_) fault("final before ready");
            ended_ = true;
        } else {
            const auto& message = std::get<F::Error>(frame->value).message;
            if (message.empty()) fault("an error without a message");
            ended_ = true;
        }
    }
    void binary() { fault("the server sent a binary message"); }
    // A final text or an error has been sent.
    bool ended() const { return ended_; }

private:
    bool ready_ = false;
    bool ended_ = false;
    std::size_t partials_ = 0;
};

// Counts what it hears; its texts depend on the audio. A piece starting with
// INT16_MIN fails to decode, and finishing after a last sample of INT16_MIN + 1
// fails, so the server's error paths are reachable.
class CountingRecognizer final : public server::Recognizer {
public:
    Status start(std::string_view) override {
        open_ = true;
        count_ = 0;
        sum_ = 0;
        return {};
    }
    Status feed(std::span<const std::int16_t> samples) override {
        if (!open_) return Error("no utterance open");
        if (!samples.empty() && samples.front() == INT16_MIN) return Error("undecodable audio");
        for (auto s : samples) sum_ += static_cast<std::uint16_t>(s);
        count_ += samples.size();
        if (!samples.empty()) last_ = samples.back();
        return {};
    }
    std::string partial() override {
        if (count_ == 0) return {};
        return fmt::format("heard {} 听到 {}", count_ / 3200, sum_ % 7);
    }
    Result<std::string> finish() override {
        if (!open_) return Error("no utterance open");
        open_ = false;
        if (count_ > 0 && last_ == INT16_MIN + 1) return Error("cannot finish");
        return fmt::format("final {} {}", count_, sum_ % 97);
    }
    void abort() override { open_ = false; }

private:
    bool open_ = false;
    std::size_t count_ = 0;
    std::uint64_t sum_ = 0;
    std::int16_t last_ = 0;
};

// A pool of two light recognisers, kept for the whole campaign.
inline server::DecoderPool* make_light_pool() {
    auto pool = server::DecoderPool::create(2, []() -> Result<std::unique_ptr<server::Recognizer>> {
        return std::unique_ptr<server::Recognizer>(std::make_unique<CountingRecognizer>());
    });
    if (!pool) fault(pool.error().full());
    return pool->release();
}

// The light pool, ready from the start, as the server and its sessions see it.
inline server::ModelState* make_light_model(server::DecoderPool& pool) { return new server::ModelState(pool); }

}  // namespace sotto::fuzz
