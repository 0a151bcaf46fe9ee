// Preloaded into the ser2net that the tests start. Its address library asks
// getaddrinfo() with AI_ADDRCONFIG, and glibc counts no loopback address as
// configured: in a network namespace whose only interface is loopback
// (a build offline, a sandbox) even "127.0.0.1" then has no address and
// ser2net refuses its accepter ("Unable to find a valid name on the name
// server"), whatever the configuration says. The flag is dropped; the
// lookup is otherwise the real one.
#include <dlfcn.h>
#include <netdb.h>

#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result)
{
    using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const Lookup real = [] {
        Lookup found = nullptr;
        void* symbol = ::dlsym(RTLD_NEXT, "getaddrinfo");
        std::memcpy(&found, &symbol, sizeof found);
        return found;
    }();
    if (real == nullptr)
        return EAI_SYSTEM;
    if (hints == nullptr || (hints->ai_flags & AI_ADDRCONFIG) == 0)
        return real(node, service, hints, result);
    struct addrinfo without = *hints;
    without.ai_flags &= ~AI_ADDRCONFIG;
    return real(node, service, &without, result);
}
