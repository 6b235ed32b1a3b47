// The deployment settings compiled into this build (see the CMake cache variables
// SOTTO_SELFHOST_URL, SOTTO_SELFHOST_TOKEN and SOTTO_PINNED_CERT_PEM_FILE). The
// generated header holds them as byte arrays, so no value ever appears in the
// source tree.
#include "asr_selfhost/protocol.hpp"

#include "asr_selfhost_deployment.inc"

namespace sotto::asr_selfhost {

std::string_view default_endpoint_url() { return {deployment::kDefaultUrl, sizeof deployment::kDefaultUrl - 1}; }

std::string_view default_access_token() { return {deployment::kDefaultToken, sizeof deployment::kDefaultToken - 1}; }

std::string_view pinned_cert_pem() { return {deployment::kPinnedCertPem, sizeof deployment::kPinnedCertPem - 1}; }

}  // namespace sotto::asr_selfhost
