#ifndef UARTIX_BENCH_NETCLIENT_H
#define UARTIX_BENCH_NETCLIENT_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "Handler.h"
#include "Options.h"
#include "Uartix/SerialPort.h"
#include "Uartix/sigslot.h"

namespace bench
{

// The application's side: a port opened by name, a pty path or a network
// URL alike. For round trips it keeps what arrives for awaitByte(); once
// sinking it checks a stream against the pattern, as the throughput phase does.
class NetClient : public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    NetClient() : m_sink(Behaviour::Sink, kLargeRing) {}
    ~NetClient() override { close(); }

    bool open(const std::string& name);
    void close() { m_port.close(); }
    int error() const { return m_port.getLastError(); }

    void onReadReady();

    bool write(char byte) { return m_port.writeData(&byte, 1) == 1; }

    bool awaitByte(char& out, double seconds);

    void discard();

    void startSinking(std::uint64_t target);
    Handler& sink() { return m_sink; }

private:
    Handler m_sink;
    std::atomic<bool> m_sinking{false};
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::string m_got;
    tovenar::Uartix m_port; // last: closed and gone before the rest
};

} // namespace bench

#endif // UARTIX_BENCH_NETCLIENT_H
