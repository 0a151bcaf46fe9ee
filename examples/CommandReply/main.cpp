// Sends a command and prints its reply, which ends in "\r\n", waiting at
// most one second for all of it.   usage: command_reply PORT [COMMAND]
//
// Input that is still coming when it starts (a late reply to an earlier
// command, which ser2net hands to the next client) is dropped first, until
// the line has been quiet for 250 ms, so that it is not taken for the reply.
#include <Uartix/SerialPort.h>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    tovenar::Uartix port(argc > 1 ? argv[1] : "/dev/ttyUSB0");
    if (!port.open()) { std::fprintf(stderr, "%s\n", port.getLastErrorString().c_str()); return 1; }
    if (!port.discardUntilQuiet(250, 2000)) {
        std::fprintf(stderr, "the line is not quiet: %s\n", port.getLastErrorString().c_str());
        return 3;
    }
    port.writeData(std::string(argc > 2 ? argv[2] : "*IDN?") + "\r\n");
    std::string reply;
    if (port.readLine(reply, 1000, true) != tovenar::NoError) { std::fprintf(stderr, "no reply\n"); return 2; }
    std::printf("%s", reply.c_str());
    return 0;
}
