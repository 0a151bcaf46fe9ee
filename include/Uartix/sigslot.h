/**
 * @file sigslot.h
 * @brief A small signal/slot kit: signals without arguments (signal0) or
 *        with one (signal1) that call member functions of slot holders,
 *        with one mutex per object.
 *
 * Threads: every signal and every slot holder has its own non-recursive
 * lock. An emission holds the signal's lock while its slots run, so
 * emissions of one signal never overlap, and a slot must not connect to,
 * disconnect from or emit the signal that is calling it. Emissions of
 * different signals may run at the same time on different threads.
 *
 * Lock order: a signal takes its own lock, then the slot holder's. A slot
 * holder being destroyed needs the opposite order; it only ever try-locks a
 * signal and backs off when the signal is busy, so the two never deadlock.
 *
 * Lifetime: whichever side is destroyed first disconnects itself from the
 * other. A slot holder must still outlive any emission that may call it;
 * its derived part is gone before its base destructor disconnects it.
 *
 * Any callable (a lambda, a function object) can be connected as well; the
 * connection lasts as long as the returned sigslot::connection handle.
 */
#ifndef UARTIX_SIGSLOT_H
#define UARTIX_SIGSLOT_H

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace sigslot
{

/// Lock policy: one default (non-recursive) pthread mutex per object.
class multi_threaded_local
{
public:
    multi_threaded_local() { pthread_mutex_init(&m_mutex, nullptr); }
    virtual ~multi_threaded_local() { pthread_mutex_destroy(&m_mutex); }

    multi_threaded_local(const multi_threaded_local&) = delete;
    multi_threaded_local& operator=(const multi_threaded_local&) = delete;

    /// Waits for the lock and takes it.
    virtual void lock() { pthread_mutex_lock(&m_mutex); }
    /// Releases the lock, which the calling thread holds.
    virtual void unlock() { pthread_mutex_unlock(&m_mutex); }
    /// Takes the lock only if it is free; true when it was taken.
    virtual bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }

private:
    pthread_mutex_t m_mutex;
};

/// Scoped holder of a policy lock.
template <class mt_policy>
class lock_block
{
public:
    /// Takes the lock of @p mtx, waiting for it; the destructor releases it.
    explicit lock_block(mt_policy* mtx) : m_mutex(mtx) { m_mutex->lock(); }
    ~lock_block() { m_mutex->unlock(); }

    lock_block(const lock_block&) = delete;
    lock_block& operator=(const lock_block&) = delete;

private:
    mt_policy* m_mutex;
};

template <class mt_policy>
class has_slots;

/// Handle of a callable connected to a signal: the connection lasts as
/// long as the handle (or until disconnect()). Movable, not copyable.
class connection
{
public:
    connection() = default;
    /// Takes over another handle's connection, which that handle then no
    /// longer has.
    connection(connection&&) noexcept = default;
    /// Takes over another handle's connection and drops the one this handle had.
    connection& operator=(connection&&) noexcept = default;
    ~connection() = default;

    /// Drops the connection; once it returns the callable is not called
    /// again. Harmless when already disconnected.
    void disconnect() { m_slot.reset(); }
    /// True while the handle holds its callable: until disconnect() or a move
    /// away, even after the signal has gone.
    bool connected() const { return m_slot != nullptr; }

    /// Owner of the callable; its destruction disconnects it.
    struct holder
    {
        virtual ~holder() {}
    };
    /// A handle that owns @p slot; signal0::connect() makes it.
    explicit connection(std::unique_ptr<holder> slot) : m_slot(std::move(slot)) {}

private:
    std::unique_ptr<holder> m_slot;
};

/// What every connection tells its signal: whom it calls.
template <class mt_policy>
class _connection_base
{
public:
    virtual ~_connection_base() {}
    /// The slot holder this connection calls.
    virtual has_slots<mt_policy>* getdest() const = 0;
};

