// Turns received bytes into what the user's terminal is given to show.
#ifndef UARTIX_TOOL_BYTERENDERER_H
#define UARTIX_TOOL_BYTERENDERER_H

#include <cstddef>
#include <string>

class ByteRenderer
{
public:
    enum class Mode
    {
        /// Printable ASCII, tab, carriage return, line feed and backspace as
        /// they are; any other byte as \xHH, so that an escape sequence or a
        /// stray byte from the line cannot reprogram the user's terminal.
        Text,
        /// Sixteen bytes a line, each line led by the offset of its first byte.
        Hex
    };

    explicit ByteRenderer(Mode mode) : m_mode(mode) {}

    std::string render(const std::string& bytes);

private:
    Mode m_mode;
    std::size_t m_offset = 0; // bytes shown so far, for the hex offsets
};

#endif // UARTIX_TOOL_BYTERENDERER_H
