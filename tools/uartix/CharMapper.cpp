/*
 * Translates line ends and a few characters between terminal and port, one byte at a time. A table
 * ties each option name to one bit: parse() turns a list of names into a bit mask, and the two map
 * functions test that mask for received and typed bytes. They keep nothing between calls, so the
 * way the input is cut into pieces does not change the result.
 */
#include "CharMapper.h"

#include <cctype>
#include <sstream>

namespace
{
enum : unsigned
{
    kIcrnl = 1u << 0,
    kIgncr = 1u << 1,
    kInlcr = 1u << 2,
    kInlcrnl = 1u << 3,
    kOcrnl = 1u << 4,
    kOnlcrnl = 1u << 5,
    kOdelbs = 1u << 6,
    kOltu = 1u << 7,
    kOcrcrnl = 1u << 8,
};

// The order of the rows is the order in which names() and describe() print, whatever the user
// typed: "odelbs,icrnl" comes back as "ICRNL,ODELBS". A new mapping also needs its flag in the
// early-return mask of mapReceived() or mapTyped(), or it does nothing when set alone.
const struct
{
    unsigned flag;
    const char* name;
    const char* meaning;
} kMappings[] = {
    {kIcrnl, "ICRNL", "received CR shown as NL"},
    {kIgncr, "IGNCR", "received CR not shown"},
    {kInlcr, "INLCR", "received NL shown as CR"},
    {kInlcrnl, "INLCRNL", "received NL shown as CR NL"},
    {kOcrnl, "OCRNL", "CR typed (Enter) sent as NL"},
    {kOcrcrnl, "OCRCRNL", "CR typed (Enter) sent as CR NL"},
    {kOnlcrnl, "ONLCRNL", "NL typed sent as CR NL"},
    {kOdelbs, "ODELBS", "DEL typed (Backspace) sent as BS"},
    {kOltu, "OLTU", "lower-case letters typed sent in upper case"},
};
} // namespace

std::string CharMapper::parse(const std::string& names)
{
    // Collected apart from m_flags, so a list with an unknown name leaves the earlier mappings in
    // force.
    unsigned flags = 0;
    std::istringstream list(names);
    for (std::string name; std::getline(list, name, ',');)
    {
        for (char& c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Tolerates stray commas, as in "ICRNL,,OLTU". Spaces are not trimmed, so " OLTU" is
        // unknown.
        if (name.empty())
            continue;
        bool known = false;
        for (const auto& mapping : kMappings)
        {
            if (name == mapping.name)
            {
                flags |= mapping.flag;
                known = true;
            }
        }
        if (!known)
            return "unknown mapping '" + name + "'; the mappings are " + describe();
    }
    m_flags = flags;
    return std::string();
}

std::string CharMapper::mapReceived(const std::string& bytes) const
{
    if ((m_flags & (kIcrnl | kIgncr | kInlcr | kInlcrnl)) == 0)
        return bytes;
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes)
    {
        // Tested first, so IGNCR wins over ICRNL; likewise INLCRNL wins over INLCR below.
        if (c == '\r' && (m_flags & kIgncr))
            continue;
        if (c == '\r' && (m_flags & kIcrnl))
            out += '\n';
        else if (c == '\n' && (m_flags & kInlcrnl))
            out += "\r\n";
        else if (c == '\n' && (m_flags & kInlcr))
            out += '\r';
        else
            out += c;
    }
    return out;
}

std::string CharMapper::mapTyped(const std::string& bytes) const
{
    if ((m_flags & (kOcrnl | kOcrcrnl | kOnlcrnl | kOdelbs | kOltu)) == 0)
        return bytes;
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes)
    {
        // One branch runs per byte and its output is not mapped again: with OCRCRNL and ONLCRNL
        // both set, Enter sends CR NL, not CR CR NL.
        if (c == '\r' && (m_flags & kOcrcrnl))
            out += "\r\n";
        else if (c == '\r' && (m_flags & kOcrnl))
            out += '\n';
        else if (c == '\n' && (m_flags & kOnlcrnl))
            out += "\r\n";
        else if (c == 0x7F && (m_flags & kOdelbs))
            out += '\b';
        else if ((m_flags & kOltu) && c >= 'a' && c <= 'z')
            out += static_cast<char>(c - 'a' + 'A');
        else
            out += c;
    }
    return out;
}

std::string CharMapper::names() const
{
    std::string text;
    for (const auto& mapping : kMappings)
    {
        if (m_flags & mapping.flag)
            text += (text.empty() ? "" : ",") + std::string(mapping.name);
    }
    return text.empty() ? "none" : text;
}

std::string CharMapper::describe()
{
    std::string text;
    for (const auto& mapping : kMappings)
        text += (text.empty() ? "" : ", ") + std::string(mapping.name) + " (" + mapping.meaning + ")";
    return text;
}
