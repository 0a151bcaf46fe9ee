// Sends "AT" to a modem-like device and prints its reply, up to "OK" or
// "ERROR", giving up after two seconds of silence.   usage: at_command PORT
#include <Uartix/SerialPort.h>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    tovenar::Uartix port(argc > 1 ? argv[1] : "/dev/ttyUSB0");
    if (!port.open()) { std::fprintf(stderr, "%s\n", port.getLastErrorString().c_str()); return 1; }
    port.writeData("AT\r", 3);
    std::string reply;
    char buf[256];
    int n;
    while (reply.find("OK\r\n") == std::string::npos && reply.find("ERROR\r\n") == std::string::npos) {
        if ((n = port.readDataWithTimeout(buf, sizeof buf, 2000)) <= 0) { std::fprintf(stderr, "no reply\n"); return 2; }
        reply.append(buf, n);
    }
    std::printf("%s", reply.c_str());
    return reply.find("OK\r\n") != std::string::npos ? 0 : 3;
}
