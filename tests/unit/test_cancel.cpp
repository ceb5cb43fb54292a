#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "cancel.hpp"

using namespace tracklume;
using K = LineOrCancel::Kind;

namespace {

// Owns both ends of a pipe. The reader gets only the descriptor number, so the pair is declared
// before the reader and outlives it.
struct PipePair {
    support::UniqueFd r, w;
    PipePair() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        r = support::UniqueFd(fds[0]);
        w = support::UniqueFd(fds[1]);
    }
    void write(const std::string& s) {
        EXPECT_EQ(::write(w.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
};

}  // namespace

TEST(Notifier, WakeReachesOnlyWaitsArmedAtThatMoment) {
    auto n = Notifier::create();
    n->notify_waiters();  // nobody waits: lost
    auto late = n->arm();
    // Armed after the first wake, which is not kept for it; the second wake below reaches both
    // waits.
    EXPECT_FALSE(late->woken());
    auto a = n->arm();
    n->notify_waiters();
    EXPECT_TRUE(late->woken());
    EXPECT_TRUE(a->woken());
    auto after = n->arm();
    EXPECT_FALSE(after->woken());
}

TEST(Notifier, WakesWaitersOnOtherThreads) {
    auto n = Notifier::create();
    std::vector<std::unique_ptr<Notifier::Wait>> waits;
    for (int i = 0; i < 4; ++i) {
        // Armed here and not inside the threads: a thread may start only after notify_waiters has
        // run, and arming then would miss the wake and leave join waiting forever.
        waits.push_back(n->arm());
    }
    std::vector<std::thread> threads;
    std::atomic<int> woken{0};
    for (auto& w : waits) {
        threads.emplace_back([&w, &woken] {
            w->block();
            ++woken;
        });
    }
    n->notify_waiters();
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 4);
}

TEST(Notifier, ClosingWakesTheArmedWaitsAndEveryLaterOne) {
    CancelState state;
    auto armed = state.duplicates->arm();
    state.close_all();
    EXPECT_TRUE(armed->woken());
    // A job that was between two waits stops at its next one.
    for (const auto& n : {state.analyze, state.duplicates, state.ai}) {
        auto later = n->arm();
        EXPECT_TRUE(later->woken());
    }
    // A wake-up after the close still reaches nothing twice and breaks nothing.
    state.ai->notify_waiters();
    EXPECT_TRUE(state.ai->arm()->woken());
}

TEST(Notifier, ACancelStaysAWakeUpWhileTheNotifierIsOpen) {
    CancelState state;
    state.analyze->notify_waiters();
    state.analyze->notify_waiters();
    EXPECT_FALSE(state.analyze->arm()->woken());
    state.duplicates->close();
    EXPECT_FALSE(state.analyze->arm()->woken());  // closing one leaves the others open
}

TEST(NextLineOrCancel, LinesThenEndAndCancelWinsWhenBothAreReady) {
    auto n = Notifier::create();
    PipePair p;
    support::LineReader reader(p.r.get());
    p.write("one\ntwo\n");
    {
        auto w = n->arm();
        auto r = next_line_or_cancel(*w, reader);
        EXPECT_EQ(r.kind, K::Line);
        EXPECT_EQ(r.text, "one");
    }
    {
        auto w = n->arm();
        n->notify_waiters();  // a line is buffered too: the cancel still wins
        EXPECT_EQ(next_line_or_cancel(*w, reader).kind, K::Cancelled);
    }
    {
        auto w = n->arm();
        // The cancelled call took nothing from the reader, so "two" is still there.
        EXPECT_EQ(next_line_or_cancel(*w, reader).text, "two");
    }
    p.write("tail");
    // "tail" has no newline. Only closing the write end completes it, and it is delivered as a
    // line before the end is reported.
    p.w.reset();
    auto w = n->arm();
    auto r = next_line_or_cancel(*w, reader);
    EXPECT_EQ(r.kind, K::Line);
    EXPECT_EQ(r.text, "tail");
    EXPECT_EQ(next_line_or_cancel(*w, reader).kind, K::Eof);
}

TEST(NextLineOrCancel, CancelFromAnotherThreadEndsABlockedWait) {
    auto n = Notifier::create();
    PipePair p;
    support::LineReader reader(p.r.get());
    auto w = n->arm();
    std::thread waker([&] {
        // Wake only once the waiter is certainly blocked or about to block; either way it is armed.
        n->notify_waiters();
    });
    EXPECT_EQ(next_line_or_cancel(*w, reader).kind, K::Cancelled);
    waker.join();
}

// A line longer than the reader's bound is a read error; lines up to the bound pass,
// also when they arrive in pieces.
TEST(NextLineOrCancel, OverlongLineIsAReadError) {
    auto n = Notifier::create();
    PipePair p;
    support::LineReader reader(p.r.get());
    reader.set_max_line(8);
    auto next = [&] {
        auto w = n->arm();
        return next_line_or_cancel(*w, reader);
    };
    p.write("1234");
    p.write("5678\nab\n");
    // "1234" and "5678" join to exactly 8 bytes. The newline does not count towards the bound.
    EXPECT_EQ(next().text, "12345678");
    EXPECT_EQ(next().text, "ab");
    p.write("123456");
    p.write("789");
    // 6 + 3 bytes make 9 with no newline in sight; the error comes without waiting for the line to
    // end.
    auto r = next();
    EXPECT_EQ(r.kind, K::Error);
    EXPECT_EQ(r.text, "output line longer than 8 bytes");
}
