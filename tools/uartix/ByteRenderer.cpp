#include "ByteRenderer.h"

#include <cstdio>

namespace
{
/// The length of the UTF-8 character that @p lead starts, 0 when it starts none.
std::size_t sequenceLength(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

/// Whether the @p length bytes at @p s are one valid character: no overlong
/// form, no surrogate, nothing past U+10FFFF, and not a C1 control, which
/// some terminals obey as they do ESC.
bool validCharacter(const unsigned char* s, std::size_t length)
{
    for (std::size_t i = 1; i < length; ++i)
        if ((s[i] & 0xC0) != 0x80)
            return false;
    if (length == 2)
        return !(s[0] == 0xC2 && s[1] < 0xA0);
    if (length == 3)
        return !(s[0] == 0xE0 && s[1] < 0xA0) && !(s[0] == 0xED && s[1] >= 0xA0);
    return !(s[0] == 0xF0 && s[1] < 0x90) && !(s[0] == 0xF4 && s[1] >= 0x90);
}
} // namespace

std::string ByteRenderer::render(const std::string& bytes)
{
    std::string out;
    if (m_mode == Mode::Hex)
        renderHex(bytes, out);
    else
        renderText(bytes, out);
    return out;
}

std::string ByteRenderer::setMode(Mode mode)
{
    std::string out;
    if (mode == m_mode)
        return out;
    if (!m_partial.empty())
    {
        for (unsigned char c : m_partial)
            escape(c, out);
        m_partial.clear();
    }
    if (mode == Mode::Hex)
        m_offset = 0; // a new dump, counted from its own start
    out += "\r\n";
    m_mode = mode;
    return out;
}

void ByteRenderer::renderHex(const std::string& bytes, std::string& out)
{
    char piece[32];
    for (unsigned char c : bytes)
    {
        if (m_offset % 16 == 0)
        {
            std::snprintf(piece, sizeof piece, "%s%08zx ", m_offset ? "\n" : "", m_offset);
            out += piece;
        }
        std::snprintf(piece, sizeof piece, " %02x", c);
        out += piece;
        ++m_offset;
    }
}

void ByteRenderer::renderText(const std::string& bytes, std::string& out)
{
    const std::string text = m_partial + bytes;
    m_partial.clear();
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;)
    {
        const unsigned char c = s[i];
        if (c < 0x80)
        {
            const bool shown = (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r' || c == '\n' || c == '\b';
            if (shown)
                out += static_cast<char>(c);
            else
                escape(c, out);
            ++i;
            continue;
        }
        const std::size_t length = sequenceLength(c);
        if (length != 0 && i + length > size)
        {
            // Possibly a character cut by the read: wait for its rest, if
            // what came so far can still become one.
            bool prefix = true;
            for (std::size_t k = i + 1; k < size; ++k)
                prefix = prefix && (s[k] & 0xC0) == 0x80;
            if (prefix)
            {
                m_partial.assign(text, i, std::string::npos);
                return;
            }
        }
        if (length != 0 && i + length <= size && validCharacter(s + i, length))
        {
            out.append(text, i, length);
            i += length;
            continue;
        }
        escape(c, out);
        ++i;
    }
}

void ByteRenderer::escape(unsigned char c, std::string& out)
{
    char piece[8];
    std::snprintf(piece, sizeof piece, "\\x%02X", c);
    out += piece;
}
