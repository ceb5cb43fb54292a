#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace tracklume::support {
namespace {

// Running, as opposed to ended: an ended process waiting for its new parent to reap it
// counts as ended.
bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// The shell starts a grandchild in the background, prints its pid and waits for it.
Child spawn_parent_of_sleeper(SpawnOptions::Group group, pid_t& grandchild) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "sleep 30 & echo $!; wait"};
    o.in = SpawnOptions::Stdio::Null;
    o.err = SpawnOptions::Stdio::Null;
    o.group = group;
    Child child = Child::spawn(o);
    LineReader lines(child.stdout_fd().get());
    auto line = lines.read_line();
    EXPECT_TRUE(line.has_value());
    grandchild = static_cast<pid_t>(std::stol(line.value_or("0")));
    return child;
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!alive(pid)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(ProcessGroups, KillEndsTheWholeGroupOfAGroupLeader) {
    for (auto group : {SpawnOptions::Group::Own, SpawnOptions::Group::Session}) {
        pid_t grandchild = 0;
        Child child = spawn_parent_of_sleeper(group, grandchild);
        ASSERT_GT(grandchild, 0);
        EXPECT_EQ(::getpgid(child.pid()), child.pid());
        if (group == SpawnOptions::Group::Session) {
            EXPECT_EQ(::getsid(child.pid()), child.pid());
        }
        child.kill();
        EXPECT_EQ(child.wait(), -1);
        EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(5)));
    }
}

TEST(ProcessGroups, AnInheritedGroupKillsOnlyTheChild) {
    pid_t grandchild = 0;
    Child child = spawn_parent_of_sleeper(SpawnOptions::Group::Inherit, grandchild);
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::getpgid(child.pid()), ::getpgrp());
    child.kill();
    EXPECT_EQ(child.wait(), -1);
    EXPECT_TRUE(alive(grandchild));
    ::kill(grandchild, SIGKILL);
}

TEST(ProcessGroups, QuittingKillsTheGroupsOfOwnGroupLeadersOnly) {
    pid_t own_tool = 0, session_tool = 0, done_tool = 0;
    Child own = spawn_parent_of_sleeper(SpawnOptions::Group::Own, own_tool);
    Child session = spawn_parent_of_sleeper(SpawnOptions::Group::Session, session_tool);
    std::optional<Child> given_up;
    given_up.emplace(spawn_parent_of_sleeper(SpawnOptions::Group::Own, done_tool));
    pid_t given_up_pid = given_up->pid();
    given_up.reset();  // nobody waits for it any more; it still counts
    // One that has ended and was reaped is not killed again (its id may be another's).
    pid_t reaped_tool = 0;
    Child reaped = spawn_parent_of_sleeper(SpawnOptions::Group::Own, reaped_tool);
    reaped.kill();
    EXPECT_EQ(reaped.wait(), -1);

    kill_own_groups();
    EXPECT_EQ(own.wait(), -1);
    EXPECT_TRUE(gone_within(own_tool, std::chrono::seconds(2)));
    EXPECT_TRUE(gone_within(given_up_pid, std::chrono::seconds(2)));
    EXPECT_TRUE(gone_within(done_tool, std::chrono::seconds(2)));
    // The session leader outlives the application (the chat's terminal is one).
    EXPECT_TRUE(alive(session.pid()));
    EXPECT_TRUE(alive(session_tool));
    session.kill();
    EXPECT_EQ(session.wait(), -1);
}

}  // namespace
}  // namespace tracklume::support
