/*
 * UartixDemoNoGui: a console echo program built on libuartix.
 *
 * It prints the library's version, lists the serial ports of the machine
 * (pseudo-terminals included), asks for the index of one, opens it at
 * 9600 baud 8N1 without flow control and writes a short test message.
 * From then on every chunk that arrives is printed as text and as
 * hexadecimal and written straight back. The program never leaves the
 * echo loop on its own: end it from outside (Ctrl-C, SIGTERM).
 *
 * The terminal the demo itself runs in is listed like any pseudo-terminal
 * but refused at the prompt, with a message. The system console is listed
 * last.
 *
 * Standard input is read only for the port index. An answer that is not
 * a number discards the rest of its line and brings the prompt back; the
 * end of input ends the program with status 1, since no port can be chosen.
 */
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "OwnTerminals.h"
#include "Uartix/SerialPort.h"
#include "Uartix/SerialPortInfo.h"
#include "Uartix/sigslot.h"

using namespace tovenar;

// Chunks handled so far. Only the slot touches it, and the signal's lock
// keeps its runs from overlapping, so it needs no lock of its own.
int countRead = 0;

static const char hexTable[] = "0123456789ABCDEF";

// "0xHH " for every byte; bytes are taken unsigned so 0x80..0xFF print as such.
std::string char2hexstr(const char* str, int len)
{
    std::string result;
    if (len <= 0)
        return result;
    result.reserve(static_cast<std::size_t>(len) * 5);
    for (int i = 0; i < len; ++i)
    {
        const unsigned char byte = static_cast<unsigned char>(str[i]);
        result += "0x";
        result += hexTable[byte >> 4];
        result += hexTable[byte & 0x0F];
        result += ' ';
    }
    return result;
}

class MyListener : public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    explicit MyListener(Uartix* sp) : p_sp(sp) {}

    // Runs on the port's timer thread (read interval 30 ms), once the line
    // has been quiet; prints the chunk and echoes it.
    void onReadEvent()
    {
        char data[1024] = {0};
        // One byte is kept for the terminator; the rest waits for the next event.
        const int recLen = p_sp->readData(data, 1023);
        if (recLen <= 0)
            return;
        data[recLen] = 0;

        ++countRead;
        std::cout << "Count: " << countRead << ", Length: " << recLen << ", Str: " << data
                  << ", Hex: " << char2hexstr(data, recLen) << std::endl;

        p_sp->writeData(data, recLen);
    }

private:
    Uartix* p_sp; // not owned
};

int main()
{
    Uartix sp;
    std::cout << "Version: " << sp.getVersion() << std::endl << std::endl;

    MyListener listener(&sp);

    std::vector<SerialPortInfo> m_availablePortsList = UartixInfo::availablePortInfos();
    // The system console is no line to try first: the kernel writes to it.
    std::stable_partition(m_availablePortsList.begin(), m_availablePortsList.end(),
                          [](const SerialPortInfo& info) { return !info.systemConsole; });

    std::cout << "availableFriendlyPorts: " << std::endl;
    for (size_t i = 1; i <= m_availablePortsList.size(); ++i)
    {
        const SerialPortInfo& info = m_availablePortsList[i - 1];
        std::cout << i << " - " << info.portName << " " << info.description << std::endl;
    }

    if (m_availablePortsList.empty())
    {
        std::cout << "No valid port" << std::endl;
        return 0;
    }

    std::cout << std::endl;

    const long long portCount = static_cast<long long>(m_availablePortsList.size());
    int input = -1;
    do
    {
        std::cout << "Please Input The Index Of Port(1 - " << m_availablePortsList.size() << ")"
                  << std::endl;
        if (!(std::cin >> input))
        {
            // A dead stream would bring the prompt back forever.
            if (std::cin.eof() || std::cin.bad())
            {
                std::cerr << "No port index given: end of input" << std::endl;
                return 1;
            }
            // Not a number: drop the rest of that line and ask again.
            std::cin.clear();
            std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            input = -1;
        }
        else if (input >= 1 && input <= portCount)
        {
            // Opening the terminal the demo runs in would set it raw and
            // take its keys (Ctrl-C included): refuse it and ask again.
            const std::string& chosen = m_availablePortsList[static_cast<size_t>(input) - 1].portName;
            const std::string why = OwnTerminals().reason(chosen);
            if (!why.empty())
            {
                std::cout << chosen << " is " << why
                          << ": opening it would take over this terminal; choose another port"
                          << std::endl;
                input = -1;
            }
        }
    } while (input < 1 || input > portCount);

    std::string portName = m_availablePortsList[static_cast<size_t>(input) - 1].portName;
    std::cout << "Port Name: " << portName << std::endl;

    sp.init(portName, 9600, ParityNone, DataBits8, StopOne, FlowNone, 4096);
    // Announce a chunk once the line has been quiet for 30 ms.
    sp.setReadIntervalTimeout(30);
    sp.open();
    std::cout << "Open " << portName << (sp.isOpened() ? " Success" : " Failed") << std::endl;

    // Bytes that came before this connection wait in the port's buffer and
    // are taken at the first event after it.
    sp.readReady.connect(&listener, &MyListener::onReadEvent);

    char hex[5];
    hex[0] = '1';
    hex[1] = '2';
    hex[2] = '3';
    hex[3] = '4';
    hex[4] = '5';
    sp.writeData(hex, 5);
    sp.writeData("tovenar", 7);

    // All work happens in the slot from here on; the process is ended from outside.
    for (;;)
        usleep(1000);
}
