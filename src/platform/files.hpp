#pragma once
// Reading and replacing the program's small files (settings, start-up entries) so
// that nothing a user leaves in their place can block the program or fill memory,
// and a reader never sees a file half-written.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace ovik::platform {

inline constexpr std::size_t SMALL_FILE_LIMIT = std::size_t{1} << 20;

struct SmallFile {
  int error = 0;  // 0, or the errno of the failure
  std::string data;
};

// The whole content of the regular file at `path` (links followed). Anything else
// is never read: a folder fails with EISDIR, a FIFO, device or socket with EINVAL, a
// file over `limit` bytes with EFBIG; nothing there is ENOENT.
SmallFile read_small_file(const std::filesystem::path& path, std::size_t limit = SMALL_FILE_LIMIT);

enum class ModeRule {
  Exact,         // the new file gets exactly the given mode
  KeepExisting,  // an existing regular file's mode; a new file gets the mode under the umask
};

// Writes `data` to a temporary file "<name>.XXXXXXXX" (eight lower-case hexadecimal
// digits) in the folder of `path`, flushes it to disk and renames it over `path`, so
// the old file stays whole until the new one is. The temporary file is held locked
// (flock) while it is written. Answers 0 or the errno of the failure; on failure no
// temporary file is left, unless the process ends during the write.
int replace_file(const std::filesystem::path& path, std::string_view data, mode_t mode,
                 ModeRule rule);

// Removes the temporary files of replace_file for `path` whose process ended before
// it finished: regular files of that form that no one holds locked.
void remove_stale_temp_files(const std::filesystem::path& path);

}  // namespace ovik::platform
