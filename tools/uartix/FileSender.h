// `uartix send`: writes a file to the port with progress on standard error.
#ifndef UARTIX_TOOL_FILESENDER_H
#define UARTIX_TOOL_FILESENDER_H

#include <string>

#include "LineSettings.h"

class FileSender
{
public:
    FileSender(const LineSettings& settings, std::string file);

    /// The process's exit status: 0 once every byte was written.
    int run();

private:
    LineSettings m_settings;
    std::string m_file;
};

#endif // UARTIX_TOOL_FILESENDER_H
