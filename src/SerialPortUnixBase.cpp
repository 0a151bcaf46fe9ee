#include "Uartix/SerialPortUnixBase.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>

#include "LineConfig.h"

using namespace tovenar;

namespace
{

// Waiting for the rest of a partial chunk (1 to minimum-1 bytes there).
constexpr long kPartialWaitNs = 500L * 1000L;
// Back-off while the device reports hang-up or an error, so that a pulled
// cable does not turn the wait into a spin.
constexpr long kFaultBackoffNs = 5L * 1000L * 1000L;

// A pass reads at least this much when bytes are waiting: more may arrive
// while the pass runs, and taking them at once saves passes under load.
constexpr size_t kMinReadBlock = 16 * 1024;

// Set on a receive thread to the backend it serves, so that closePort() can
// tell when it is called from one of that backend's slots.
thread_local const UartixUnixBase* t_receiveOwner = nullptr;
// The device that this receive thread counted its bytes on, and how many
// synchronous device reads had happened when it counted them.
thread_local const void* t_countedLink = nullptr;
thread_local unsigned int t_countedReads = 0;

} // namespace

/// One open device: its descriptor and a wake-up descriptor that closing
/// signals. Whoever uses the descriptor holds a reference, so the descriptor
/// is closed only once the last user (receive thread, reader, writer) lets go.
struct UartixUnixBase::Link
{
    int fd;
    int wakeFd;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> exited{false};

    Link(int deviceFd, int eventFd) : fd(deviceFd), wakeFd(eventFd) {}

    ~Link()
    {
        ::close(wakeFd);
        ::close(fd);
    }

    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    void requestStop()
    {
        stopRequested.store(true);
        const uint64_t one = 1;
        // The counter is never read back: once closing, every wait wakes.
        ssize_t written = ::write(wakeFd, &one, sizeof one);
        (void)written;
    }

    bool stopping() const { return stopRequested.load(); }

    /// Sleeps for @p ns unless a stop is requested first.
    void backOff(long ns) const
    {
        pollfd wake = {wakeFd, POLLIN, 0};
        const timespec timeout = {0, ns};
        ppoll(&wake, 1, &timeout, nullptr);
    }

    /// Waits until the device has input (or hangs up or fails) or a stop is
    /// requested. False when the device reported hang-up or an error.
    bool waitReadable() const
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0)
            return errno == EINTR;
        return (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
    }
};

namespace
{

struct ThreadStart
{
    UartixUnixBase* backend;
    std::shared_ptr<void> link; // keeps the device alive for the thread
};

} // namespace

UartixUnixBase::UartixUnixBase() : UartixUnixBase(std::string()) {}

UartixUnixBase::UartixUnixBase(const std::string& portName)
    : UartixBase()
    , m_portName(portName)
    , m_baudRate(9600)
    , m_parity(ParityNone)
    , m_dataBits(DataBits8)
    , m_stopbits(StopOne)
    , m_flowControl(FlowNone)
    , m_readBufferSize(4096)
    , fd(-1)
    , m_monitorThread(i_thread_t())
    , m_isThreadRunning(false)
    , p_buffer(new RingBuffer<char>(m_readBufferSize))
{
}

UartixUnixBase::~UartixUnixBase()
{
    closeLink(true);
    reapThreads(true);
    IAutoLock lock(&m_bufferMutex);
    delete p_buffer;
    p_buffer = nullptr;
}

void UartixUnixBase::init(std::string portName, int baudRate, Parity parity, DataBits dataBits,
                          StopBits stopbits, FlowControl flowControl, unsigned int readBufferSize)
{
    {
        IAutoLock lock(&m_settingsMutex);
        m_portName = portName;
        m_baudRate = baudRate;
        m_parity = parity;
        m_dataBits = dataBits;
        m_stopbits = stopbits;
        m_flowControl = flowControl;
        m_readBufferSize = readBufferSize;
    }
    // Replaced under the ring lock, so a running receive thread simply
    // appends to the new ring from its next pass on.
    IAutoLock lock(&m_bufferMutex);
    delete p_buffer;
    p_buffer = nullptr;
    try
    {
        p_buffer = new RingBuffer<char>(readBufferSize);
    }
    catch (const std::bad_alloc&)
    {
        // A capacity the machine cannot give: keep the port usable with
        // the default capacity rather than without any buffer.
        p_buffer = new RingBuffer<char>(4096);
    }
}

