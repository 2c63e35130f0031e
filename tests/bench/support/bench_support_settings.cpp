// How the cost of the settings file grows with its size: what one command of the operator program does
// with "Mlift.ini" (open it, list the instruments, add one and remove it again, each change moving it to
// the head of a full history) on files of 1k to 256k instruments with a history of the same length.
// Every size runs in one process on a warm cache; the medians are printed as time per entry side by
// side with the smallest size's, so a ratio near 1 means the work grows in proportion to the file.

#include "support/ZelFWConfig.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kRounds = 5;

std::string Settings(int n) {
    std::string text = "[Instruments]\n";
    for (int i = 0; i < n; ++i) {
        text += "lab-" + std::to_string(i) + "=10." + std::to_string(i / 65536 % 256) + "." +
                std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "\n";
    }
    text +=
        "[General]\nHistorySize=" + std::to_string(n) + "\nReportFile=/tmp/FWReport.txt\nFwFilesPath=/tmp/\n";
    text += "[History]\n";
    for (int i = 0; i < n; ++i) {
        text += "old-" + std::to_string(i) + "=COM" + std::to_string(i + 1) + "\n";
    }
    text += "[Window]\nTop=150\n";
    return text;
}

// One command's work; false when the library refused something.
bool Command(const std::string& path) {
    ZelFWConfig config(path);
    std::vector<std::string> names;
    std::vector<std::string> addresses;
    return config.GetInstruments(&names, &addresses) == 0 &&
           config.AddInstrument("bench", "bench-host") == 0 && config.RemoveInstrument("bench") == 0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench-ini-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("MLIFT_HOME", tmpl.c_str(), 1);
    const std::string path = tmpl + "/Mlift.ini";
    std::printf("%10s %10s %12s %14s %10s\n", "instr.", "bytes", "median ms", "us per entry", "vs first");
    double first = 0.0;
    int rc = 0;
    for (const int n : {1000, 4000, 16000, 64000, 256000}) {
        const std::string text = Settings(n);
        std::vector<double> ms;
        for (int r = 0; r < kRounds; ++r) {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
            const auto t0 = std::chrono::steady_clock::now();
            if (!Command(path)) {
                std::fprintf(stderr, "the settings file of %d instruments was refused\n", n);
                rc = 1;
            }
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        const double perEntry = Median(ms) * 1000.0 / (2.0 * n);
        first = first == 0.0 ? perEntry : first;
        std::printf("%10d %10zu %12.1f %14.3f %10.2f\n", n, text.size(), Median(ms), perEntry,
                    perEntry / first);
    }
    std::filesystem::remove_all(tmpl);
    return rc;
}
