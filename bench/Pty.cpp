#include "Pty.h"

#include <pty.h>
#include <unistd.h>

#include <climits>

#include "Support.h"

namespace bench
{

Pty::~Pty()
{
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
}

bool Pty::open()
{
    char name[PATH_MAX] = {};
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
        return false;
    m_path = name;
    return makeRaw(m_master);
}

} // namespace bench