bool UartixUnixBase::openPort()
{
    IAutoLock lock(p_mutex);
    reapThreads(false);

    if (currentLink())
    {
        // One receive thread and one descriptor per port: a second open is refused.
        m_lastError = OpenError;
        return false;
    }

    std::string name;
    int baudRate;
    Parity parity;
    DataBits dataBits;
    StopBits stopbits;
    FlowControl flowControl;
    {
        IAutoLock settings(&m_settingsMutex);
        name = m_portName;
        baudRate = m_baudRate;
        parity = m_parity;
        dataBits = m_dataBits;
        stopbits = m_stopbits;
        flowControl = m_flowControl;
    }

    const int deviceFd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (deviceFd == -1)
    {
        const int openErrno = errno;
        char message[256];
        std::snprintf(message, sizeof message, "open port error: Unable to open %s", name.c_str());
        errno = openErrno;
        std::perror(message);
        m_lastError = OpenError;
        return false;
    }

    // Blocking from here on: the waits are done with poll().
    if (::fcntl(deviceFd, F_SETFL, 0) < 0)
    {
        ::close(deviceFd);
        m_lastError = SystemError;
        return false;
    }

    if (uartSet(deviceFd, baudRate, parity, dataBits, stopbits, flowControl) == -1)
    {
        std::fputs("uart set failed\n", stderr);
        ::close(deviceFd);
        m_lastError = InvalidParameterError;
        return false;
    }

    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd == -1)
    {
        ::close(deviceFd);
        m_lastError = SystemError;
        return false;
    }

    // The thread starts before the link is published: a concurrent close
    // then either sees no open port or a port whose thread it can stop. The
    // thread's first read waits for the port lock, held until we return.
    auto link = std::make_shared<Link>(deviceFd, wakeFd);
    m_isThreadRunning = true;
    if (!startThreadMonitor(link))
    {
        m_isThreadRunning = false;
        m_lastError = SystemError;
        return false; // `link` closes the descriptor
    }
    IAutoLock links(&m_linkMutex);
    p_link = link;
    fd = deviceFd;
    return true;
}

void UartixUnixBase::closePort()
{
    // A slot on our own receive thread cannot join that thread.
    closeLink(t_receiveOwner != this);
}

void UartixUnixBase::closePortNoWait()
{
    closeLink(false);
}

void UartixUnixBase::closeLink(bool mayWait)
{
    std::shared_ptr<Link> link;
    {
        IAutoLock links(&m_linkMutex);
        link.swap(p_link);
        fd = -1;
    }
    if (link)
        stopThreadMonitor(link, mayWait);
    // The descriptor closes when `link` and its last other user let go.
}

bool UartixUnixBase::isOpened()
{
    return fd.load() != -1;
}

std::shared_ptr<UartixUnixBase::Link> UartixUnixBase::currentLink()
{
    IAutoLock links(&m_linkMutex);
    return p_link;
}

int UartixUnixBase::readRing(void* data, unsigned int size)
{
    IAutoLock lock(&m_bufferMutex);
    if (p_buffer == nullptr)
        return 0;
    return p_buffer->read(static_cast<char*>(data), size);
}

int UartixUnixBase::readData(void* data, int size)
{
    if (size < 0)
        return -1;
    IAutoLock lock(p_mutex);
    std::shared_ptr<Link> link = currentLink();
    if (!link)
    {
        m_lastError = NotOpenError;
        return -1;
    }

    // What the receive thread already took is older than anything still on
    // the device, so it is handed out first in both modes.
    const int fromRing = readRing(data, static_cast<unsigned int>(size));
    if (m_operateMode.load(std::memory_order_relaxed) == AsynchronousOperate || fromRing > 0 ||
        size == 0)
        return fromRing;

    // Synchronous: wait for input without a blocking read(), so that
    // closePort() wakes the wait. The receive thread cannot take bytes
    // meanwhile: it reads under the port lock that this call holds.
    while (true)
    {
        const bool healthy = link->waitReadable();
        if (link->stopping())
            return -1;
        int waiting = 0;
        if (healthy && ::ioctl(link->fd, FIONREAD, &waiting) == 0 && waiting == 0)
            continue; // woken without data (a signal): wait again
        const int length = static_cast<int>(::read(link->fd, data, static_cast<size_t>(size)));
        ++m_deviceReads;
        return length;
    }
}

int UartixUnixBase::readAllData(void* data)
{
    int count = 0;
    {
        IAutoLock lock(&m_bufferMutex);
        if (p_buffer != nullptr)
            count = static_cast<int>(p_buffer->getUsedLen());
    }
    if (m_operateMode.load(std::memory_order_relaxed) == SynchronousOperate)
    {
        std::shared_ptr<Link> link = currentLink();
        int waiting = 0;
        if (link && ::ioctl(link->fd, FIONREAD, &waiting) == 0)
            count += waiting;
    }
    return readData(data, count);
}

