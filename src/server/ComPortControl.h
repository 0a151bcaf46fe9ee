/**
 * @file ComPortControl.h
 * @brief A COM-PORT request of a network client, applied to the served port.
 *
 * Each request goes through the port's setters, reconfigure() and the line
 * calls; the answer carries what the port holds afterwards, so a setting
 * the device refused is answered with the one it kept.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_COMPORTCONTROL_H
#define UARTIX_COMPORTCONTROL_H

#include <string>

namespace tovenar
{
class Uartix;
}

namespace uartix_detail
{

class ComPortControl
{
public:
    /// The name SIGNATURE answers with.
    static constexpr const char* kSignature = "uartix";

    explicit ComPortControl(tovenar::Uartix& port) : m_port(port) {}

    /// Applies @p command (a client's COM-PORT command number) with its
    /// @p payload; the framed answer to send back, empty when none is owed.
    /// A query (a value of 0) changes nothing and is answered alike.
    std::string apply(unsigned char command, const std::string& payload);

    /// Puts the outputs the clients asked for back on a port that was
    /// opened again: DTR, RTS and break as last set.
    void replayLines();

private:
    unsigned char control(unsigned char value);
    /// True when the line call just made took, or the device has no such
    /// line (a pseudo-terminal) or is not open yet: the wish is then kept
    /// as the state, and applied as the port opens.
    bool lineTook() const;

    tovenar::Uartix& m_port;
    // The outputs as last asked for; the device cannot be asked for break.
    bool m_dtr = true;
    bool m_rts = true;
    bool m_break = false;
    bool m_dtrAsked = false;
    bool m_rtsAsked = false;
    unsigned char m_lineMask = 0;
    unsigned char m_modemMask = 0xFF;
};

} // namespace uartix_detail

#endif // UARTIX_COMPORTCONTROL_H
