#pragma once
#include <string>

namespace ovik {

// The operating system's text for an error number followed by " (os error N)".
std::string os_error_text(int error_number);

}  // namespace ovik
