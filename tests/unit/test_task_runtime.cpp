#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "error.hpp"
#include "lib/task_runtime.hpp"

using tracklume::AppError;
using tracklume::lib::Lane;
using tracklume::lib::TaskLimits;
using tracklume::lib::TaskRuntime;

namespace {

constexpr auto kPatience = std::chrono::seconds(60);

// A gate that tasks wait at until the test opens it, counting how many wait at once.
class Gate {
  public:
    void pass() {
        std::unique_lock lock(mu_);
        ++inside_;
        most_ = std::max(most_, inside_);
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
        --inside_;
    }
    bool wait_inside(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kPatience, [&] { return inside_ >= n; });
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    int most() {
        std::lock_guard lock(mu_);
        return most_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int inside_ = 0, most_ = 0;
    bool open_ = false;
};

}  // namespace

TEST(TaskRuntime, LanesKeepCapacityForQuickAndCancelTasksAndTheRestWait) {
    TaskLimits limits;
    limits.workers = 6;
    limits.long_tasks = 3;
    limits.non_cancel = 5;
    Gate long_gate, quick_gate;
    std::atomic<int> done{0};
    {
        TaskRuntime rt(limits);
        for (int i = 0; i < 40; ++i) {
            rt.spawn(
                [&] {
                    long_gate.pass();
                    ++done;
                },
                Lane::Long);
        }
        ASSERT_TRUE(long_gate.wait_inside(3));
        // Long tasks fill their share; quick tasks still get workers, up to theirs.
        for (int i = 0; i < 10; ++i) {
            rt.spawn(
                [&] {
                    quick_gate.pass();
                    ++done;
                },
                Lane::Quick);
        }
        ASSERT_TRUE(quick_gate.wait_inside(2));
        // Every long and quick slot is taken: a cancel is served all the same.
        std::promise<void> cancel;
        rt.spawn([&] { cancel.set_value(); }, Lane::Cancel);
        ASSERT_EQ(cancel.get_future().wait_for(kPatience), std::future_status::ready);
        EXPECT_LE(rt.threads(), limits.workers);
        // Read the peaks while the gates hold: once they open, the quick tasks still
        // queued may run beside each other in the slots the long ones free.
        EXPECT_EQ(long_gate.most(), 3);
        EXPECT_EQ(quick_gate.most(), 2);
        quick_gate.open();
        long_gate.open();
    }  // the runtime's end runs every queued task
    EXPECT_EQ(done.load(), 50);
}

TEST(TaskRuntime, AThreadThatCannotStartFailsThatCallOnly) {
    std::atomic<int> allowed{1};
    TaskLimits limits;
    limits.workers = 8;
    TaskRuntime rt(limits, [&](std::function<void()> body) {
        if (allowed.fetch_sub(1) <= 0) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        std::thread(std::move(body)).detach();
    });
    Gate gate;
    rt.spawn([&] { gate.pass(); });
    ASSERT_TRUE(gate.wait_inside(1));
    // The one worker is busy and no second one can start: the call fails, nothing else.
    try {
        rt.spawn([] { ADD_FAILURE() << "a refused task ran"; });
        ADD_FAILURE() << "spawn did not fail";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Other);
        EXPECT_TRUE(e.message().starts_with("no worker thread could be started: ")) << e.message();
    }
    gate.open();
    // The worker that did start serves later calls.
    std::promise<void> later;
    for (int spins = 0; spins < 60000; ++spins) {
        try {
            rt.spawn([&] { later.set_value(); });
            break;
        } catch (const AppError&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // still busy
        }
    }
    EXPECT_EQ(later.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(TaskRuntime, AFullQueueRefusesFurtherCalls) {
    TaskLimits limits;
    limits.workers = 1;
    limits.long_tasks = 1;
    limits.non_cancel = 1;
    limits.queued = 4;
    TaskRuntime rt(limits);
    Gate gate;
    rt.spawn([&] { gate.pass(); });
    ASSERT_TRUE(gate.wait_inside(1));
    for (int i = 0; i < 4; ++i) {
        rt.spawn([] {});
    }
    try {
        rt.spawn([] {});
        ADD_FAILURE() << "a fifth waiting task was taken";
    } catch (const AppError& e) {
        EXPECT_EQ(e.display(), "too many calls are waiting for a worker; try again later");
    }
    gate.open();
}

TEST(TaskRuntime, WaitingForIdleEndsWhenTheLastTaskDoesOrAtItsLimit) {
    TaskLimits limits;
    limits.workers = 2;
    limits.long_tasks = 1;
    limits.non_cancel = 2;
    TaskRuntime rt(limits);
    EXPECT_TRUE(rt.wait_idle_for(std::chrono::milliseconds(0)));
    Gate gate;
    std::atomic<int> done{0};
    rt.spawn([&] {
        gate.pass();
        ++done;
    });
    rt.spawn([&] { ++done; });  // queued behind the long lane's limit
    ASSERT_TRUE(gate.wait_inside(1));
    EXPECT_FALSE(rt.wait_idle_for(std::chrono::milliseconds(50)));
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.open();
    });
    EXPECT_TRUE(rt.wait_idle_for(kPatience));
    EXPECT_EQ(done.load(), 2);
    opener.join();
}
