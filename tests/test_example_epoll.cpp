// The event-loop example end to end: the built program serves three
// pseudo-terminals from one epoll loop, on its one thread.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

#ifndef UARTIX_EPOLL_EXAMPLE_PATH

TEST(EpollExample, ServesEveryPortOnOneThread)
{
    GTEST_SKIP() << "the examples are not part of this build";
}

#else

namespace
{

// Counts the entries of /proc/<pid>/task, where Linux keeps one directory per thread; -1 when it
// cannot be opened, so a process already gone never passes for single-threaded.
int threadsOf(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    // Thread directories are named by number, so the dot test drops just "." and "..".
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

} // namespace

TEST(EpollExample, ServesEveryPortOnOneThread)
{
    std::vector<std::unique_ptr<testsupport::PtyPair>> ptys;
    std::vector<std::string> argv = {UARTIX_EPOLL_EXAMPLE_PATH};
    for (int i = 0; i < 3; ++i)
    {
        ptys.emplace_back(new testsupport::PtyPair());
        ASSERT_TRUE(ptys.back()->ok());
        argv.push_back(ptys.back()->slavePath());
    }
    testsupport::ChildProcess example(argv);
    ASSERT_TRUE(example.started());
    // Every port open before the lines come.
    std::string line;
    ASSERT_TRUE(example.nextLine(line)) << example.err();
    EXPECT_EQ(line, "serving 3 port(s)");
    EXPECT_EQ(threadsOf(example.pid()), 1);

    // Each line in two pieces, the ports' pieces interleaved.
    for (int piece = 0; piece < 2; ++piece)
    {
        for (int i = 2; i >= 0; --i)
            ptys[i]->send(piece == 0 ? "line " : std::to_string(i) + "\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Waiting for each reply before the input is closed makes sure every line was handled by then.
    for (auto& pty : ptys)
        EXPECT_EQ(pty->receive(3), "ok\n");
    example.closeInput();
    EXPECT_EQ(example.finish(), 0) << example.err();

    // A set, since the order in which the ports' lines are printed is not fixed.
    std::set<std::string> printed;
    const std::string out = example.out();
    // Starts past the "serving" line; text without a line end is not collected.
    for (size_t at = out.find('\n') + 1, end; (end = out.find('\n', at)) != std::string::npos;
         at = end + 1)
        printed.insert(out.substr(at, end - at));
    std::set<std::string> expected;
    for (int i = 0; i < 3; ++i)
        expected.insert(ptys[i]->slavePath() + ": line " + std::to_string(i));
    EXPECT_EQ(printed, expected) << out;
}

#endif
