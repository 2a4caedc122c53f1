#pragma once
// Things a user may leave where the program expects a small regular file, and a
// bound for calls that must not hang on them.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <map>
#include <string>
#include <thread>

namespace ovik::testing {

// The call's result, or none when it has not returned within a bound that only a
// hang exceeds. The call keeps running on its own thread when it hangs.
template <class F>
auto returns_within_bound(F fn) -> std::optional<decltype(fn())> {
  using R = decltype(fn());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// One letter for what is at `p`, links not followed: f file, d folder, p FIFO,
// l link, c character device, - nothing.
inline char kind_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return '-';
  if (S_ISREG(st.st_mode)) return 'f';
  if (S_ISDIR(st.st_mode)) return 'd';
  if (S_ISFIFO(st.st_mode)) return 'p';
  if (S_ISLNK(st.st_mode)) return 'l';
  if (S_ISCHR(st.st_mode)) return 'c';
  return '?';
}

// "name:kind" of every entry of a folder, sorted, separated by spaces.
inline std::string listing(const std::filesystem::path& dir) {
  std::map<std::string, char> kinds;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    kinds[e.path().filename().string()] = kind_of(e.path());
  std::string out;
  for (const auto& [name, kind] : kinds) out += (out.empty() ? "" : " ") + name + ":" + kind;
  return out;
}

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace ovik::testing
