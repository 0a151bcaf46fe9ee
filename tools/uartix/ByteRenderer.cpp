#include "ByteRenderer.h"

#include <cstdio>

std::string ByteRenderer::render(const std::string& bytes)
{
    std::string out;
    char piece[32];
    for (unsigned char c : bytes)
    {
        if (m_mode == Mode::Hex)
        {
            if (m_offset % 16 == 0)
            {
                std::snprintf(piece, sizeof piece, "%s%08zx ", m_offset ? "\n" : "", m_offset);
                out += piece;
            }
            std::snprintf(piece, sizeof piece, " %02x", c);
            out += piece;
            ++m_offset;
            continue;
        }
        const bool shown = (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r' || c == '\n' || c == '\b';
        if (shown)
            out += static_cast<char>(c);
        else
        {
            std::snprintf(piece, sizeof piece, "\\x%02X", c);
            out += piece;
        }
    }
    return out;
}
