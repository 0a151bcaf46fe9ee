#include "server/ServerLoop.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "Uartix/SerialPortServer.h"

using namespace tovenar;

namespace uartix_detail
{

ServerLoop::ServerLoop()
    : m_control(m_port), m_wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), m_writer(m_port, m_control, m_wakeFd)
{
}

ServerLoop::~ServerLoop()
{
    stop();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void ServerLoop::onReadReady()
{
    // A pass the loop runs itself is followed by a pump: no wake needed.
    if (!m_inPass.load())
        wake();
}

void ServerLoop::onDeviceRestored()
{
    m_writer.pushReplay();
    m_deviceLost = false;
    ++m_returns;
    m_modemChanged = true;
    wake();
}

void ServerLoop::onDeviceLost()
{
    m_deviceLost = true;
    m_modemChanged = true;
    wake();
}

unsigned char ServerLoop::modemState()
{
    if (m_deviceLost.load() || !m_deviceOpen.load())
        return 0;
    const int lines = m_port.getModemLines();
    if (lines < 0)
        return 0x80;
    return static_cast<unsigned char>(((lines & ModemLineCts) ? 0x10 : 0) | ((lines & ModemLineDsr) ? 0x20 : 0) |
                                      ((lines & ModemLineRi) ? 0x40 : 0) | ((lines & ModemLineDcd) ? 0x80 : 0));
}

void ServerLoop::notifyModemState(ServerClient& client, unsigned char state)
{
    if (client.codec() == nullptr || !client.codec()->comPortAccepted() || client.modemMask == 0)
        return;
    client.queueRaw(TelnetCodec::command(TelnetCodec::kNotifyModemState + TelnetCodec::kServerOffset,
                                         static_cast<unsigned char>(state & client.modemMask)));
}

void ServerLoop::onPortAppeared(const SerialPortInfo&)
{
    wake();
}

bool ServerLoop::openLateDevice()
{
    if (m_deviceOpen.load())
        return true;
    // A path that leads nowhere yet is no open to try (and to report).
    struct stat info;
    if (::stat(m_port.getPortName().c_str(), &info) != 0 || !m_port.open())
        return false;
    m_watcher.stop();
    m_writer.pushReplay();
    m_deviceOpen = true;
    m_modemChanged = true;
    return true;
}

void ServerLoop::wake() const
{
    const std::uint64_t one = 1;
    const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    (void)n; // a counter at its limit is awake already
}

namespace
{

int listenOn(const std::string& host, int port, std::string& reason, int& boundPort)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found))
    {
        reason = "listen " + host + ":" + service + ": " + ::gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    int error = 0;
    for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next)
    {
        fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0)
        {
            error = errno;
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, 64) != 0)
        {
            error = errno;
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0)
    {
        reason = "listen " + host + ":" + service + ": " + std::strerror(error);
        return -1;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    boundPort = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    return fd;
}

} // namespace

