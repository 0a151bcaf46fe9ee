// Signal/slot kit: order of calls, both ways of disconnecting, emissions
// that never overlap, and the two sides going away at the same time.

#include <Uartix/sigslot.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

typedef sigslot::multi_threaded_local policy;
typedef sigslot::signal0<policy> Signal;
typedef sigslot::has_slots<policy> Slots;

// Appends its tag to a log that outlives it, so that a call after the
// receiver's destruction would show up (and trip ASan).
class Recorder : public Slots
{
public:
    Recorder(std::string* log, char tag) : m_log(log), m_tag(tag) {}
    void onSignal() { m_log->push_back(m_tag); }
    void onOther() { m_log->push_back(static_cast<char>(m_tag - 'a' + 'A')); }

private:
    std::string* m_log;
    char m_tag;
};

} // namespace

TEST(SigSlot, EmitWithoutConnectionsDoesNothing)
{
    Signal signal;
    signal._emit();
    signal();
    EXPECT_EQ(signal.connection_count(), 0u);
}

TEST(SigSlot, SlotsRunInConnectionOrderAndDoubleConnectCallsTwice)
{
    std::string log;
    Recorder a(&log, 'a'), b(&log, 'b');
    Signal signal;
    signal.connect(&b, &Recorder::onSignal);
    signal.connect(&a, &Recorder::onSignal);
    signal.connect(&b, &Recorder::onOther);
    signal.connect(&b, &Recorder::onSignal);

    signal._emit();
    EXPECT_EQ(log, "baBb");
    signal();
    EXPECT_EQ(log, "baBbbaBb");
    EXPECT_EQ(signal.connection_count(), 4u);
    // The object records a signal once, however many connections it has.
    EXPECT_EQ(b.sender_count(), 1u);
}

TEST(SigSlot, DisconnectDropsEveryConnectionOfThatObjectOnly)
{
    std::string log;
    Recorder a(&log, 'a'), b(&log, 'b');
    Signal signal;
    signal.connect(&a, &Recorder::onSignal);
    signal.connect(&b, &Recorder::onSignal);
    signal.connect(&a, &Recorder::onOther);

    signal.disconnect(&a);
    EXPECT_EQ(a.sender_count(), 0u);
    EXPECT_EQ(b.sender_count(), 1u);
    signal();
    EXPECT_EQ(log, "b");

    // Disconnecting an object that is not connected changes nothing.
    signal.disconnect(&a);
    signal();
    EXPECT_EQ(log, "bb");
}

TEST(SigSlot, DisconnectAllEmptiesTheSignalAndItsObjectsForgetIt)
{
    std::string log;
    Recorder a(&log, 'a'), b(&log, 'b');
    Signal signal;
    signal.connect(&a, &Recorder::onSignal);
    signal.connect(&b, &Recorder::onSignal);
    signal.disconnect_all();
    EXPECT_EQ(signal.connection_count(), 0u);
    EXPECT_EQ(a.sender_count(), 0u);
    EXPECT_EQ(b.sender_count(), 0u);
    signal();
    EXPECT_EQ(log, "");

    // The signal is reusable afterwards.
    signal.connect(&b, &Recorder::onSignal);
    signal();
    EXPECT_EQ(log, "b");
}

TEST(SigSlot, DestroyedObjectIsNoLongerCalled)
{
    std::string log;
    Recorder kept(&log, 'k');
    Signal first, second;
    {
        Recorder gone(&log, 'g');
        first.connect(&gone, &Recorder::onSignal);
        first.connect(&kept, &Recorder::onSignal);
        second.connect(&gone, &Recorder::onSignal);
        EXPECT_EQ(gone.sender_count(), 2u);
    }
    EXPECT_EQ(first.connection_count(), 1u);
    EXPECT_EQ(second.connection_count(), 0u);
    first();
    second();
    EXPECT_EQ(log, "k");
}

TEST(SigSlot, ObjectDisconnectAllLeavesEverySignal)
{
    std::string log;
    Recorder r(&log, 'r');
    Signal first, second;
    first.connect(&r, &Recorder::onSignal);
    second.connect(&r, &Recorder::onOther);
    second.connect(&r, &Recorder::onSignal);
    r.disconnect_all();
    EXPECT_EQ(r.sender_count(), 0u);
    EXPECT_EQ(first.connection_count(), 0u);
    EXPECT_EQ(second.connection_count(), 0u);
    first();
    second();
    EXPECT_EQ(log, "");
}

TEST(SigSlot, DestroyedSignalIsForgottenByItsObjects)
{
    std::string log;
    Recorder r(&log, 'r');
    Signal kept;
    kept.connect(&r, &Recorder::onSignal);
    {
        Signal gone;
        gone.connect(&r, &Recorder::onSignal);
        gone.connect(&r, &Recorder::onOther);
        EXPECT_EQ(r.sender_count(), 2u);
    }
    EXPECT_EQ(r.sender_count(), 1u);
    kept();
    EXPECT_EQ(log, "r");
    // r's destructor must not touch the destroyed signal (ASan would see it).
}

