/*
 * Checks the JSON messages exchanged with a self-hosted recognition server, in both directions,
 * and the choice of endpoint and token. Client and server frames are serialized to exact text and
 * parsed back, so each parser is checked against its matching serializer as well as against
 * handwritten input. Malformed input has to come back as an error result with a fixed text. The
 * last tests cover the values set at build time.
 */
#include "asr_selfhost/protocol.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace sotto::asr_selfhost {
namespace {

TEST(ClientFrame, StartMessageIsByteExact) {
    // An empty token leaves the key out altogether, while an empty language further down is still
    // sent as "".
    EXPECT_EQ(serialize_client_frame(ClientFrame::start("zh-CN", "")), R"({"type":"start","lang":"zh-CN"})");
    EXPECT_EQ(serialize_client_frame(ClientFrame::start("zh-CN", "abc123")),
              R"({"type":"start","lang":"zh-CN","token":"abc123"})");
    EXPECT_EQ(serialize_client_frame(ClientFrame::start("", "")), R"({"type":"start","lang":""})");
    EXPECT_EQ(serialize_client_frame(ClientFrame::end()), R"({"type":"end"})");
    // Escaping stays compact; invalid UTF-8 is replaced rather than thrown.
    EXPECT_EQ(serialize_client_frame(ClientFrame::start("a\"b", "")), R"({"type":"start","lang":"a\"b"})");
    // The lone byte FF is not valid UTF-8 and becomes EF BF BD, the encoding of the replacement
    // character U+FFFD.
    EXPECT_EQ(serialize_client_frame(ClientFrame::start("x\xff", "")),
              "{\"type\":\"start\",\"lang\":\"x\xEF\xBF\xBD\"}");
}

TEST(ClientFrame, RoundTripsThroughTheServerSideParser) {
    // The token-less start is included because its key is absent from the text and must parse back
    // to an equal frame.
    for (const auto& f : {ClientFrame::start("zh-CN", ""), ClientFrame::start("en-US", "tok"), ClientFrame::end()}) {
        auto parsed = parse_client_frame(serialize_client_frame(f));
        ASSERT_TRUE(parsed.ok()) << parsed.error().full();
        EXPECT_EQ(*parsed, f);
    }
    // `lang` is required in a start frame, a token that is present must be a string, unknown types
    // are refused, and the top level must be an object.
    EXPECT_FALSE(parse_client_frame(R"({"type":"start"})").ok());
    EXPECT_FALSE(parse_client_frame(R"({"type":"start","lang":"x","token":5})").ok());
    EXPECT_FALSE(parse_client_frame(R"({"type":"stop"})").ok());
    EXPECT_FALSE(parse_client_frame("[1]").ok());
}