int ServerLoop::start(const Options& options, std::string& reason)
{
    m_options = options;
    if (m_options.maxClients == 0)
        m_options.maxClients = 1;
    UartixSettings settings = options.settings;
    // Unless the shared receive loop is asked for, the loop reads the port
    // itself, as ser2net does: no hand-over between threads on the way to a
    // client, and the read buffer is emptied after every pass, so a small
    // one loses nothing while the clients keep up. On the shared loop the
    // passes run on a pool thread and the buffer must hold what comes
    // while the loop takes its turn: at least what a client's queue holds.
    m_drivesPort = settings.receiveDriver != ReceiveDriver::SharedLoop;
    if (m_drivesPort)
        settings.receiveDriver = ReceiveDriver::Caller;
    else if (settings.readBufferSize < UartixServer::kClientBufferBytes)
        settings.readBufferSize = UartixServer::kClientBufferBytes;
    settings.operateMode = AsynchronousOperate;
    settings.readInterval = ReadInterval{};
    settings.minByteReadNotify = 1;
    // The clients outlive the device: a lost one is waited for and opened
    // again with the settings they asked for last.
    settings.autoReconnect = true;
    m_port.setSettings(settings);
    m_port.readReady.connect(this, &ServerLoop::onReadReady);
    m_port.deviceRestored.connect(this, &ServerLoop::onDeviceRestored);
    m_port.deviceLost.connect(this, &ServerLoop::onDeviceLost);
    if (m_wakeFd < 0)
    {
        reason = "serve: no event descriptor could be made";
        return SystemError;
    }
    if (m_port.open())
    {
        m_deviceOpen = true;
    }
    else if (m_port.getLastSystemError() != ENOENT && m_port.getLastSystemError() != ENXIO &&
             m_port.getLastSystemError() != ENODEV)
    {
        reason = m_port.getLastErrorString();
        return m_port.getLastError();
    }
    else
    {
        // Not there yet: clients are served the settings it will get, and
        // it is opened when a port appears (or, for a link made later, at
        // the loop's next look).
        m_watcher.portAppeared.connect(this, &ServerLoop::onPortAppeared);
        m_watcher.start();
    }
    int bound = -1;
    m_listenFd = listenOn(m_options.host, m_options.port, reason, bound);
    if (m_listenFd < 0)
    {
        m_port.close();
        m_watcher.stop();
        return OpenError;
    }
    m_listenPort = bound;
    m_stopping = false;
    if (!m_writer.start())
    {
        reason = "serve: no thread could be started";
        stop();
        return ResourceError;
    }
    try
    {
        m_thread = std::thread(&ServerLoop::run, this);
    }
    catch (const std::system_error&)
    {
        reason = "serve: no thread could be started";
        stop();
        return ResourceError;
    }
    return NoError;
}

void ServerLoop::stop()
{
    m_stopping = true;
    if (m_wakeFd >= 0)
        wake();
    if (m_thread.joinable())
        m_thread.join();
    m_watcher.stop();
    // The close ends a write that waits on the line, then the writer ends.
    m_port.close();
    m_writer.stop();
    m_clients.clear();
    m_clientCount = 0;
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    m_listenFd = -1;
    m_listenPort = -1;
}

bool ServerLoop::mayRead(const ServerClient& client) const
{
    // A read may be all requests, each costing more than its bytes; the
    // answers still owed count against the client's queue.
    constexpr std::size_t mostCost = kReadChunk / DeviceWriter::kShortestRequest * DeviceWriter::kRequestCost;
    return !client.readClosed && !client.failed &&
           client.pending() + m_writer.queuedRequestBytes() < UartixServer::kClientBufferBytes &&
           m_writer.hasRoomFor(std::max(kReadChunk, mostCost));
}

void ServerLoop::noteQueued(const ServerClient& client)
{
    if (client.pending() > m_mostClientBytes.load())
        m_mostClientBytes = client.pending();
}

void ServerLoop::discardDevice()
{
    char block[4096];
    while (m_port.readData(block, sizeof block) > 0)
    {
    }
}