int UartixUnixBase::readLineData(void* data, int size)
{
    (void)data;
    if (size < 0)
        return -1;
    IAutoLock lock(p_mutex);
    if (!isOpened())
        m_lastError = NotOpenError;
    return -1;
}

int UartixUnixBase::writeData(const void* data, int size)
{
    if (size < 0)
        return -1;
    std::shared_ptr<Link> link = currentLink();
    if (!link)
    {
        m_lastError = NotOpenError;
        return -1;
    }
    IAutoLock lock(&m_writeMutex);
    return static_cast<int>(::write(link->fd, data, static_cast<size_t>(size)));
}

int UartixUnixBase::readDataUnix(void* data, int size)
{
    IAutoLock lock(p_mutex);
    std::shared_ptr<Link> link = currentLink();
    if (!link || link.get() != t_countedLink)
    {
        // The receive thread finds its port closed (or already reopened on
        // another descriptor) only while it is being stopped, which is no
        // error of the application's.
        if (t_receiveOwner != this)
            m_lastError = NotOpenError;
        return -1;
    }
    // Only this thread and synchronous readers read the device. If one of
    // them read since the bytes were counted, they may be gone, and a
    // blocking read must not wait for input with the port lock held.
    if (m_deviceReads.load() != t_countedReads)
    {
        pollfd readable = {link->fd, POLLIN, 0};
        if (::poll(&readable, 1, 0) != 1 || (readable.revents & POLLIN) == 0)
            return 0;
    }
    // At least one byte is there, so this read returns at once with all
    // that has arrived, up to the size of the block.
    const int length = static_cast<int>(::read(link->fd, data, static_cast<size_t>(size)));
    if (length > 0)
    {
        IAutoLock ring(&m_bufferMutex);
        if (p_buffer != nullptr)
            p_buffer->write(static_cast<const char*>(data), static_cast<unsigned int>(length));
    }
    return length;
}

void UartixUnixBase::setDebugModel(bool isDebug)
{
    (void)isDebug;
}

void UartixUnixBase::setReadIntervalTimeout(unsigned int msecs)
{
    m_readIntervalTimeoutMS.store(msecs, std::memory_order_relaxed);
}

void UartixUnixBase::setMinByteReadNotify(unsigned int minByteReadNotify)
{
    m_minByteReadNotify.store(minByteReadNotify, std::memory_order_relaxed);
}

int UartixUnixBase::getLastError() const
{
    return m_lastError.load(std::memory_order_relaxed);
}

void UartixUnixBase::clearError()
{
    m_lastError = NoError;
}

// The stored settings are guarded by a lock of their own, never the port
// lock, so that setters and getters do not wait behind a synchronous read.
template <class T>
void UartixUnixBase::storeSetting(T& field, const T& value)
{
    IAutoLock lock(&m_settingsMutex);
    field = value;
}

template <class T>
T UartixUnixBase::loadSetting(const T& field) const
{
    IAutoLock lock(&m_settingsMutex);
    return field;
}

void UartixUnixBase::setPortName(std::string portName)
{
    storeSetting(m_portName, portName);
}

std::string UartixUnixBase::getPortName() const
{
    return loadSetting(m_portName);
}

void UartixUnixBase::setBaudRate(int baudRate)
{
    storeSetting(m_baudRate, baudRate);
}

int UartixUnixBase::getBaudRate() const
{
    return loadSetting(m_baudRate);
}

void UartixUnixBase::setParity(Parity parity)
{
    storeSetting(m_parity, parity);
}

Parity UartixUnixBase::getParity() const
{
    return loadSetting(m_parity);
}

void UartixUnixBase::setDataBits(DataBits dataBits)
{
    storeSetting(m_dataBits, dataBits);
}

DataBits UartixUnixBase::getDataBits() const
{
    return loadSetting(m_dataBits);
}

void UartixUnixBase::setStopBits(StopBits stopbits)
{
    storeSetting(m_stopbits, stopbits);
}

StopBits UartixUnixBase::getStopBits() const
{
    return loadSetting(m_stopbits);
}

void UartixUnixBase::setFlowControl(FlowControl flowControl)
{
    storeSetting(m_flowControl, flowControl);
}

FlowControl UartixUnixBase::getFlowControl() const
{
    return loadSetting(m_flowControl);
}

void UartixUnixBase::setReadBufferSize(unsigned int size)
{
    storeSetting(m_readBufferSize, size);
}

