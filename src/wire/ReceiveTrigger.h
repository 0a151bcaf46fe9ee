/**
 * @file ReceiveTrigger.h
 * @brief The receive FIFO trigger of a UART whose driver lets it be set
 *        (the 8250 driver's rx_trig_bytes, for a 16550A and later): brought
 *        to one byte for low latency, and put back to the level it had.
 *
 * A 16550 hands its FIFO over when it holds the trigger level, and a rest
 * below that only once the line has been quiet for its own time-out of
 * about 4 characters. A gap between frames shorter than that time-out then
 * falls inside a frame's last bytes, and the frame comes in two pieces; at
 * a trigger of one byte every byte is handed over as it comes.
 *
 * The attribute is found from the descriptor's device number
 * (<charDeviceDir>/MAJ:MIN/rx_trig_bytes), so a port opened under a link
 * or any other name finds the UART behind it. The driver empties the FIFO
 * when the level changes, so a level already in place is not written again.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_RECEIVETRIGGER_H
#define UARTIX_RECEIVETRIGGER_H

#include <string>

#include "Uartix/SerialPort_global.h"
#include "Uartix/ithread.hpp"

namespace uartix_detail
{

class ReceiveTrigger
{
public:
    enum Result
    {
        TriggerNotOffered, // the driver has no such setting (or nothing was noted)
        TriggerSet,
        TriggerRefused // offered, but it could not be read or written: errno says why
    };

    /// @param charDeviceDir where the kernel lists character devices by
    ///        number ("/sys/dev/char/"); a test passes a fake tree.
    explicit ReceiveTrigger(const std::string& charDeviceDir = "/sys/dev/char/");

    ReceiveTrigger(const ReceiveTrigger&) = delete;
    ReceiveTrigger& operator=(const ReceiveTrigger&) = delete;

    /// Brings the trigger of @p fd's UART to one byte. The level it had is
    /// noted the first time, and kept until restore().
    Result lower(int fd);
    /// Puts back the level noted by lower(), and forgets it; nothing is
    /// written when none was noted (TriggerNotOffered).
    Result restore(int fd);

private:
    /// The attribute's path for the device of @p fd; empty when @p fd is
    /// not a character device.
    std::string attributeOf(int fd) const;

    const std::string m_dir;
    tovenar::IMutex m_mutex; // m_noted, and each read and write of the level
    int m_noted = -1;        // the level before lower(); -1: none noted
};

} // namespace uartix_detail

#endif // UARTIX_RECEIVETRIGGER_H