void ServerLoop::acceptClients()
{
    for (;;)
    {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return; // EAGAIN, or a connection that went before it was taken
        // Counted once the client is in (or turned away and closed), so that
        // the count and getClientCount() never show a connection in between.
        if (m_clients.size() >= m_options.maxClients)
        {
            if (!m_options.kickOld)
            {
                ::close(fd);
                ++m_accepted;
                continue;
            }
            m_clients.erase(m_clients.begin());
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // What the device said while nobody listened is no answer to the
        // newcomer; a discard also drops what the receive pass is storing
        // right now.
        if (m_clients.empty() && m_deviceOpen.load())
            m_port.discardBuffers(InputBuffer);
        m_clients.emplace_back(new ServerClient(fd, m_nextId++, !m_options.raw));
        if (TelnetCodec* codec = m_clients.back()->codec())
            codec->setRequestHandler(&ServerLoop::onRequest, this);
        m_clients.back()->flush();
        m_clientCount = static_cast<unsigned int>(m_clients.size());
        ++m_accepted;
    }
}

void ServerLoop::onRequest(void* context, unsigned char command, const std::string& payload, std::size_t dataBefore)
{
    ServerLoop& self = *static_cast<ServerLoop*>(context);
    ServerClient& client = *self.m_decoding;
    // Data that came before the request goes to the device before it.
    self.toDevice(client, self.m_block + self.m_blockQueued, dataBefore - self.m_blockQueued);
    self.m_blockQueued = dataBefore;
    switch (command)
    {
    case TelnetCodec::kFlowControlSuspend:
        client.suspended = true;
        return;
    case TelnetCodec::kFlowControlResume:
        client.suspended = false;
        return;
    case TelnetCodec::kSetModemStateMask:
        // The answer comes from the writer; the state as it stands now
        // follows it here, so that the client starts from something.
        if (!payload.empty())
            client.modemMask = static_cast<unsigned char>(payload[0]);
        self.m_writer.pushRequest(client.id(), command, payload);
        self.notifyModemState(client, self.modemState());
        return;
    case TelnetCodec::kNotifyModemState:
        // A client's poll: the state as it stands (pyserial polls so).
        self.notifyModemState(client, self.modemState());
        return;
    case TelnetCodec::kPurgeData:
        if (!payload.empty() && (payload[0] == 2 || payload[0] == 3))
            self.m_writer.dropQueuedData();
        break;
    default:
        break;
    }
    self.m_writer.pushRequest(client.id(), command, payload);
}

void ServerLoop::toDevice(const ServerClient& client, const char* data, std::size_t size)
{
    // A lone keystroke goes out at once; anything longer, or behind a job
    // under way, queues in order.
    const int device = m_drivesPort && m_deviceOpen.load() && !m_deviceLost.load() ? m_port.getReceiveDescriptor() : -1;
    if (!m_writer.writeNow(data, size, device))
        m_writer.pushData(client.id(), data, size);
}

void ServerLoop::readClient(ServerClient& client)
{
    char block[kReadChunk];
    const ssize_t n = ::recv(client.fd(), block, sizeof block, 0);
    if (n == 0)
    {
        client.readClosed = true;
        return;
    }
    if (n < 0)
    {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            client.failed = true;
        return;
    }
    TelnetCodec* codec = client.codec();
    if (codec == nullptr)
    {
        toDevice(client, block, static_cast<std::size_t>(n));
        return;
    }
    m_decoding = &client;
    m_block = block;
    m_blockQueued = 0;
    const std::size_t kept = codec->decode(block, static_cast<std::size_t>(n));
    toDevice(client, block + m_blockQueued, kept - m_blockQueued);
    m_decoding = nullptr;
    if (codec->repliesOwed())
        client.queueRaw(codec->takeReplies());
    // Once the client speaks COM-PORT-OPTION it learns the modem state
    // without asking: clients read the lines from what they were told
    // last (pyserial fails a read of CTS or carrier told nothing yet).
    if (!client.modemStateSent && codec->comPortAccepted())
    {
        client.modemStateSent = true;
        notifyModemState(client, modemState());
    }
    noteQueued(client);
}

void ServerLoop::takeAnswers()
{
    for (auto& answer : m_writer.takeAnswers())
    {
        for (auto& client : m_clients)
        {
            if (client->id() == answer.first)
            {
                client->queueRaw(answer.second);
                noteQueued(*client);
            }
        }
    }
}

std::size_t ServerLoop::deviceRoom() const
{
    // Every client gets every byte, so the fullest queue sets the room;
    // Telnet may double each byte.
    std::size_t room = UartixServer::kClientBufferBytes;
    for (const auto& client : m_clients)
    {
        if (client->failed)
            continue;
        // A client that asked to be held back takes nothing, so none do.
        const std::size_t used = client->suspended ? UartixServer::kClientBufferBytes
                                                   : std::min(client->pending(), UartixServer::kClientBufferBytes);
        room = std::min(room, UartixServer::kClientBufferBytes - used);
    }
    return m_options.raw ? room : room / 2;
}

void ServerLoop::pumpDevice()
{
    if (m_clients.empty())
    {
        discardDevice();
        return;
    }
    for (;;)
    {
        const std::size_t room = deviceRoom();
        if (room == 0)
            return;
        char block[8192];
        const int n = m_port.readData(block, static_cast<int>(std::min(room, sizeof block)));
        if (n <= 0)
            return;
        for (auto& client : m_clients)
        {
            if (client->failed)
                continue;
            client->queueData(block, static_cast<std::size_t>(n));
            noteQueued(*client);
            client->flush();
        }
    }
}

void ServerLoop::run()
{
    std::vector<pollfd> fds;
    while (!m_stopping.load())
    {
        fds.clear();
        fds.push_back({m_wakeFd, POLLIN, 0});
        fds.push_back({m_listenFd, POLLIN, 0});
        // The device is read while its read buffer has room, as its own
        // receive thread would: a line with flow control is then held back
        // once the clients' queues and the buffer are full. One without is
        // read on, so that its read buffer keeps the newest bytes and counts
        // the rest. A lost device has no descriptor.
        const int device = m_drivesPort && m_deviceOpen.load() && !m_deviceLost.load() &&
                                   (m_clients.empty() || m_port.getFlowControl() == FlowNone ||
                                    m_port.bytesAvailable() < static_cast<int>(m_port.getReadBufferCapacity()))
                               ? m_port.getReceiveDescriptor()
                               : -1;
        fds.push_back({device, POLLIN, 0});
        for (const auto& client : m_clients)
        {
            short events = 0;
            if (mayRead(*client))
                events |= POLLIN;
            if (client->pending() > 0)
                events |= POLLOUT;
            // A client neither read nor written is left out of the poll, so
            // that its hang-up does not wake the loop again and again; the
            // writer's room wakes it instead.
            fds.push_back({events != 0 ? client->fd() : -1, events, 0});
        }
        // A device not there yet is looked for on every wake and each
        // second, for a link that appears with no port event of its own.
        const bool waiting = !openLateDevice();
        if (::poll(fds.data(), fds.size(), waiting ? 1000 : -1) < 0 && errno != EINTR)
            break;
        // Before the clients are read, so that the bytes that woke the
        // loop find the device open.
        if (waiting)
            openLateDevice();
        if (fds[0].revents & POLLIN)
        {
            std::uint64_t count;
            const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
            (void)n;
        }
        for (std::size_t i = kFirstClient; i < fds.size(); ++i)
        {
            ServerClient& client = *m_clients[i - kFirstClient];
            const short revents = fds[i].revents;
            if (revents & POLLOUT)
                client.flush();
            if (revents & (POLLIN | POLLHUP | POLLERR))
            {
                if (mayRead(client))
                    readClient(client);
                else if (revents & POLLERR)
                    client.failed = true;
            }
        }
        // The pass stores what waits and, on a hang-up, reports the loss
        // (the reconnector takes it from there).
        if (fds[2].revents != 0)
        {
            m_inPass = true;
            m_port.runReceivePass();
            m_inPass = false;
        }
        // After the clients polled, as a newcomer may close the oldest.
        if (fds[1].revents & POLLIN)
            acceptClients();
        takeAnswers();
        if (m_modemChanged.exchange(false))
        {
            const unsigned char state = modemState();
            for (auto& client : m_clients)
                notifyModemState(*client, state);
        }
        // A flush that frees room lets more of the port's bytes in: no
        // event would say so later, as the port announced them already.
        for (bool freed = true; freed;)
        {
            pumpDevice();
            freed = false;
            for (auto& client : m_clients)
            {
                const std::size_t before = client->pending();
                if (before > 0 && client->flush() && client->pending() < before)
                    freed = true;
            }
        }
        // A client that closed its side goes once what it is owed is sent,
        // the answers to its last requests included: the writer's wake
        // brings each in.
        m_clients.erase(std::remove_if(m_clients.begin(), m_clients.end(),
                                       [this](const std::unique_ptr<ServerClient>& client) {
                                           return client->failed ||
                                                  (client->readClosed && client->pending() == 0 &&
                                                   !m_writer.owes(client->id()));
                                       }),
                        m_clients.end());
        m_clientCount = static_cast<unsigned int>(m_clients.size());
    }
}

} // namespace uartix_detail
