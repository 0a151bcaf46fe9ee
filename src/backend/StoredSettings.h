/**
 * @file StoredSettings.h
 * @brief The seven settings a port stores between opens, guarded by a
 *        leaf lock of their own (never the port lock, so that no setter or
 *        getter waits behind a synchronous read). The fields are the public
 *        class's; this room is the only one that touches them.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_STOREDSETTINGS_H
#define UARTIX_STOREDSETTINGS_H

#include <string>

#include "Uartix/ithread.hpp"
#include "wire/PortSettings.h"

namespace uartix_detail
{

class StoredSettings
{
public:
    /// Where the settings live.
    struct Fields
    {
        std::string& name;
        int& baudRate;
        tovenar::Parity& parity;
        tovenar::DataBits& dataBits;
        tovenar::StopBits& stopbits;
        tovenar::FlowControl& flowControl;
        unsigned int& readBufferSize;
    };

    explicit StoredSettings(const Fields& fields) : m_fields(fields) {}

    /// All seven at once, as one open takes them.
    PortSettings snapshot() const;
    void setAll(const PortSettings& settings);

    /// One of the fields, stored or read under the lock.
    template <class T>
    void store(T& field, const T& value)
    {
        tovenar::IAutoLock lock(&m_mutex);
        field = value;
    }
    template <class T>
    T load(const T& field) const
    {
        tovenar::IAutoLock lock(&m_mutex);
        return field;
    }

    std::string name() const { return load(m_fields.name); }
    void setName(const std::string& name) { store(m_fields.name, name); }

private:
    Fields m_fields;
    mutable tovenar::IMutex m_mutex; // leaf
};

} // namespace uartix_detail

#endif // UARTIX_STOREDSETTINGS_H