TEST(ServerFrame, ParsesEachVariantAndIgnoresExtraKeys) {
    struct Case {
        const char* text;
        ServerFrame expected;
    };
    // Beyond the plain forms, these cover an unknown key, `type` placed after `text`, an empty
    // final text, whitespace around tokens and an escaped newline. The `extra` object repeats its
    // key "a": duplicates inside an ignored value do no harm, unlike a repeated `type` or `text`
    // at the top level.
    const Case cases[] = {
        {R"({"type":"ready"})", ServerFrame::ready()},
        {R"({"type":"ready","version":2})", ServerFrame::ready()},
        {R"({"type":"partial","text":"ni"})", ServerFrame::partial("ni")},
        {R"({"text":"","type":"final"})", ServerFrame::final_text("")},
        {R"({"type":"final","text":"你好","confidence":0.9,"extra":{"a":1,"a":2}})", ServerFrame::final_text("你好")},
        {R"({"type":"error","message":"quota exceeded"})", ServerFrame::error("quota exceeded")},
        {" { \"type\" : \"partial\" , \"text\" : \"a\\nb\" } ", ServerFrame::partial("a\nb")},
    };
    for (const auto& c : cases) {
        auto parsed = parse_server_frame(c.text);
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().full();
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(ServerFrame, UnparseableMessagesCarryTheParsersText) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The texts are compared in full, so rewording a parser error breaks this test. Variant names
    // are case-sensitive ("Ready" is unknown), and a field belonging to another variant does not
    // stand in for the required one: an error frame with `text` still lacks `message`.
    const Case cases[] = {
        {R"({"type":"hello"})", "unknown variant `hello`, expected one of `ready`, `partial`, `final`, `error`"},
        {R"({"type":"Ready"})", "unknown variant `Ready`, expected one of `ready`, `partial`, `final`, `error`"},
        {R"({"type":"partial"})", "missing field `text`"},
        {R"({"type":"error","text":"x"})", "missing field `message`"},
        {R"({"text":"x"})", "missing field `type`"},
        {R"({"type":"final","text":"a","text":"b"})", "duplicate field `text`"},
        {R"({"type":"ready","type":"ready"})", "duplicate field `type`"},
        {R"({"type":"partial","text":5})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"final","text":null})", "invalid type: null, expected a string"},
        {R"({"type":"error","message":["x"]})", "invalid type: sequence, expected a string"},
        {R"({"type":1})", "invalid type: integer `1`, expected a variant name"},
        {R"(["ready"])", "invalid type: array, expected a JSON object with a \"type\" key"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_server_frame(c.text);
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed.error().full(), c.error) << c.text;
    }
    // Not JSON at all: the JSON reader's own message, without its internal tag.
    for (const char* text : {"not json", "", R"({"type":"ready")", "{\"type\":\"ready\"} x"}) {
        // The inputs are plain words, an empty string, an object without its closing brace, and a
        // valid object followed by stray text; the last shows that trailing content is refused
        // rather than ignored.
        auto parsed = parse_server_frame(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_NE(parsed.error().message().find("parse error"), std::string::npos) << parsed.error().message();
        // The JSON library starts its messages with a bracketed tag such as
        // [json.exception.parse_error.101], so a leading '[' would mean it was not stripped.
        EXPECT_NE(parsed.error().message().front(), '[');
    }
}

TEST(ServerFrame, SerializeForTheServerSide) {
    EXPECT_EQ(serialize_server_frame(ServerFrame::ready()), R"({"type":"ready"})");
    EXPECT_EQ(serialize_server_frame(ServerFrame::partial("a")), R"({"type":"partial","text":"a"})");
    // An empty text is still written out, since the parser requires the key; compare the client's
    // empty token, which is omitted.
    EXPECT_EQ(serialize_server_frame(ServerFrame::final_text("")), R"({"type":"final","text":""})");
    EXPECT_EQ(serialize_server_frame(ServerFrame::error("no")), R"({"type":"error","message":"no"})");
    for (const auto& f :
         {ServerFrame::ready(), ServerFrame::partial("p"), ServerFrame::final_text("你好"), ServerFrame::error("e")}) {
        // Parsing undoes serializing for each variant, including text outside ASCII.
        EXPECT_EQ(*parse_server_frame(serialize_server_frame(f)), f);
    }
}

TEST(ResolveEndpoint, EmptyUrlSelectsTheBuiltInEndpointAndToken) {
    // Built from the two accessors rather than literals, so the test holds for whatever endpoint
    // and token the build was given.
    const Endpoint builtin{std::string(default_endpoint_url()), std::string(default_access_token())};
    EXPECT_FALSE(builtin.url.empty());
    EXPECT_EQ(resolve_endpoint("", ""), builtin);
    EXPECT_EQ(resolve_endpoint("", "configured-token"), builtin);  // configured token ignored
    // URL and token are chosen as a pair: a custom URL with no token keeps the empty token, so the
    // built-in one is not sent to another host.
    EXPECT_EQ(resolve_endpoint("ws://host:1/x", ""), (Endpoint{"ws://host:1/x", ""}));
    EXPECT_EQ(resolve_endpoint("wss://h/", "tok"), (Endpoint{"wss://h/", "tok"}));
}

TEST(Deployment, DefaultsOfThisBuild) {
    // The build settings arrive byte for byte (the PEM file keeps its CRLF line breaks).
    EXPECT_EQ(default_endpoint_url(), SOTTO_EXPECTED_DEFAULT_URL);
    const std::string pem_file = SOTTO_EXPECTED_PEM_FILE;
    // An empty path means the build pins no certificate, and the accessor must then return an
    // empty text.
    if (pem_file.empty()) {
        EXPECT_EQ(pinned_cert_pem(), "");
    } else {
        // Binary mode prevents line-break translation, which on some platforms would turn CRLF
        // into LF and spoil the byte comparison.
        std::ifstream in(pem_file, std::ios::binary);
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(pinned_cert_pem(), content);
    }
}

}  // namespace
}  // namespace sotto::asr_selfhost
