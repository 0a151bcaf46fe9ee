/*
 * Lets tests read the pool's process-wide atomics and set its pass hook without starting it; only
 * the thread count creates the pool.
 */
#include "session/ReceivePoolProbe.h"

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

int ReceivePoolProbe::descriptors()
{
    return ReceivePool::s_descriptors.load();
}

unsigned long long ReceivePoolProbe::roomWaits()
{
    return ReceivePool::s_roomWaits.load();
}

int ReceivePoolProbe::retiredEntries()
{
    return ReceivePool::s_retired.load();
}

int ReceivePoolProbe::retiredBound()
{
    // Per thread, while retiredEntries() sums them all: the 64th entry wakes its worker, so 63 can
    // linger on an idle one.
    return static_cast<int>(ReceivePool::kGraveyardWake) - 1;
}

} // namespace uartix_detail
