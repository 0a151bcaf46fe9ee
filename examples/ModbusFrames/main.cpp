// Prints each Modbus RTU frame in hexadecimal, one per line. A frame ends
// once the line has been quiet for 3.5 character times (1.75 ms above
// 19200 baud).   usage: modbus_frames PORT [BAUD]
#include <Uartix/SerialPort.h>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    tovenar::Uartix port(argc > 1 ? argv[1] : "/dev/ttyUSB0");
    port.setBaudRate(argc > 2 ? std::atoi(argv[2]) : 9600);
    port.setReadIntervalCharacters(3.5, true); // with the Modbus rule
    if (!port.open()) { std::fprintf(stderr, "%s\n", port.getLastErrorString().c_str()); return 1; }
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); // each frame as it ends, also into a pipe
    for (std::string frame; port.readFrame(frame, -1) == tovenar::NoError; std::printf("\n"))
        for (unsigned char byte : frame) std::printf("%02x", byte);
    return 0;
}