/// One connection of a signal without arguments.
template <class mt_policy>
class _connection_base0 : public _connection_base<mt_policy>
{
public:
    /// Calls the slot.
    virtual void emit() = 0;
};

/// One connection of a signal with one argument.
template <class arg1_type, class mt_policy>
class _connection_base1 : public _connection_base<mt_policy>
{
public:
    /// Calls the slot with @p a1.
    virtual void emit(arg1_type a1) = 0;
};

/**
 * The part of a signal that a slot holder reaches into, and the handling
 * of connections that signals of every arity share. Nothing here is
 * virtual on purpose: a slot holder being destroyed calls it while the
 * signal may be in its own destructor on another thread, and a virtual
 * call would read the signal's vtable pointer as that destructor rewrites
 * it. For the same reason the policy lock is called non-virtually.
 */
template <class mt_policy>
class _signal_base : public mt_policy
{
public:
    _signal_base(const _signal_base&) = delete;
    _signal_base& operator=(const _signal_base&) = delete;

    /// Takes this signal's lock if it is free (true when taken), without a
    /// virtual call: for a slot holder that disconnects itself.
    bool sender_try_lock() { return mt_policy::try_lock(); }
    /// Releases the lock that sender_try_lock() took.
    void sender_unlock() { mt_policy::unlock(); }

    /// Drops every connection to @p pslot. The caller holds both this
    /// signal's lock and the slot holder's; nothing is called on the holder.
    void slot_detach_locked(has_slots<mt_policy>* pslot) { remove_connections_to(pslot); }

    /// Drops every connection; each connected object forgets this signal.
    /// Any thread but one emitting this signal.
    void disconnect_all()
    {
        lock_block<mt_policy> lock(this);
        for (std::size_t i = 0; i < this->m_connected_slots.size(); ++i)
        {
            // Tell each object once only: as soon as it has forgotten this
            // signal it may finish its destructor on another thread, so a
            // second call for a later connection could reach freed memory.
            has_slots<mt_policy>* dest = this->m_connected_slots[i]->getdest();
            bool told = false;
            for (std::size_t j = 0; j < i && !told; ++j)
                told = this->m_connected_slots[j]->getdest() == dest;
            if (!told)
                dest->signal_disconnect(this);
        }
        for (std::size_t i = 0; i < this->m_connected_slots.size(); ++i)
            delete this->m_connected_slots[i];
        this->m_connected_slots.clear();
    }

    /// Drops every connection to @p pclass, which then forgets this signal.
    /// Nothing happens when it is not connected.
    void disconnect(has_slots<mt_policy>* pclass)
    {
        lock_block<mt_policy> lock(this);
        if (this->remove_connections_to(pclass))
            pclass->signal_disconnect(this);
    }

    /// Number of connections (a pair connected twice counts twice).
    std::size_t connection_count()
    {
        lock_block<mt_policy> lock(this);
        return this->m_connected_slots.size();
    }

protected:
    _signal_base() {}
    ~_signal_base() override {}

    /// Frees the connections to @p pslot; true when there was one. With
    /// this signal's lock held.
    bool remove_connections_to(has_slots<mt_policy>* pslot)
    {
        bool found = false;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < m_connected_slots.size(); ++i)
        {
            if (m_connected_slots[i]->getdest() == pslot)
            {
                delete m_connected_slots[i];
                found = true;
            }
            else
            {
                m_connected_slots[kept++] = m_connected_slots[i];
            }
        }
        m_connected_slots.resize(kept);
        return found;
    }

    /// The connections (owned), in the order they were made; guarded by this
    /// signal's lock.
    std::vector<_connection_base<mt_policy>*> m_connected_slots;
};

/**
 * Base of every object that owns slots: keeps the set of signals connected
 * to it, so that it can disconnect from all of them when it goes away.
 */
template <class mt_policy>
class has_slots : public mt_policy
{
public:
    has_slots() {}

