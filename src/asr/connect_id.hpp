#pragma once
// The connect id of a Volcano session.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace sotto::asr {

// A random version-4 UUID in its 36-character lower-case hyphenated form, from the
// kernel's CSPRNG.
Result<std::string> make_connect_id();

}  // namespace sotto::asr
