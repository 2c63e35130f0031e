// Firmware files are outside input: any bytes must be read or refused with a code, never crash or hang.

#include "support/ZelFWFilesInfo.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int MemFile() {
    static const int fd = [] {
        const int f = ::memfd_create("fwheader", MFD_CLOEXEC);
        if (f < 0) {
            std::abort();
        }
        return f;
    }();
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = MemFile();
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    TFWFileType type = fwtUnknown;
    TFWFileSystem system = fwsUnknown;
    std::string target, moduleType, rev, build;
    const ZelFWResult rc = ZelFWFilesInfo::FileInfo(path, type, system, target, moduleType, rev, build);
    if (rc == 0 && type != fwtModule && type != fwtControlModule) {
        std::abort();
    }
    ZelFWFilesInfo::FileInfoTessaro(path, type, system, target, moduleType, rev, build);

    // The token reader on the raw bytes as a header text.
    const std::string header(reinterpret_cast<const char*>(data), size);
    std::string value;
    for (const char* token : {"MAIN", "TYPE", "TYPE2", "REV", "BLDN", "TARGET"}) {
        if (ZelFWFilesInfo::GetToken(header, token, value) && value.size() > header.size()) {
            std::abort();
        }
    }
    return 0;
}
