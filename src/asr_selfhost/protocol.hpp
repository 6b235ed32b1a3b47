#pragma once
// The self-hosted recognition protocol: JSON control and result messages, plus the
// choice of endpoint. Pure data, no networking; shared by the client session and
// the bundled server.
//
// Client -> server (text messages, compact JSON, keys in this order):
//   {"type":"start","lang":L,"token":T}   token key left out when T is empty
//   {"type":"end"}
// Server -> client (text messages, one JSON object tagged by "type", other keys ignored):
//   {"type":"ready"} {"type":"partial","text":..} {"type":"final","text":..}
//   {"type":"error","message":..}
// Audio travels as binary messages of raw 16-bit little-endian mono PCM.

#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"

namespace sotto::asr_selfhost {

// ---- endpoint -------------------------------------------------------------------

struct Endpoint {
    std::string url;
    std::string token;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// An empty `selfhost_url` selects the built-in endpoint with the built-in token (a
// configured token is then ignored); otherwise both are returned unchanged.
Endpoint resolve_endpoint(const std::string& selfhost_url, const std::string& selfhost_token);

// Deployment settings compiled in at build time.
std::string_view default_endpoint_url();
// The built-in access token. A secret: never log it.
std::string_view default_access_token();
// Extra trusted root for "wss://" connections, PEM text; empty when none.
std::string_view pinned_cert_pem();

// ---- client messages --------------------------------------------------------------

struct ClientFrame {
    struct Start {
        std::string lang;
        std::string token;  // empty: no token key
        friend bool operator==(const Start&, const Start&) = default;
    };
    struct End {
        friend bool operator==(const End&, const End&) = default;
    };

    std::variant<Start, End> value;

    static ClientFrame start(std::string lang, std::string token) { return {Start{std::move(lang), std::move(token)}}; }
    static ClientFrame end() { return {End{}}; }

    friend bool operator==(const ClientFrame&, const ClientFrame&) = default;
};

// Compact JSON text of a client message. Invalid UTF-8 is replaced, never thrown.
std::string serialize_client_frame(const ClientFrame& frame);

// Server side: parses a client text message. Same strictness as parse_server_frame:
// start needs a string "lang", "token" is optional but must be a string when present.
Result<ClientFrame> parse_client_frame(std::string_view text);

// ---- server messages --------------------------------------------------------------

struct ServerFrame {
    struct Ready {
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Partial {
        std::string text;
        friend bool operator==(const Partial&, const Partial&) = default;
    };
    struct Final {
        std::string text;
        friend bool operator==(const Final&, const Final&) = default;
    };
    struct Error {
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };

    std::variant<Ready, Partial, Final, Error> value;

    static ServerFrame ready() { return {Ready{}}; }
    static ServerFrame partial(std::string text) { return {Partial{std::move(text)}}; }
    static ServerFrame final_text(std::string text) { return {Final{std::move(text)}}; }
    static ServerFrame error(std::string message) { return {Error{std::move(message)}}; }

    friend bool operator==(const ServerFrame&, const ServerFrame&) = default;
};

// Parses a server text message. Unparseable: not JSON, not an object, no "type",
// an unknown type, the required key missing, given twice or not a string. The
// error's message is the parser's text (used verbatim in logs and handshake errors).
Result<ServerFrame> parse_server_frame(std::string_view text);

// Server side: compact JSON text of a server message.
std::string serialize_server_frame(const ServerFrame& frame);

}  // namespace sotto::asr_selfhost
