#include "ReceivePoolProbe.h"

namespace uartix_detail
{

void ReceivePoolProbe::setPassHook(PassHook hook)
{
    ReceivePool::s_passHook = hook;
}

int ReceivePoolProbe::threads()
{
    return static_cast<int>(ReceivePool::shared().m_workers.size());
}

int ReceivePoolProbe::threadsOfANewPool()
{
    // Its threads run for the life of the process, as the shared pool's do.
    static ReceivePool* pool = nullptr;
    pool = new ReceivePool();
    return static_cast<int>(pool->m_workers.size());
}

int ReceivePoolProbe::descriptors()
{
    return ReceivePool::s_descriptors.load();
}

unsigned long long ReceivePoolProbe::roomWaits()
{
    return ReceivePool::s_roomWaits.load();
}

} // namespace uartix_detail
