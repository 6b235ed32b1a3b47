#pragma once
// What of a text the overlay's one line can show. A partial recognition grows at
// its end, so a text too wide for the line keeps its end, the newest words, after
// a leading "…"; it is cut between whole characters (a base character with its
// combining marks, variation selectors and joined emoji stays together), and in
// Latin script at the start of a word where one follows within the part shown.

#include <functional>
#include <string>
#include <string_view>

namespace sotto {

inline constexpr std::string_view kEllipsis = "…";

// The width a UTF-8 text takes on screen, in the caller's unit (pixels for the
// window, columns in tests). Expected to grow with the text.
using TextWidth = std::function<int(std::string_view)>;

// `prefix` + `text` when that fits in `available`; otherwise `prefix` + "…" + the
// longest end of `text` that fits with them (only `prefix` + "…" when not even one
// character does). `prefix` is always kept whole (the overlay's microphone).
std::string fit_overlay_text(std::string_view prefix, std::string_view text, const TextWidth& width, int available);

}  // namespace sotto