unsigned int UartixUnixBase::getReadBufferSize() const
{
    return loadSetting(m_readBufferSize);
}

void UartixUnixBase::setDtr(bool set)
{
    (void)set;
}

void UartixUnixBase::setRts(bool set)
{
    (void)set;
}

bool UartixUnixBase::isThreadRunning()
{
    return m_isThreadRunning.load();
}

bool UartixUnixBase::startThreadMonitor(const std::shared_ptr<Link>& link)
{
    auto* start = new ThreadStart{this, link};
    IAutoLock threads(&m_threadMutex);
    if (m_monitorThread != i_thread_t())
        m_retiredThreads.emplace_back(m_monitorThread, m_threadLink);
    m_monitorThread = i_thread_t();
    if (i_thread_create(&m_monitorThread, nullptr, &UartixUnixBase::commThreadMonitor, start) != 0)
    {
        m_monitorThread = i_thread_t();
        delete start;
        std::fputs("Create read thread error.", stdout);
        std::fflush(stdout);
        return false;
    }
    m_threadLink = link;
    return true;
}

bool UartixUnixBase::stopThreadMonitor(const std::shared_ptr<Link>& link, bool mayWait)
{
    m_isThreadRunning = false;
    link->requestStop();

    i_thread_t handle;
    {
        IAutoLock threads(&m_threadMutex);
        handle = m_monitorThread;
        m_monitorThread = i_thread_t();
        std::shared_ptr<Link> threadLink;
        threadLink.swap(m_threadLink);
        if (handle != i_thread_t() && !mayWait)
        {
            // Joined later, once it has left the slot that closed the port.
            m_retiredThreads.emplace_back(handle, threadLink);
            return true;
        }
    }
    // Joined without holding any lock: the thread's last pass, its slots
    // included, may still take the port's locks.
    if (handle != i_thread_t())
        i_thread_join(handle);
    return true;
}

void UartixUnixBase::reapThreads(bool all)
{
    std::vector<i_thread_t> finished;
    {
        IAutoLock threads(&m_threadMutex);
        for (auto it = m_retiredThreads.begin(); it != m_retiredThreads.end();)
        {
            if (all || !it->second || it->second->exited.load())
            {
                finished.push_back(it->first);
                it = m_retiredThreads.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    // Joined without the lock, like the current thread in stopThreadMonitor.
    for (i_thread_t& handle : finished)
        i_thread_join(handle);
}

void* UartixUnixBase::commThreadMonitor(void* pParam)
{
    if (pParam == nullptr)
        return nullptr;
    auto* start = static_cast<ThreadStart*>(pParam);
    UartixUnixBase* self = start->backend;
    std::shared_ptr<Link> link = std::static_pointer_cast<Link>(start->link);
    delete start;

    t_receiveOwner = self;
    t_countedLink = link.get();
    std::vector<char> block;
    // The own link is tested first: after a close that did not wait, the
    // backend may already serve a new link, and this thread must not go on.
    while (!link->stopping() && self->isThreadRunning())
    {
        int count = 0;
        t_countedReads = self->m_deviceReads.load();
        const bool countKnown = ::ioctl(link->fd, FIONREAD, &count) == 0;
        if (!countKnown)
            count = 0;
        const unsigned int minimum = self->getMinByteReadNotify();
        if (static_cast<unsigned int>(count) < minimum)
        {
            if (!countKnown)
                link->backOff(kFaultBackoffNs);
            else if (count == 0)
            {
                if (!link->waitReadable())
                    link->backOff(kFaultBackoffNs);
            }
            else
                link->backOff(kPartialWaitNs);
            continue;
        }

        // Every waiting byte is read in this one pass; with a minimum of 0
        // and nothing waiting, the pass reads nothing and still announces.
        int length = 0;
        if (count > 0)
        {
            const size_t wanted = std::max(static_cast<size_t>(count), kMinReadBlock);
            if (block.size() < wanted)
                block.resize(wanted);
            length = static_cast<int>(block.size());
        }
        self->readDataUnix(block.data(), length);
        if (link->stopping())
            break; // closed during the pass: no emission after close
        self->readReady._emit();
    }
    t_receiveOwner = nullptr;
    link->exited.store(true);
    return nullptr;
}

int UartixUnixBase::uartSet(int fd, int baudRate, Parity parity, DataBits dataBits,
                            StopBits stopbits, FlowControl flowControl)
{
    return uartix_detail::uartSet(fd, baudRate, parity, dataBits, stopbits, flowControl);
}

int UartixUnixBase::rate2Constant(int baudrate)
{
    return uartix_detail::rate2Constant(baudrate);
}
