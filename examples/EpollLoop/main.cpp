// Serves several ports from one epoll loop on this thread, without a
// receive thread per port: each port's descriptor is watched, and a
// readable one gets a receive pass, whose readReady slot runs right here.
// Once every port is open it prints "serving N port(s)"; then every port
// is read up to its first line, which is printed as
// "PORT: line" and answered with "ok\n"; the program ends once every port
// has had its line, or after two seconds without a byte (status 2).
//   usage: epoll_ports PORT...
#include <Uartix/SerialPort.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{

class LinePort : public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    explicit LinePort(const std::string& name) : port(name)
    {
        port.setReceiveThreadEnabled(false);
        port.readReady.connect(this, &LinePort::onReadReady);
    }

    tovenar::Uartix port;
    std::string line;
    bool done = false;

private:
    // Runs inside runReceivePass(), on the loop's thread.
    void onReadReady()
    {
        char bytes[256];
        int n;
        while (!done && (n = port.readData(bytes, sizeof bytes)) > 0)
        {
            line.append(bytes, static_cast<size_t>(n));
            const size_t end = line.find('\n');
            if (end == std::string::npos)
                continue;
            line.resize(end);
            std::printf("%s: %s\n", port.getPortName().c_str(), line.c_str());
            port.writeData("ok\n", 3);
            done = true;
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s PORT...\n", argv[0]);
        return 1;
    }
    const int loop = epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::unique_ptr<LinePort>> ports;
    for (int i = 1; i < argc; ++i)
    {
        ports.emplace_back(new LinePort(argv[i]));
        LinePort& p = *ports.back();
        if (!p.port.open())
        {
            std::fprintf(stderr, "%s\n", p.port.getLastErrorString().c_str());
            return 1;
        }
        epoll_event watch = {};
        watch.events = EPOLLIN;
        watch.data.ptr = &p;
        epoll_ctl(loop, EPOLL_CTL_ADD, p.port.getReceiveDescriptor(), &watch);
    }
    std::printf("serving %zu port(s)\n", ports.size());
    std::fflush(stdout);
    size_t finished = 0;
    while (finished < ports.size())
    {
        epoll_event ready[16];
        const int n = epoll_wait(loop, ready, 16, 2000);
        if (n <= 0)
        {
            std::fprintf(stderr, "no line from %zu port(s)\n", ports.size() - finished);
            return 2;
        }
        for (int i = 0; i < n; ++i)
        {
            LinePort& p = *static_cast<LinePort*>(ready[i].data.ptr);
            if (p.done)
                continue;
            if (p.port.runReceivePass() < 0)
            {
                std::fprintf(stderr, "%s: lost\n", p.port.getPortName().c_str());
                return 3;
            }
            if (p.done)
            {
                epoll_ctl(loop, EPOLL_CTL_DEL, p.port.getReceiveDescriptor(), nullptr);
                ++finished;
            }
        }
    }
    close(loop);
    return 0;
}
