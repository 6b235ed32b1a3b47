// The only file that sees the build identifier, so a new one rebuilds just this.
#include "settings/build_id.hpp"  // generated
#include "settings/pages.hpp"

namespace sotto::settings {

std::string build_id() {
    const std::string_view id = SOTTO_BUILD_ID;
    return id.empty() ? std::string("unknown") : std::string(id);
}

}  // namespace sotto::settings
