#include "network/NetworkAddress.h"

#include <cstdlib>

namespace uartix_detail
{

namespace
{

const char kRawScheme[] = "socket://";
const char kRfc2217Scheme[] = "rfc2217://";

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

/// A decimal number in [minimum, maximum], nothing else.
bool parseNumber(const std::string& text, long minimum, long maximum, long& value)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    return value >= minimum && value <= maximum;
}

} // namespace

bool NetworkAddress::isNetworkName(const std::string& name)
{
    return startsWith(name, kRawScheme) || startsWith(name, kRfc2217Scheme);
}

bool NetworkAddress::parse(const std::string& name, std::string& error)
{
    std::string rest;
    if (startsWith(name, kRfc2217Scheme))
    {
        m_protocol = Rfc2217;
        rest = name.substr(sizeof kRfc2217Scheme - 1);
    }
    else if (startsWith(name, kRawScheme))
    {
        m_protocol = RawSocket;
        rest = name.substr(sizeof kRawScheme - 1);
    }
    else
    {
        error = "not a network port name";
        return false;
    }

    std::string options;
    const std::string::size_type query = rest.find('?');
    if (query != std::string::npos)
    {
        options = rest.substr(query + 1);
        rest.erase(query);
    }

    std::string::size_type colon;
    if (!rest.empty() && rest[0] == '[')
    {
        const std::string::size_type close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
        {
            error = "expected [address]:port";
            return false;
        }
        m_host = rest.substr(1, close - 1);
        colon = close + 1;
    }
    else
    {
        colon = rest.rfind(':');
        if (colon == std::string::npos || rest.find(':') != colon)
        {
            error = "expected host:port (an IPv6 address goes in brackets)";
            return false;
        }
        m_host = rest.substr(0, colon);
    }
    m_port = rest.substr(colon + 1);
    long port = 0;
    if (m_host.empty())
    {
        error = "no host";
        return false;
    }
    if (!parseNumber(m_port, 1, 65535, port))
    {
        error = "port must be a number from 1 to 65535";
        return false;
    }

    m_connectTimeoutMs = kDefaultConnectTimeoutMs;
    std::string::size_type start = 0;
    while (start < options.size())
    {
        std::string::size_type end = options.find('&', start);
        if (end == std::string::npos)
            end = options.size();
        const std::string option = options.substr(start, end - start);
        start = end + 1;
        const std::string::size_type equals = option.find('=');
        const std::string key = option.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : option.substr(equals + 1);
        long number = 0;
        if (key == "timeout" && parseNumber(value, 1, 3600L * 1000, number))
        {
            m_connectTimeoutMs = static_cast<int>(number);
        }
        else
        {
            error = "unknown or bad option '" + option + "'";
            return false;
        }
    }
    return true;
}

} // namespace uartix_detail
