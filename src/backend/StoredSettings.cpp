/*
 * Copies the seven settings between the port's own fields and a plain value, each way under one
 * hold of the lock. m_fields holds references, so setAll() writes straight into the port's
 * members, while snapshot() returns an independent copy.
 */
#include "backend/StoredSettings.h"

namespace uartix_detail
{

PortSettings StoredSettings::snapshot() const
{
    tovenar::IAutoLock lock(&m_mutex);
    PortSettings s;
    s.name = m_fields.name;
    s.baudRate = m_fields.baudRate;
    s.parity = m_fields.parity;
    s.dataBits = m_fields.dataBits;
    s.stopbits = m_fields.stopbits;
    s.flowControl = m_fields.flowControl;
    s.readBufferSize = m_fields.readBufferSize;
    return s;
}

void StoredSettings::setAll(const PortSettings& s)
{
    tovenar::IAutoLock lock(&m_mutex);
    m_fields.name = s.name;
    m_fields.baudRate = s.baudRate;
    m_fields.parity = s.parity;
    m_fields.dataBits = s.dataBits;
    m_fields.stopbits = s.stopbits;
    m_fields.flowControl = s.flowControl;
    m_fields.readBufferSize = s.readBufferSize;
}

} // namespace uartix_detail
