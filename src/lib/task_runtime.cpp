#include "lib/task_runtime.hpp"

#include <chrono>
#include <thread>

namespace tracklume::lib {

namespace {
constexpr size_t kCoreThreads = 8;
constexpr auto kIdleExit = std::chrono::seconds(30);
}  // namespace

TaskRuntime& TaskRuntime::global() {
    static TaskRuntime* rt = new TaskRuntime();  // never destroyed: workers outlive main
    return *rt;
}

void TaskRuntime::spawn(std::function<void()> task) {
    bool grow;
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(task));
        grow = idle_ < queue_.size();
        if (grow) {
            ++threads_;
        }
    }
    if (grow) {
        std::thread([this] { worker(); }).detach();
    } else {
        cv_.notify_one();
    }
}

void TaskRuntime::worker() {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        bool got = cv_.wait_for(lock, kIdleExit, [this] { return !queue_.empty(); });
        --idle_;
        if (!got) {
            if (threads_ > kCoreThreads) {
                --threads_;
                return;
            }
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();  // tasks are noexcept by construction (the dispatcher catches everything)
        task = nullptr;
        lock.lock();
    }
}

}  // namespace tracklume::lib
