#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tracklume::lib {

// Runs command handlers off the main thread. Handlers may block (a script, a probe, a
// file copy), so the pool grows whenever every worker is busy: a cancel command is
// served at once however many long jobs are running. Workers idle for a while exit,
// down to a small core.
class TaskRuntime {
  public:
    static TaskRuntime& global();
    void spawn(std::function<void()> task);

  private:
    void worker();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    size_t threads_ = 0;
    size_t idle_ = 0;
};

}  // namespace tracklume::lib
