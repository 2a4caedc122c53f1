// Parts of the GTK shell that need no display.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/gtk/shell_impl.hpp"

using namespace ovik::shell::gtk;

namespace {

TEST(JsonString, EscapesOnlyWhatJsonNeeds) {
  EXPECT_EQ(json_string("plain"), "\"plain\"");
  EXPECT_EQ(json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json_string(std::string("\n\t\x01\x1f", 4)), "\"\\u000a\\u0009\\u0001\\u001f\"");
  EXPECT_EQ(json_string("Ovik Bar öffnen \u2028"), "\"Ovik Bar öffnen \u2028\"");
  EXPECT_EQ(json_string(std::string("a\0b", 3)), "\"a\\u0000b\"");
}

// The thread that made the dispatcher runs the GLib loop; workers post to it.
TEST(MainThread, WorkersReachTheLoopThread) {
  MainThreadImpl main;
  EXPECT_TRUE(main.is_main_thread());
  std::vector<int> order;
  std::atomic<bool> worker_done{false};
  bool ran_on_main = false;
  std::thread worker([&] {
    EXPECT_FALSE(main.is_main_thread());
    main.post([&] { order.push_back(1); });
    main.post([&] { order.push_back(2); });
    main.post_and_wait([&] {
      ran_on_main = main.is_main_thread();
      order.push_back(3);
    });
    worker_done = true;
  });
  while (!worker_done) g_main_context_iteration(nullptr, FALSE);
  worker.join();
  EXPECT_TRUE(ran_on_main);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // On the loop thread itself, post_and_wait runs at once.
  bool direct = false;
  main.post_and_wait([&] { direct = true; });
  EXPECT_TRUE(direct);
}

}  // namespace
