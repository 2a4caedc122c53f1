#pragma once

#include <string>

#include "support/result.hpp"

namespace ovik::platform {

// The full path of the running executable, or the system's text of the failure.
Result<std::string> current_executable_path();

}  // namespace ovik::platform