namespace
{

// Counts how many emissions are inside the slot at once.
class OverlapProbe : public Slots
{
public:
    void onSignal()
    {
        const int inside = ++m_inside;
        int seen = m_maxInside.load();
        while (inside > seen && !m_maxInside.compare_exchange_weak(seen, inside))
        {
        }
        // Widen the window in which a second emission could enter.
        std::this_thread::yield();
        ++m_plainCount; // not atomic: emissions must be serialised
        --m_inside;
    }

    std::atomic<int> m_inside{0};
    std::atomic<int> m_maxInside{0};
    long m_plainCount = 0;
};

} // namespace

TEST(SigSlot, EmissionsOfOneSignalFromManyThreadsNeverOverlap)
{
    OverlapProbe probe;
    Signal signal;
    signal.connect(&probe, &OverlapProbe::onSignal);

    const int threads = 6;
    const int perThread = 2000;
    std::vector<std::thread> emitters;
    for (int t = 0; t < threads; ++t)
        emitters.emplace_back([&signal] {
            for (int i = 0; i < perThread; ++i)
                signal();
        });
    for (std::thread& t : emitters)
        t.join();

    EXPECT_EQ(probe.m_maxInside.load(), 1);
    EXPECT_EQ(probe.m_plainCount, static_cast<long>(threads) * perThread);
}

namespace
{

class Hub : public Slots
{
public:
    void onA() { ++m_a; }
    void onB() { ++m_b; }
    std::atomic<int> m_a{0};
    std::atomic<int> m_b{0};
};

} // namespace

TEST(SigSlot, DifferentSignalsMayEmitAtOnceIntoOneObject)
{
    Hub hub;
    Signal a, b;
    a.connect(&hub, &Hub::onA);
    b.connect(&hub, &Hub::onB);
    const int n = 3000;
    std::thread ta([&a] {
        for (int i = 0; i < n; ++i)
            a();
    });
    std::thread tb([&b] {
        for (int i = 0; i < n; ++i)
            b();
    });
    ta.join();
    tb.join();
    EXPECT_EQ(hub.m_a.load(), n);
    EXPECT_EQ(hub.m_b.load(), n);
}

namespace
{

class Quiet : public Slots
{
public:
    void onSignal() {}
};

// Runs both functions on their own threads, released together.
template <class F, class G>
void raceTwo(F f, G g)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::thread t1([&] {
        ++ready;
        while (!go.load())
            std::this_thread::yield();
        f();
    });
    std::thread t2([&] {
        ++ready;
        while (!go.load())
            std::this_thread::yield();
        g();
    });
    while (ready.load() < 2)
        std::this_thread::yield();
    go = true;
    t1.join();
    t2.join();
}

} // namespace

TEST(SigSlot, SignalAndObjectDestroyedAtOnceNeitherDeadlockNorLeak)
{
    // The signal locks itself then the object; the object's destructor
    // holds its own lock and needs the signal's. Several connections and a
    // second signal widen the windows.
    for (int round = 0; round < 300; ++round)
    {
        Signal* signal = new Signal;
        Signal* other = new Signal;
        Quiet* object = new Quiet;
        signal->connect(object, &Quiet::onSignal);
        signal->connect(object, &Quiet::onSignal);
        other->connect(object, &Quiet::onSignal);
        raceTwo([signal] { delete signal; }, [object] { delete object; });
        ASSERT_EQ(other->connection_count(), 0u) << "round " << round;
        delete other;
    }
}

TEST(SigSlot, ObjectDestroyedWhileTheSignalIsBusyWithOthers)
{
    // The signal keeps taking its own lock and then another object's
    // (connect, disconnect, disconnect_all) while the object's destructor
    // needs the signal's lock: the destructor must wait its turn.
    for (int round = 0; round < 200; ++round)
    {
        Signal signal;
        Quiet* object = new Quiet;
        Quiet bystander;
        signal.connect(object, &Quiet::onSignal);
        raceTwo(
            [&signal, &bystander] {
                for (int i = 0; i < 20; ++i)
                {
                    signal.connect(&bystander, &Quiet::onSignal);
                    signal.disconnect(&bystander);
                }
                signal.connect(&bystander, &Quiet::onSignal);
                signal.disconnect_all();
            },
            [object] { delete object; });
        ASSERT_EQ(signal.connection_count(), 0u);
        ASSERT_EQ(bystander.sender_count(), 0u);
    }
}

