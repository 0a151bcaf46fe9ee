/*
 * Compares received bytes with the pattern across chunk boundaries and keeps the first mismatch.
 */
#include "Pattern.h"

namespace bench
{

void SequenceCheck::feed(const char* data, int n)
{
    for (int k = 0; k < n; ++k, ++m_position)
    {
        if (data[k] != patternByte(m_position) && m_firstBad == UINT64_MAX)
            m_firstBad = m_position;
    }
}

} // namespace bench
