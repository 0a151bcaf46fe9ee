/*
 * Collects the settings of the serve command from the command line and from a configuration
 * section. addTo() binds the public fields to options of the CLI::App and keeps the option
 * pointers, so it has to run before useProfile(), which asks them for their counts. An option
 * given on the command line wins over the same key in the section.
 */
#include "ServeOptions.h"

#include "LineOptions.h"

namespace
{
const char* const kKeys[] = {"listen", "raw", "max-clients", "kick-old"};
} // namespace

void ServeOptions::addTo(CLI::App& command)
{
    command.add_option("MORE", more,
                       "more ports or configuration sections to serve at once, each on its own "
                       "address (a section's listen = key)");
    m_listenOption = command.add_option(
        "--listen", listen,
        "where to listen, [HOST:]TCPPORT (default 2217); a bare port is 127.0.0.1 only, another address "
        "must be named (0.0.0.0:2217, [::1]:2217)");
    m_rawOption = command.add_flag("--raw", raw, "plain TCP (socket://) instead of RFC 2217 (rfc2217://)");
    m_maxClientsOption = command.add_option("--max-clients", maxClients,
                                            "clients at once, each getting every byte (default 1)")
                             ->check(CLI::Range(1u, 1024u));
    m_kickOldOption = command.add_flag("--kick-old", kickOld,
                                       "a client over the limit closes the oldest instead of being turned away");
}

bool ServeOptions::isKey(const std::string& key)
{
    for (const char* known : kKeys)
        if (key == known)
            return true;
    return false;
}

// A key of another command comes back as known = false with no message, so the caller can tell it
// from a bad value. An empty result with known = true means the entry was accepted or outranked by
// the command line.
std::string ServeOptions::useProfile(const ConfigFile::Entry& entry, bool& known)
{
    known = isKey(entry.key);
    if (!known)
        return std::string();
    if (entry.key == "listen")
    {
        if (m_listenOption->count() == 0)
            listen = entry.value;
        return std::string();
    }
    if (entry.key == "max-clients")
    {
        if (m_maxClientsOption->count() != 0)
            return std::string();
        std::string text = entry.value;
        const std::string problem = LineOptions::wholeNumber("max-clients")(text);
        if (!problem.empty())
            return problem;
        // The length is tested first, so std::stoul never sees a number too long for it: 1024 has
        // four digits, and 99999 is turned away by its size alone.
        if (text.size() > 4 || std::stoul(text) < 1 || std::stoul(text) > 1024)
            return "max-clients = " + text + " is not from 1 to 1024";
        maxClients = static_cast<unsigned int>(std::stoul(text));
        return std::string();
    }
    bool value = false;
    // Only raw and kick-old are left here. Their value is parsed even when the command line
    // outranks it, so a bad switch is still reported.
    const std::string problem = ConfigFile::parseSwitch(entry, value);
    if (!problem.empty())
        return problem;
    if (entry.key == "raw" && m_rawOption->count() == 0)
        raw = value;
    else if (entry.key == "kick-old" && m_kickOldOption->count() == 0)
        kickOld = value;
    return std::string();
}
