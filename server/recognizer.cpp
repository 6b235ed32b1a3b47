/*
 * Tests language tags for English-only recognisers and logs those they cannot honour.
 */
#include "server/recognizer.hpp"

#include "common/log.hpp"

namespace sotto::server {

namespace {
LogTarget logt("sotto::server");
}

bool accept_as_english(std::string_view lang) {
    // The size test comes first so that an empty or one-letter tag is not indexed past its end.
    const bool english = lang.size() >= 2 && (lang[0] == 'e' || lang[0] == 'E') && (lang[1] == 'n' || lang[1] == 'N');
    if (!english) logt->warn("language \"{}\" is not available, recognising with the English model", lang);
    return english;
}

}  // namespace sotto::server
