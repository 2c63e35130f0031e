// tarvo-system-registry DIR SERVER: writes the system class registry of an installation into DIR (a
// package's staging tree), naming SERVER, the path the server will have once installed. Run by the
// build; the registry is then installed as it is.

#include "automation/ClassRegistry.hpp"
#include "server/ServerModule.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: tarvo-system-registry DIR SERVER\n", stderr);
        return 64;
    }
    tarvo::ClassRegistry registry(argv[1], tarvo::ClassRegistry::Scope::System);
    std::string why;
    if (!tarvo::server::ServerModule::RegisterIn(registry, argv[2], &why)) {
        std::fprintf(stderr, "tarvo-system-registry: %s\n", why.c_str());
        return 1;
    }
    return 0;
}
