#pragma once
// Language tags as the recognition protocol carries them ("zh-CN", "en-US").

#include <string_view>

namespace sotto {

// English: "en" alone or followed by "-" and a region ("en-US", "EN-gb"; ASCII case
// ignored). The bundled server answers these through PocketSphinx while its neural
// model is not there, and the program lets them through meanwhile: both sides must
// agree on what counts.
inline bool is_english_tag(std::string_view tag) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (tag.size() < 2 || lower(tag[0]) != 'e' || lower(tag[1]) != 'n') return false;
    return tag.size() == 2 || tag[2] == '-';
}

}  // namespace sotto
