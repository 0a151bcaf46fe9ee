/**
 * @file QuietInterval.h
 * @brief The read interval that ends a frame, as the application gave it:
 *        in milliseconds (kept in the backend's common state), in
 *        microseconds, or in character times at the line settings of the
 *        moment it is used, with or without the Modbus rule for fast lines.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_QUIETINTERVAL_H
#define UARTIX_QUIETINTERVAL_H

#include <algorithm>
#include <atomic>
#include <cmath>

#include "wire/PortSettings.h"
#include "Uartix/SerialPortSettings.h"

namespace uartix_detail
{

class QuietInterval
{
public:
    /// Above this rate the Modbus rule fixes the character time.
    static constexpr int kModbusFixedAbove = 19200;
    /// The character time it fixes there: 3.5 give 1750 us, 1.5 give 750 us.
    static constexpr double kModbusCharacterUs = 500.0;

    /// Microseconds of @p characters character times on the line @p line
    /// describes, rounded up; 0 for a rate of 0 or below.
    static unsigned long long characterTimeUs(double characters, bool modbusRule, const PortSettings& line)
    {
        if (!(characters > 0.0) || line.baudRate <= 0)
            return 0;
        const double perCharacter = modbusRule && line.baudRate > kModbusFixedAbove
                                        ? kModbusCharacterUs
                                        : line.halfBitsPerCharacter() * 0.5e6 / line.baudRate;
        // No longer than the millisecond field can ask for, so the timer's
        // nanoseconds never overflow.
        const double most = 4294967295.0 * 1000.0;
        // A hair of slack keeps 3.5 x 500 at 1750 despite binary fractions.
        return static_cast<unsigned long long>(std::ceil(std::min(characters * perCharacter, most) - 1e-6));
    }

    /// The interval is the backend's millisecond field again.
    void useMilliseconds() { m_setting.store(pack(Milliseconds, 0)); }
    void setMicroseconds(unsigned int usecs) { m_setting.store(pack(Microseconds, usecs)); }
    /// Kept to a thousandth of a character.
    void setCharacters(double characters, bool modbusRule)
    {
        const double milli = characters > 0.0 ? std::min(characters * 1000.0 + 0.5, 4e18) : 0.0;
        m_setting.store(pack(modbusRule ? ModbusCharacters : Characters, static_cast<unsigned long long>(milli)));
    }

    /// The interval as it was given; @p milliseconds is the millisecond
    /// field, the value when it was given in milliseconds.
    tovenar::ReadInterval given(unsigned int milliseconds) const
    {
        const unsigned long long setting = m_setting.load();
        const unsigned long long value = setting & kValueMask;
        tovenar::ReadInterval interval;
        switch (static_cast<Kind>(setting >> kKindShift))
        {
        case Microseconds:
            interval.unit = tovenar::IntervalUnit::Microseconds;
            interval.value = static_cast<double>(value);
            break;
        case Characters:
        case ModbusCharacters:
            interval.unit = tovenar::IntervalUnit::Characters;
            interval.value = static_cast<double>(value) / 1000.0;
            interval.modbusRule = static_cast<Kind>(setting >> kKindShift) == ModbusCharacters;
            break;
        case Milliseconds:
        default:
            interval.value = milliseconds;
            break;
        }
        return interval;
    }
    /// The interval in microseconds; @p milliseconds is the millisecond
    /// field, @p line gives the line settings, asked for only in characters.
    template <class Line>
    unsigned long long us(unsigned int milliseconds, const Line& line) const
    {
        const unsigned long long setting = m_setting.load();
        const unsigned long long value = setting & kValueMask;
        switch (static_cast<Kind>(setting >> kKindShift))
        {
        case Microseconds:
            return value;
        case Characters:
            return characterTimeUs(value / 1000.0, false, line());
        case ModbusCharacters:
            return characterTimeUs(value / 1000.0, true, line());
        case Milliseconds:
        default:
            return static_cast<unsigned long long>(milliseconds) * 1000ULL;
        }
    }

private:
    enum Kind : unsigned long long
    {
        Milliseconds,
        Microseconds,
        Characters,
        ModbusCharacters
    };
    static constexpr int kKindShift = 62;
    static constexpr unsigned long long kValueMask = (1ULL << kKindShift) - 1ULL;

    static unsigned long long pack(Kind kind, unsigned long long value)
    {
        return (static_cast<unsigned long long>(kind) << kKindShift) | (value & kValueMask);
    }

    // The kind and its value in one word, so that a reader never pairs one
    // setter's kind with another's value.
    std::atomic<unsigned long long> m_setting{0};
};

} // namespace uartix_detail

#endif // UARTIX_QUIETINTERVAL_H
