#pragma once
// A rough word error count for the recogniser's tests: words are lowercased runs of
// letters, digits and apostrophes; the count is the edit distance between the word
// lists. (The benchmark's error rates come from the reference's normaliser.)

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace sotto::whisper::test {

inline std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string w;
    for (char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
            w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!w.empty()) {
            out.push_back(w);
            w.clear();
        }
    }
    return out;
}

inline std::size_t word_errors(const std::string& hypothesis, const std::string& reference) {
    const auto a = words(hypothesis);
    const auto b = words(reference);
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

}  // namespace sotto::whisper::test
