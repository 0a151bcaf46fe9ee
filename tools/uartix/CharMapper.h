// Line-end and character mappings of `uartix term`, under the names tio
// gives them: I... for the bytes received (before they are shown; the log
// keeps them as received), O... for the keys sent to the port.
#ifndef UARTIX_TOOL_CHARMAPPER_H
#define UARTIX_TOOL_CHARMAPPER_H

#include <string>

class CharMapper
{
public:
    /// A comma-separated list such as "INLCRNL,ODELBS"; empty when taken,
    /// otherwise what is wrong. Replaces the mappings set before.
    std::string parse(const std::string& names);

    std::string mapReceived(const std::string& bytes) const;
    std::string mapTyped(const std::string& bytes) const;

    /// The names in use, comma-separated; "none" without any.
    std::string names() const;

    /// Every name with what it does, for --help.
    static std::string describe();

private:
    unsigned m_flags = 0;
};

#endif // UARTIX_TOOL_CHARMAPPER_H
