/*
 * Turns command text into line settings and a port name into a path; a setter that rejects its
 * text leaves the fields as they were.
 */
#include "LineSettings.h"

#include <unistd.h>

#include <cctype>

std::string LineSettings::setFrame(const std::string& text)
{
    const std::string usage =
        "frame '" + text + "' is not data bits 5-8, parity N/E/O/S and stop bits 1/2 (like 8N1)";
    if (text.size() != 3)
        return usage;
    const char bits = text[0];
    const char parityLetter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
    const char stop = text[2];
    if (bits < '5' || bits > '8' || (stop != '1' && stop != '2'))
        return usage;
    tovenar::Parity newParity;
    switch (parityLetter)
    {
    case 'N': newParity = tovenar::ParityNone; break;
    case 'E': newParity = tovenar::ParityEven; break;
    case 'O': newParity = tovenar::ParityOdd; break;
    case 'S': newParity = tovenar::ParitySpace; break;
    case 'M':
        // Said here rather than as a failed open: the library's line
        // configuration refuses mark parity on every device.
        return "frame '" + text + "': mark parity (M) is refused by libuartix's line "
               "configuration; space parity (S) is supported";
    default: return usage;
    }
    // The fields are assigned only once all three characters have passed. For "7e2", '7' - '0'
    // gives 7, the 'e' is upper-cased to even parity and '2' selects StopTwo.
    dataBits = static_cast<tovenar::DataBits>(bits - '0');
    parity = newParity;
    stopBits = stop == '1' ? tovenar::StopOne : tovenar::StopTwo;
    return std::string();
}

std::string LineSettings::setFlow(const std::string& text)
{
    if (text == "none")
        flow = tovenar::FlowNone;
    else if (text == "hw")
        flow = tovenar::FlowHardware;
    else if (text == "sw")
        flow = tovenar::FlowSoftware;
    else
        return "flow control '" + text + "' is not none, hw or sw";
    return std::string();
}

std::string LineSettings::resolvePort(const std::string& name)
{
    // A slash marks a complete path, and it also lets names with "://" through unchanged.
    if (name.find('/') != std::string::npos)
        return name;
    for (const char* folder : {"/dev/serial/by-id/", "/dev/"})
    {
        const std::string candidate = folder + name;
        // F_OK asks only whether the name exists; missing permissions show up later, when the port
        // is opened.
        if (::access(candidate.c_str(), F_OK) == 0)
            return candidate;
    }
    // Found in neither folder: a path is returned all the same, so that the failed open has a name
    // to report.
    return "/dev/" + name;
}
