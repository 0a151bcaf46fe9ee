// Prints the NMEA sentences of a GPS receiver, one whole sentence per line,
// however the bytes arrive.   usage: nmea_lines PORT
#include <Uartix/SerialPort.h>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    tovenar::Uartix port(argc > 1 ? argv[1] : "/dev/ttyUSB0");
    port.setBaudRate(4800);
    if (!port.open()) { std::fprintf(stderr, "%s\n", port.getLastErrorString().c_str()); return 1; }
    for (std::string line; port.readLine(line, -1, true) == tovenar::NoError;) // up to "\r\n"
        std::printf("%s\n", line.substr(0, line.size() - 2).c_str());
    return 0;
}
