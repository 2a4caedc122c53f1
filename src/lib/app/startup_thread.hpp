#pragma once
// Runs a function on a thread of its own with a stack of the given size and waits for it.

#include <cstddef>
#include <functional>

namespace ovik::app {

enum class StartupThreadOutcome { Done, NoThread, Failed };

StartupThreadOutcome run_on_startup_thread(std::size_t stack_bytes,
                                           const std::function<void()>& fn);

inline constexpr std::size_t kStartupStack = 8u * 1024u * 1024u;

}  // namespace ovik::app
