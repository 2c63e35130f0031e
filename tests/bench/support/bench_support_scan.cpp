// How fast the firmware catalogue is built: ScanAllFWFiles over a directory of 10,000 generated firmware
// files, side by side with the least any scan has to do, a plain read of the same headers (list the
// directory, open each file, read its first block, close it). Both run alternately in one process on a
// warm cache; the medians and their ratio are printed.

#include "support/ZelFWFilesInfo.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFiles = 10000;
constexpr int kBinaryEvery = 10; // every tenth file is control-module firmware
// An odd count, so that Median returns the true middle value: with 7 samples, the fourth smallest.
constexpr int kRounds = 7;

// One text header line closed by "#", then 2048 filler bytes. All fields derive from the index, so
// every run scans the same set: i = 7 gives MAIN, TYPE "G0007A", REV "A.07.7", BLDN "7", TARGET
// "T3" and a body of '7' characters.
std::string TextFirmware(int i) {
    // Holds the longest type, "G0499A", with its terminator, since i % 500 keeps the number within
    // four digits.
    char type[16];
    std::snprintf(type, sizeof type, "G%04dA", i % 500);
    std::string f = "/* generated firmware " + std::to_string(i) + " */\r\n";
    f += "#" + std::string(i % 3 == 0 ? "RESIDENT" : "MAIN") + ", TYPE=\"" + type +
         "\", TYPE2=\"K7730B\", REV=\"A.0" + std::to_string(i % 9) + "." + std::to_string(i % 97) +
         "\", BLDN=\"" + std::to_string(i) + "\", TARGET=\"T" + std::to_string(i % 4) + "\"#\r\n";
    f.append(2048, static_cast<char>('0' + i % 10));
    return f;
}

std::string BinaryFirmware(int i) {
    // Zero-filled, so the strings copied in below are NUL-terminated without writing a terminator.
    std::string f(1024 + 2048, '\0');
    const std::string product = "PN-" + std::to_string(4000 + i);
    std::copy(product.begin(), product.end(), f.begin());
    f[259] = 0x00;
    f[260] = 0x04;
    const auto size = static_cast<std::uint32_t>(f.size());
    // The whole file's size, lowest byte first: 3072 is 0x0C00, so bytes 261 to 264 become 00 0C
    // 00 00.
    for (int b = 0; b < 4; ++b) {
        f[static_cast<std::size_t>(261 + b)] = static_cast<char>((size >> (8 * b)) & 0xFF);
    }
    const std::string rev = "R" + std::to_string(i % 7) + ".0" + std::to_string(i % 13);
    std::copy(rev.begin(), rev.end(), f.begin() + 268);
    return f;
}

// The baseline: list, open, read the first block, close.
std::size_t PlainHeaderRead(const std::string& dir) {
    std::size_t bytes = 0;
    char buf[4096];
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return 0;
    }
    while (const dirent* e = ::readdir(d)) {
        // Skips "." and "..", and with them any hidden file.
        if (e->d_name[0] == '.') {
            continue;
        }
        const int fd = ::open((dir + "/" + e->d_name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // One read takes in a whole generated file, as both kinds are shorter than the 4096-byte
        // buffer.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        bytes += n > 0 ? static_cast<std::size_t>(n) : 0;
        ::close(fd);
    }
    ::closedir(d);
    return bytes;
}

// Takes a copy, so the caller's samples keep their order. The vector must not be empty; an even
// count gives the upper of the two middle values.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench-fw-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real directory name only after this
    // call.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    for (int i = 0; i < kFiles; ++i) {
        const bool binary = i % kBinaryEvery == 0;
        // The stream is a temporary, closed at the end of the statement, so each file is flushed
        // before the first scan.
        std::ofstream(dir + "/fw" + std::to_string(i) + (binary ? ".bin" : ".txt"), std::ios::binary)
            << (binary ? BinaryFirmware(i) : TextFirmware(i));
    }

    ZelFWFilesInfo catalogue(dir);
    using Clock = std::chrono::steady_clock;
    std::vector<double> scanMs;
    std::vector<double> plainMs;
    std::size_t entries = 0;
    std::size_t bytes = 0;
    // Eight passes run and seven are recorded; one catalogue object is rescanned in all of them.
    for (int round = -1; round < kRounds; ++round) { // round -1 warms the cache
        auto t0 = Clock::now();
        if (catalogue.ScanAllFWFiles() != 0) {
            std::fprintf(stderr, "scan failed\n");
            return 1;
        }
        auto t1 = Clock::now();
        entries = catalogue.GetEntries().size();
        bytes = PlainHeaderRead(dir);
        auto t2 = Clock::now();
        if (round >= 0) {
            scanMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            plainMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        }
    }
    std::filesystem::remove_all(dir);

    const double scan = Median(scanMs);
    const double plain = Median(plainMs);
    std::printf(
        "bench_support_scan: %d firmware files (%d text header, %d binary header), median of %d rounds\n",
        kFiles, kFiles - kFiles / kBinaryEvery, kFiles / kBinaryEvery, kRounds);
    // The medians are in milliseconds, hence the factor 1000: a 50 ms scan of 10000 files is
    // 200000 files/s.
    std::printf("  catalogue scan (ScanAllFWFiles): %10.0f files/s  %8.2f ms  (%zu entries)\n",
                kFiles / scan * 1000.0, scan, entries);
    std::printf("  plain read of the headers:       %10.0f files/s  %8.2f ms  (%zu bytes)\n",
                kFiles / plain * 1000.0, plain, bytes);
    std::printf("  scan time / plain read time:     %10.2fx  (aim: within 2x)\n", scan / plain);
    // The 2x aim is only printed; missing it does not change the exit code.
    return 0;
}
