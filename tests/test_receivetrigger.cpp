// The receive trigger of a UART whose driver lets it be set, on a fake
// /sys/dev/char tree: the attribute is the one of the descriptor's device
// number (a pseudo-terminal's here), lowered to one byte, put back to the
// level it had, and left alone where it is missing or cannot be used.
//
// A level written by the code has no line end, one placed by the test has
// one: so the content tells whether a write happened.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "wire/ReceiveTrigger.h"
#include "TestSupport.h"

using testsupport::PtyPair;
using testsupport::TempTree;
using uartix_detail::ReceiveTrigger;

namespace
{

class ReceiveTriggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tree.ok() && m_pty.ok());
        struct stat st;
        ASSERT_EQ(::fstat(m_pty.slave(), &st), 0);
        m_device = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        ASSERT_TRUE(m_tree.dir(m_device));
    }

    int fd() const { return m_pty.slave(); }
    std::string attribute() const { return m_device + "/rx_trig_bytes"; }
    bool place(const std::string& content) const { return m_tree.file(attribute(), content); }
    std::string level() const
    {
        std::ifstream in(m_tree.path(attribute()));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    TempTree m_tree;
    PtyPair m_pty;
    std::string m_device;
    ReceiveTrigger m_trigger{m_tree.path("")};
};

struct LevelCase
{
    const char* before;   // the attribute as the driver had it
    const char* lowered;  // after lower()
    const char* restored; // after restore()
};

class ReceiveTriggerLevels : public ReceiveTriggerTest,
                             public ::testing::WithParamInterface<LevelCase>
{
};

} // namespace

TEST_P(ReceiveTriggerLevels, LoweredToOneByteAndPutBack)
{
    const LevelCase& c = GetParam();
    ASSERT_TRUE(place(c.before));
    EXPECT_EQ(m_trigger.lower(fd()), ReceiveTrigger::TriggerSet);
    EXPECT_EQ(level(), c.lowered);
    // A second lower keeps the level from before the first.
    EXPECT_EQ(m_trigger.lower(fd()), ReceiveTrigger::TriggerSet);
    EXPECT_EQ(level(), c.lowered);
    EXPECT_EQ(m_trigger.restore(fd()), ReceiveTrigger::TriggerSet);
    EXPECT_EQ(level(), c.restored);
    // Put back once: a later restore writes nothing over another level.
    ASSERT_TRUE(place("4\n"));
    EXPECT_EQ(m_trigger.restore(fd()), ReceiveTrigger::TriggerNotOffered);
    EXPECT_EQ(level(), "4\n");
}

// A level already in place is not written again (the driver would empty
// the FIFO for nothing).
INSTANTIATE_TEST_SUITE_P(ReceiveTrigger, ReceiveTriggerLevels,
                         ::testing::Values(LevelCase{"14\n", "1", "14"}, LevelCase{"8\n", "1", "8"},
                                           LevelCase{"1\n", "1\n", "1\n"},
                                           LevelCase{"256\n", "1", "256"}));

TEST_F(ReceiveTriggerTest, PutBackOverWhateverWasSetMeanwhile)
{
    ASSERT_TRUE(place("14\n"));
    ASSERT_EQ(m_trigger.lower(fd()), ReceiveTrigger::TriggerSet);
    // Another program raised it, and low latency is asked for again: the
    // level to put back is still the one from before the first.
    ASSERT_TRUE(place("8\n"));
    ASSERT_EQ(m_trigger.lower(fd()), ReceiveTrigger::TriggerSet);
    EXPECT_EQ(level(), "1");
    ASSERT_TRUE(place("4\n")); // and changed it once more
    EXPECT_EQ(m_trigger.restore(fd()), ReceiveTrigger::TriggerSet);
    EXPECT_EQ(level(), "14");
}

TEST_F(ReceiveTriggerTest, RestoreWithoutALowerWritesNothing)
{
    ASSERT_TRUE(place("8\n"));
    EXPECT_EQ(m_trigger.restore(fd()), ReceiveTrigger::TriggerNotOffered);
    EXPECT_EQ(level(), "8\n");
}

TEST_F(ReceiveTriggerTest, NothingWhereTheDriverOffersNone)
{
    // No attribute for this device, but one for another device number.
    ASSERT_TRUE(m_tree.dir("4:65") && m_tree.file("4:65/rx_trig_bytes", "14\n"));
    EXPECT_EQ(m_trigger.lower(fd()), ReceiveTrigger::TriggerNotOffered);
    EXPECT_EQ(m_trigger.restore(fd()), ReceiveTrigger::TriggerNotOffered);
    struct stat st;
    EXPECT_NE(::stat(m_tree.path(attribute()).c_str(), &st), 0);
    std::ifstream other(m_tree.path("4:65/rx_trig_bytes"));
    std::string otherLevel;
    other >> otherLevel;
    EXPECT_EQ(otherLevel, "14");
    // A descriptor that is no character device has no UART behind it.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    EXPECT_EQ(m_trigger.lower(ends[0]), ReceiveTrigger::TriggerNotOffered);
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST_F(ReceiveTriggerTest, ALevelThatCannotBeReadIsLeftAlone)
{
    const struct
    {
        const char* title;
        const char* content; // nullptr: a folder in the attribute's place
    } cases[] = {{"unreadable", nullptr}, {"empty", ""},  {"not a number", "high\n"},
                 {"zero", "0\n"},         {"past the largest FIFO", "4097\n"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        ::rmdir(m_tree.path(attribute()).c_str());
        ::unlink(m_tree.path(attribute()).c_str());
        ASSERT_TRUE(c.content ? place(c.content) : m_tree.dir(attribute()));
        EXPECT_EQ(m_trigger.lower(fd()), ReceiveTrigger::TriggerRefused);
        if (c.content)
        {
            EXPECT_EQ(level(), c.content);
        }
        // Nothing was noted, so nothing is put back.
        EXPECT_EQ(m_trigger.restore(fd()), ReceiveTrigger::TriggerNotOffered);
    }
}

TEST_F(ReceiveTriggerTest, APutBackThatFailsIsTriedAgain)
{
    ASSERT_TRUE(place("14\n"));
    ASSERT_EQ(m_trigger.lower(fd()), ReceiveTrigger::TriggerSet);
    // The attribute cannot be read for a while.
    ASSERT_EQ(::unlink(m_tree.path(attribute()).c_str()), 0);
    ASSERT_TRUE(m_tree.dir(attribute()));
    EXPECT_EQ(m_trigger.restore(fd()), ReceiveTrigger::TriggerRefused);
    ASSERT_EQ(::rmdir(m_tree.path(attribute()).c_str()), 0);
    ASSERT_TRUE(place("1\n"));
    EXPECT_EQ(m_trigger.restore(fd()), ReceiveTrigger::TriggerSet);
    EXPECT_EQ(level(), "14");
}
