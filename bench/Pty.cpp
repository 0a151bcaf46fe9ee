/*
 * Opens a pseudo-terminal pair with a raw master and owns both descriptors, each set to -1 once
 * closed so that closing again does nothing.
 */
#include "Pty.h"

#include <pty.h>
#include <unistd.h>

#include <climits>

#include "Support.h"

namespace bench
{

Pty::~Pty()
{
    closeMaster();
    closeSlave();
}

void Pty::closeMaster()
{
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
}

void Pty::closeSlave()
{
    if (m_slave >= 0)
        ::close(m_slave);
    m_slave = -1;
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
