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
        /// Printable ASCII, valid UTF-8 characters (but not the C1 controls),
        /// tab, carriage return, line feed and backspace as they are; any
        /// other byte as \xHH, so that an escape sequence or a stray byte
        /// from the line cannot reprogram the user's terminal.
        Text,
        /// Sixteen bytes a line, each line led by the offset of its first byte.
        Hex
    };

    explicit ByteRenderer(Mode mode) : m_mode(mode) {}

    std::string render(const std::string& bytes);

    Mode mode() const { return m_mode; }
    /// Switches the view; what is pending of the other one is shown first,
    /// and a hex dump starts on a line of its own.
    std::string setMode(Mode mode);

private:
    void renderText(const std::string& bytes, std::string& out);
    void renderHex(const std::string& bytes, std::string& out);
    static void escape(unsigned char c, std::string& out);

    Mode m_mode;
    std::size_t m_offset = 0; // bytes shown so far, for the hex offsets
    std::string m_partial;    // the start of a UTF-8 character split between reads
};

#endif // UARTIX_TOOL_BYTERENDERER_H
