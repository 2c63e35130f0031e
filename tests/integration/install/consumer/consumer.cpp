// Uses both libraries through their installed headers only: the product version of the update library
// and a proxy component whose creation fails cleanly without a registered server.
#include "proxy/Tarvo_tlb.hpp"
#include "support/ZelFWInstrument.hpp"
#include "support/ZelFWSupportPackage.hpp"

#include <iostream>

int main() {
    std::cout << "version " << ZelFWProductVersion() << "\n";
    return ZelFWProductVersion().empty() ? 1 : 0;
}
