#pragma once
// Holds server calls at their start until released (through ServerOptions::beforeCall), and
// counts them: how many entered, how many were inside at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zb::test {

struct CallGate {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0, most = 0, entered = 0;
  bool open = false;
  std::chrono::milliseconds hold{0};  // each call stays this long after the release

  void pass() {
    std::unique_lock lock(mutex);
    ++entered;
    most = std::max(most, ++inside);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    lock.unlock();
    std::this_thread::sleep_for(hold);
    lock.lock();
    --inside;
  }
  void waitEntered(int n) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered >= n; }))
        << entered;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

}  // namespace zb::test
