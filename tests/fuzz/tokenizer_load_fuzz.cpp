// A tokenizer's files as Tokenizer::load reads them: the input is cut at each line
// "@@" into vocab.json, merges.txt, tokenizer.json and added_tokens.json (an empty
// part is an absent file). A tokenizer that loads must decode any ids to valid
// UTF-8 and encode any text into its own ids, whose bytes give the text back.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "whisper/tokenizer.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s: '%.*s'\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

void check_encode(const sotto::whisper::Tokenizer& t, std::string_view text) {
    const auto ids = t.encode(text);
    std::string bytes;
    bool ordinary = true;
    for (int id : ids) {
        if (id < 0 || id >= t.size()) fail("encode gave an id outside the vocabulary", text);
        const auto b = t.token_bytes(id);
        if (b.empty()) ordinary = false;
        bytes += b;
    }
    if (!ordinary) return;  // a merge may land on a control token's id
    if (bytes != text) fail("the bytes of the encoded ids differ from the text", text);
    if (sotto::is_valid_utf8(text) && t.decode(ids) != text) fail("decode(encode(text)) differs from the text", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> parts[4];
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t end = i == 3 ? std::string_view::npos : input.find("\n@@\n", start);
        const auto part = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!part.empty()) parts[i] = std::string(part);
        if (end == std::string_view::npos) break;
        start = end + 4;
    }
    auto t = sotto::whisper::Tokenizer::load(sotto::whisper::TokenizerFiles{parts[0], parts[1], parts[2], parts[3]});
    if (!t) return 0;

    // Every id alone (up to a bound) and all of them at once.
    std::vector<int> ids;
    for (int id = -1; id <= t->size() && id < 4096; ++id) {
        const int one[] = {id};
        if (!sotto::is_valid_utf8(t->decode(one))) fail("decode of one id gave invalid UTF-8", std::to_string(id));
        ids.push_back(id);
    }
    if (!sotto::is_valid_utf8(t->decode(ids))) fail("decode gave invalid UTF-8", "all ids");

    for (std::string_view text : {"Hello world", " Hello world", "以下是普通话的句子。", "I'm  here\n\n ", "\xe4\xb8"}) {
        check_encode(*t, text);
    }
    check_encode(*t, input.substr(0, 256));
    return 0;
}