namespace
{

// Holds an emission open until the destroyer has begun.
class Gate : public Slots
{
public:
    void onSignal()
    {
        m_entered = true;
        for (int i = 0; i < 10000 && !m_destroyStarted.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Give the destructor time to find the signal busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_returned = true;
    }

    std::atomic<bool> m_entered{false};
    std::atomic<bool> m_destroyStarted{false};
    std::atomic<bool> m_returned{false};
};

class Counter : public Slots
{
public:
    explicit Counter(std::atomic<int>* calls) : m_calls(calls) {}
    void onSignal() { ++*m_calls; }

private:
    std::atomic<int>* m_calls;
};

} // namespace

TEST(SigSlot, ObjectDestroyedDuringAnEmissionWaitsForItToEnd)
{
    std::atomic<int> calls{0};
    Signal signal;
    Counter* object = new Counter(&calls);
    Gate gate;
    // The object's slot runs first, so nothing calls it once it is dying.
    signal.connect(object, &Counter::onSignal);
    signal.connect(&gate, &Gate::onSignal);

    std::thread emitter([&signal] { signal(); });
    for (int i = 0; i < 10000 && !gate.m_entered.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(gate.m_entered.load());

    gate.m_destroyStarted = true;
    delete object; // must block until the emission has released the signal
    EXPECT_TRUE(gate.m_returned.load());
    emitter.join();

    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(signal.connection_count(), 1u);
    signal.disconnect(&gate);
    EXPECT_EQ(gate.sender_count(), 0u);
}

TEST(SigSlot, CallablesAreConnectedWhileTheirHandleLives)
{
    Signal signal;
    std::vector<int> calls;
    sigslot::connection first = signal.connect([&] { calls.push_back(1); });
    {
        sigslot::connection second = signal.connect([&] { calls.push_back(2); });
        signal._emit();
    } // the second handle goes: its callable is disconnected
    signal._emit();
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 1}));

    sigslot::connection moved = std::move(first);
    EXPECT_TRUE(moved.connected());
    signal._emit();
    moved.disconnect();
    EXPECT_FALSE(moved.connected());
    signal._emit();
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 1, 1}));
    EXPECT_EQ(signal.connection_count(), 0u);
}

TEST(SigSlot, HandleOutlivingItsSignalDisconnectsSafely)
{
    sigslot::connection handle;
    {
        Signal signal;
        handle = signal.connect([] {});
        EXPECT_EQ(signal.connection_count(), 1u);
    }
    EXPECT_TRUE(handle.connected());
    handle.disconnect(); // the signal is gone: nothing to reach
    EXPECT_FALSE(handle.connected());
}

TEST(SigSlot, DisconnectDuringAnEmissionWaitsForTheCallable)
{
    Signal signal;
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    auto state = std::make_shared<std::string>("alive");
    sigslot::connection handle = signal.connect([&inside, &finished, state] {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The callable and what it captured are still there.
        finished = *state == "alive";
    });
    state.reset();
    std::thread emitter([&] { signal._emit(); });
    while (!inside)
        std::this_thread::yield();
    handle.disconnect();
    EXPECT_TRUE(finished.load());
    emitter.join();
}

namespace
{

// Logs the argument it is given, with its tag in front.
class ArgumentRecorder : public Slots
{
public:
    ArgumentRecorder(std::string* log, char tag) : m_log(log), m_tag(tag) {}
    void onValue(const std::string& value) { m_log->append(1, m_tag).append(value); }
    void onNumber(int value) { m_log->append(1, m_tag).append(std::to_string(value)); }

private:
    std::string* m_log;
    char m_tag;
};

} // namespace

TEST(SigSlot, OneArgumentSignalPassesItToEverySlotInOrder)
{
    std::string log;
    ArgumentRecorder a(&log, 'a'), b(&log, 'b');
    sigslot::signal1<const std::string&, policy> text;
    sigslot::signal1<int, policy> number;
    text.connect(&b, &ArgumentRecorder::onValue);
    text.connect(&a, &ArgumentRecorder::onValue);
    number.connect(&a, &ArgumentRecorder::onNumber);

    text._emit("x");
    text("y");
    number._emit(7);
    EXPECT_EQ(log, "bxaxbyaya7");
    EXPECT_EQ(text.connection_count(), 2u);
    EXPECT_EQ(b.sender_count(), 1u);
    EXPECT_EQ(a.sender_count(), 2u);

    text.disconnect(&b);
    log.clear();
    text._emit("z");
    EXPECT_EQ(log, "az");
    EXPECT_EQ(b.sender_count(), 0u);
}

TEST(SigSlot, OneArgumentSignalAndObjectsForgetEachOtherOnDestruction)
{
    std::string log;
    ArgumentRecorder kept(&log, 'k');
    sigslot::signal1<int, policy> number;
    {
        ArgumentRecorder gone(&log, 'g');
        number.connect(&gone, &ArgumentRecorder::onNumber);
        number.connect(&kept, &ArgumentRecorder::onNumber);
    }
    number._emit(1);
    EXPECT_EQ(log, "k1");
    EXPECT_EQ(number.connection_count(), 1u);
    {
        sigslot::signal1<int, policy> shortLived;
        shortLived.connect(&kept, &ArgumentRecorder::onNumber);
        EXPECT_EQ(kept.sender_count(), 2u);
    }
    EXPECT_EQ(kept.sender_count(), 1u);
}
