#pragma once
// Durations in messages: whole seconds as "5s", anything else in milliseconds ("1500ms").

#include <chrono>
#include <string>

namespace sotto {

std::string duration_text(std::chrono::milliseconds d);

}  // namespace sotto
