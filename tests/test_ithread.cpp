// Thread primitives: deadline arithmetic, the timed and predicate waits, the
// caller's mutex around a wait, and the join helper.

#include <Uartix/ithread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

using tovenar::IAutoLock;
using tovenar::IConditionVariable;
using tovenar::IMutex;

namespace
{

typedef std::chrono::steady_clock Clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// True when another thread finds the mutex taken.
bool heldElsewhere(IMutex& mutex)
{
    int result = 0;
    std::thread probe([&] {
        result = pthread_mutex_trylock(&mutex.getLock());
        if (result == 0)
            pthread_mutex_unlock(&mutex.getLock());
    });
    probe.join();
    return result == EBUSY;
}

// Notifies `cv` until stopped, after a grace period: ends a wait that
// should have returned by itself, and records that it had to.
class Rescuer
{
public:
    explicit Rescuer(IConditionVariable& cv)
        : m_thread([this, &cv] {
              const Clock::time_point start = Clock::now();
              while (!m_done.load())
              {
                  if (msSince(start) > 5000)
                  {
                      m_rescued = true;
                      cv.notifyAll();
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          })
    {
    }
    ~Rescuer() { finish(); }

    bool finish()
    {
        m_done = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_rescued.load();
    }

private:
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_rescued{false};
    std::thread m_thread;
};

} // namespace

TEST(IConditionVariable, DeadlineArithmetic)
{
    struct Row
    {
        time_t sec;
        long nsec;
        unsigned int ms;
        time_t wantSec;
        long wantNsec;
    };
    const Row rows[] = {
        {10, 600000000L, 1500, 12, 100000000L}, // carry into seconds
        {10, 500000000L, 1500, 12, 0L},         // nanoseconds reach exactly 1 s
        {10, 1000L, 999, 10, 999001000L},       // no carry
        {0, 999999999L, 1, 1, 999999L},
        {7, 123L, 0, 7, 123L},
        {5, 0L, UINT_MAX, 5 + 4294967, 295000000L}, // whole range of the argument
    };
    for (const Row& row : rows)
    {
        timespec now;
        now.tv_sec = row.sec;
        now.tv_nsec = row.nsec;
        const timespec got = IConditionVariable::addMilliseconds(now, row.ms);
        EXPECT_EQ(got.tv_sec, row.wantSec) << row.sec << " s " << row.nsec << " ns + " << row.ms;
        EXPECT_EQ(got.tv_nsec, row.wantNsec) << row.sec << " s " << row.nsec << " ns + " << row.ms;
    }
}

TEST(IConditionVariable, ZeroTimeoutRunsOutAndKeepsTheMutex)
{
    IConditionVariable cv;
    IMutex mutex;
    IAutoLock lock(&mutex);
    EXPECT_TRUE(cv.timeWait(mutex, 0));
    EXPECT_TRUE(heldElsewhere(mutex));
}

TEST(IConditionVariable, NotificationWithoutWaiterIsNotKept)
{
    IConditionVariable cv;
    IMutex mutex;
    cv.notifyOne();
    cv.notifyAll();
    IAutoLock lock(&mutex);
    EXPECT_TRUE(cv.timeWait(mutex, 50));
}

TEST(IConditionVariable, FlagAlreadyTrueReturnsWithoutWaiting)
{
    IConditionVariable cv;
    IMutex mutex;
    std::atomic<bool> flag{true};
    IAutoLock lock(&mutex);

    Rescuer rescuer(cv);
    cv.wait(mutex, flag);
    EXPECT_FALSE(rescuer.finish()) << "wait() blocked although the flag was set";
    EXPECT_TRUE(heldElsewhere(mutex));

    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(cv.timeWait(mutex, 10000, flag));
    EXPECT_LT(msSince(start), 5000) << "timeWait() waited although the flag was set";
    EXPECT_TRUE(heldElsewhere(mutex));
}

TEST(IConditionVariable, FlagThatStaysFalseTimesOut)
{
    IConditionVariable cv;
    IMutex mutex;
    std::atomic<bool> flag{false};
    IAutoLock lock(&mutex);
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(cv.timeWait(mutex, 100, flag));
    EXPECT_GE(msSince(start), 100);
    EXPECT_TRUE(heldElsewhere(mutex));
}

// The absolute form: a deadline already past runs out at once, a future
// one is never cut short, and a set flag ends the wait without timing out.
TEST(IConditionVariable, WaitUntilADeadlineEndsAtItOrAtTheFlag)
{
    IConditionVariable cv;
    IMutex mutex;
    std::atomic<bool> flag{false};
    IAutoLock lock(&mutex);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    EXPECT_TRUE(cv.timeWaitUntil(mutex, now, flag));

    const timespec deadline = IConditionVariable::addMilliseconds(now, 100);
    EXPECT_TRUE(cv.timeWaitUntil(mutex, deadline, flag));
    timespec after;
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_TRUE(after.tv_sec > deadline.tv_sec ||
                (after.tv_sec == deadline.tv_sec && after.tv_nsec >= deadline.tv_nsec));
    EXPECT_TRUE(heldElsewhere(mutex));

    flag = true;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(cv.timeWaitUntil(mutex, IConditionVariable::addMilliseconds(after, 10000), flag));
    EXPECT_LT(msSince(start), 5000) << "timeWaitUntil() waited although the flag was set";
}

TEST(IConditionVariable, FlagSetAndNotifiedByAnotherThreadEndsTheWait)
{
    // The notifier takes the caller's mutex first: that only works if the
    // wait has let go of it.
    for (bool notifyAll : {false, true})
    {
        SCOPED_TRACE(notifyAll ? "notifyAll" : "notifyOne");
        IConditionVariable cv;
        IMutex mutex;
        std::atomic<bool> flag{false};
        IAutoLock lock(&mutex);
        std::thread notifier([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            {
                IAutoLock inner(&mutex);
                flag = true;
            }
            if (notifyAll)
                cv.notifyAll();
            else
                cv.notifyOne();
        });
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(cv.timeWait(mutex, 10000, flag));
        EXPECT_LT(msSince(start), 5000);
        EXPECT_TRUE(heldElsewhere(mutex));
        notifier.join();
    }
}

TEST(IConditionVariable, FlagSetWithoutTheMutexIsNeverLost)
{
    // The flag is set with no lock at all and announced at once, racing the
    // waiter's test of it; every round must end by the notification.
    IConditionVariable cv;
    IMutex mutex;
    for (int round = 0; round < 200; ++round)
    {
        std::atomic<bool> flag{false};
        std::thread notifier([&] {
            flag = true;
            cv.notifyOne();
        });
        IAutoLock lock(&mutex);
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(cv.timeWait(mutex, 10000, flag));
        notifier.join();
        ASSERT_LT(msSince(start), 5000) << "round " << round;
    }
}

TEST(IConditionVariable, UntimedWaitsReturnWithTheMutexHeld)
{
    IConditionVariable cv;
    IMutex mutex;
    std::atomic<bool> flag{false};
    IAutoLock lock(&mutex);
    std::thread notifier([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        flag = true;
        cv.notifyOne();
    });
    cv.wait(mutex, flag);
    EXPECT_TRUE(flag.load());
    EXPECT_TRUE(heldElsewhere(mutex));
    notifier.join();

    // Plain wait: ends on the notification (or spuriously); either way the
    // mutex is ours again.
    std::atomic<bool> waiting{false};
    std::thread waker([&] {
        while (!waiting.load())
            std::this_thread::yield();
        IAutoLock inner(&mutex); // taken once the waiter has let go
        cv.notifyOne();
    });
    waiting = true;
    cv.wait(mutex);
    EXPECT_TRUE(heldElsewhere(mutex));
    waker.join();
}

namespace
{

void* returnSomething(void* arg) { return arg; }

} // namespace

TEST(IThread, JoinResetsTheHandle)
{
    int marker = 0;
    tovenar::i_thread_t handle = tovenar::i_thread_t();
    ASSERT_EQ(tovenar::i_thread_create(&handle, nullptr, returnSomething, &marker), 0);
    ASSERT_NE(handle, tovenar::i_thread_t());
    tovenar::i_thread_join(handle);
    EXPECT_EQ(handle, tovenar::i_thread_t());
}