    has_slots(const has_slots&) = delete;
    has_slots& operator=(const has_slots&) = delete;

    /// Disconnects from every signal; afterwards no signal calls this object.
    ~has_slots() override { disconnect_all(); }

    /// Disconnects this object from every signal connected to it. Any
    /// thread except one inside an emission of one of those signals (it
    /// would wait for itself). Returns once the set of senders is empty.
    void disconnect_all()
    {
        unsigned int attempt = 0;
        for (;;)
        {
            this->lock();
            typename sender_set::iterator it = m_senders.begin();
            while (it != m_senders.end())
            {
                _signal_base<mt_policy>* sender = *it;
                // A sender in the set has not finished disconnecting from us
                // (that needs our lock), so it is still alive here.
                if (sender->sender_try_lock())
                {
                    sender->slot_detach_locked(this);
                    sender->sender_unlock();
                    it = m_senders.erase(it);
                }
                else
                {
                    ++it;
                }
            }
            const bool done = m_senders.empty();
            this->unlock();
            if (done)
                return;
            // The busy signal is emitting or waits for our lock; let it on.
            back_off(attempt++);
        }
    }

    /// Number of distinct signals connected to this object.
    std::size_t sender_count()
    {
        lock_block<mt_policy> lock(this);
        return m_senders.size();
    }

    /// Called by a signal, with the signal's lock held, once it has
    /// connected to this object.
    void signal_connect(_signal_base<mt_policy>* sender)
    {
        // Non-virtual lock: this object may already be in its destructor
        // on another thread (see _signal_base).
        mt_policy::lock();
        m_senders.insert(sender);
        mt_policy::unlock();
    }

    /// Called by a signal, with the signal's lock held, once it has dropped
    /// all its connections to this object.
    void signal_disconnect(_signal_base<mt_policy>* sender)
    {
        mt_policy::lock();
        m_senders.erase(sender);
        mt_policy::unlock();
    }

private:
    typedef std::set<_signal_base<mt_policy>*> sender_set;

    static void back_off(unsigned int attempt)
    {
        if (attempt < 8)
        {
            sched_yield();
            return;
        }
        const timespec pause = {0, 50000}; // 50 us
        nanosleep(&pause, nullptr);
    }

    sender_set m_senders;
};

/// A connection of a signal0 to a member function of a slot holder.
template <class desttype, class mt_policy>
class _connection0 : public _connection_base0<mt_policy>
{
public:
    /// Connects to @p pmemfun of @p pobject.
    _connection0(desttype* pobject, void (desttype::*pmemfun)())
        : m_pobject(pobject), m_pmemfun(pmemfun)
    {
    }

    void emit() override { (m_pobject->*m_pmemfun)(); }
    has_slots<mt_policy>* getdest() const override { return m_pobject; }

private:
    desttype* m_pobject;
    void (desttype::*m_pmemfun)();
};

/**
 * A signal without arguments. Connections are kept, and called, in the
 * order they were made; the same pair connected twice is called twice.
 */
template <class mt_policy>
class signal0 : public _signal_base<mt_policy>
{
public:
    signal0() {}

    signal0(const signal0&) = delete;
    signal0& operator=(const signal0&) = delete;

    /// Disconnects from every connected object.
    ~signal0() override { this->disconnect_all(); }

    /// Appends a connection to @p pmemfun of @p pclass, a live slot holder
    /// derived from has_slots<mt_policy>. Any thread but one emitting this
    /// signal.
    template <class desttype>
    void connect(desttype* pclass, void (desttype::*pmemfun)())
    {
        lock_block<mt_policy> lock(this);
        this->m_connected_slots.push_back(new _connection0<desttype, mt_policy>(pclass, pmemfun));
        pclass->signal_connect(this);
    }

