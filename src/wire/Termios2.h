/**
 * @file Termios2.h
 * @brief The Linux extended terminal attribute record and its two requests,
 *        used to set baud rates that have no speed constant.
 *
 * The kernel's own headers (<asm/termbits.h>, <asm/termios.h>) cannot share
 * a translation unit with the C library's <termios.h>, so the record and the
 * constants are restated here. The values are those of the generic Linux
 * interface (x86, ARM, AArch64, RISC-V); the static_asserts pin the layout
 * so that a wrong field would not silently pass a bad rate to the kernel.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_TERMIOS2_H
#define UARTIX_TERMIOS2_H

#include <cstddef>
#include <cstdint>

namespace uartix_detail
{

/// Number of control characters in the kernel's record (not the C library's NCCS).
constexpr std::size_t kTermios2ControlChars = 19;

/// Extended attributes: the ordinary modes plus the speeds as plain numbers.
struct termios2
{
    std::uint32_t c_iflag;
    std::uint32_t c_oflag;
    std::uint32_t c_cflag;
    std::uint32_t c_lflag;
    unsigned char c_line;
    unsigned char c_cc[kTermios2ControlChars];
    std::uint32_t c_ispeed;
    std::uint32_t c_ospeed;
};

static_assert(sizeof(termios2) == 44, "termios2 must match the kernel's 44-byte record");
static_assert(offsetof(termios2, c_iflag) == 0, "c_iflag offset");
static_assert(offsetof(termios2, c_oflag) == 4, "c_oflag offset");
static_assert(offsetof(termios2, c_cflag) == 8, "c_cflag offset");
static_assert(offsetof(termios2, c_lflag) == 12, "c_lflag offset");
static_assert(offsetof(termios2, c_line) == 16, "c_line offset");
static_assert(offsetof(termios2, c_cc) == 17, "c_cc offset");
static_assert(offsetof(termios2, c_ispeed) == 36, "c_ispeed offset");
static_assert(offsetof(termios2, c_ospeed) == 40, "c_ospeed offset");

/// Reads a termios2 record (_IOR('T', 0x2A, termios2)).
constexpr unsigned long kTcgets2 = 0x802C542AUL;
/// Writes a termios2 record at once (_IOW('T', 0x2B, termios2)).
constexpr unsigned long kTcsets2 = 0x402C542BUL;

/// Speed field of c_cflag. Named apart from the C library's CBAUD macro.
constexpr std::uint32_t kCbaudMask = 0x100FU;
/// Speed-field value meaning "the speeds are in c_ispeed and c_ospeed".
constexpr std::uint32_t kBother = 0x1000U;

/// Separate input-speed field of c_cflag (the speed field shifted by 16);
/// 0 there makes the input rate follow the output rate.
constexpr std::uint32_t kCibaudMask = kCbaudMask << 16;

} // namespace uartix_detail

#endif // UARTIX_TERMIOS2_H
