// A pseudo-terminal pair, the line of every phase.
#ifndef UARTIX_BENCH_PTY_H
#define UARTIX_BENCH_PTY_H

#include <string>

namespace bench
{

class Pty
{
public:
    Pty() = default;
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // The master is made raw as well: otherwise its own line discipline
    // would rewrite the bytes that come back (a 0x0A turning into 0x0D 0x0A).
    bool open();

    // Gives up this process's end, where another process holds it.
    void closeMaster();
    void closeSlave();

    int master() const { return m_master; }
    int slave() const { return m_slave; }
    const std::string& path() const { return m_path; }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

} // namespace bench

#endif // UARTIX_BENCH_PTY_H
