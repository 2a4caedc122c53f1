#pragma once

#include <string>
#include <string_view>

namespace ovik::core {

// A server address as typed: white space trimmed at both ends, then every trailing
// "/" removed. Empty stays empty.
std::string trimmed_address(std::string_view text);

}  // namespace ovik::core