    /// Connects any callable taking no arguments (a lambda, a function
    /// object). It stays connected while the returned handle lives, until
    /// its disconnect(), or until this signal goes; the callable is called
    /// on the emitting thread like any slot. Keep the handle, and disconnect
    /// it from any thread but one inside this signal's emission.
    template <class Callable>
    [[nodiscard]] connection connect(Callable&& callable);

    /// Calls every connection in order on the calling thread, holding this
    /// signal's lock throughout; returns after the last slot has returned.
    void _emit()
    {
        lock_block<mt_policy> lock(this);
        for (std::size_t i = 0; i < this->m_connected_slots.size(); ++i)
            static_cast<_connection_base0<mt_policy>*>(this->m_connected_slots[i])->emit();
    }

    /// Same as _emit().
    void operator()() { _emit(); }

};

/// A connection of a signal1 to a member function that takes its argument.
template <class desttype, class arg1_type, class mt_policy>
class _connection1 : public _connection_base1<arg1_type, mt_policy>
{
public:
    /// Connects to @p pmemfun of @p pobject, which gets the signal's argument.
    _connection1(desttype* pobject, void (desttype::*pmemfun)(arg1_type))
        : m_pobject(pobject), m_pmemfun(pmemfun)
    {
    }

    void emit(arg1_type a1) override { (m_pobject->*m_pmemfun)(a1); }
    has_slots<mt_policy>* getdest() const override { return m_pobject; }

private:
    desttype* m_pobject;
    void (desttype::*m_pmemfun)(arg1_type);
};

/**
 * A signal with one argument, passed to every slot as @p arg1_type (a
 * const reference passes the emitter's object itself). Otherwise as
 * signal0: same order, same locking, same rules for slots.
 */
template <class arg1_type, class mt_policy>
class signal1 : public _signal_base<mt_policy>
{
public:
    signal1() {}

    signal1(const signal1&) = delete;
    signal1& operator=(const signal1&) = delete;

    /// Disconnects from every connected object.
    ~signal1() override { this->disconnect_all(); }

    /// As signal0::connect(), for a member function taking @p arg1_type.
    template <class desttype>
    void connect(desttype* pclass, void (desttype::*pmemfun)(arg1_type))
    {
        lock_block<mt_policy> lock(this);
        this->m_connected_slots.push_back(
            new _connection1<desttype, arg1_type, mt_policy>(pclass, pmemfun));
        pclass->signal_connect(this);
    }

    /// Calls every connection in order with @p a1, as signal0::_emit().
    void _emit(arg1_type a1)
    {
        lock_block<mt_policy> lock(this);
        for (std::size_t i = 0; i < this->m_connected_slots.size(); ++i)
            static_cast<_connection_base1<arg1_type, mt_policy>*>(this->m_connected_slots[i])
                ->emit(a1);
    }

    /// Same as _emit().
    void operator()(arg1_type a1) { _emit(a1); }
};

/// A slot holder that owns a callable, so that a callable is connected by
/// the same safe mechanism as a member function.
template <class mt_policy>
class _callable_slot : public has_slots<mt_policy>, public connection::holder
{
public:
    /// Owns @p callable until the slot goes.
    explicit _callable_slot(std::function<void()> callable) : m_callable(std::move(callable)) {}
    // Disconnected before the callable goes, so that no emission can still
    // be calling it (the base would disconnect only after it is gone).
    ~_callable_slot() override { this->disconnect_all(); }
    /// Calls the callable: the member function that the signal connects to.
    void call() { m_callable(); }

private:
    std::function<void()> m_callable;
};

template <class mt_policy>
template <class Callable>
connection signal0<mt_policy>::connect(Callable&& callable)
{
    auto slot = std::make_unique<_callable_slot<mt_policy>>(std::function<void()>(std::forward<Callable>(callable)));
    connect(slot.get(), &_callable_slot<mt_policy>::call);
    return connection(std::move(slot));
}

} // namespace sigslot

#endif // UARTIX_SIGSLOT_H
