#include "cli/certificates.hpp"

namespace ostrand::cli {

Result<void> load_trusted_certificates(const std::vector<std::string>&) { return {}; }

}  // namespace ostrand::cli
