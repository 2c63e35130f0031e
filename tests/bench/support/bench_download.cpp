// The download engine side by side with the measures it is held against, in one run against one
// simulator:
//  (a) throughput: a 1 MiB firmware file through the whole chain (controller and worker → proxy →
//      TarvoServer → simulator, flashing instantly) against a minimal single-threaded raw-socket client
//      (written here on its own) that sends the same file with the same loader commands to an identical
//      simulated instrument;
//  (b) serial: the same kind of download over a pseudo-terminal paced to 19200 baud, against the line's
//      byte rate of 1920 bytes/s;
//  (c) side by side: 1, 4 and 16 instruments updated at once with a realistic flash rate.
#include "simulator/SimProcess.hpp"
#include "support/ZelFWDLCtrl.hpp"
#include "support/ZelFWDLWorkerThread.hpp"
#include "support/ZelFWInstrument.hpp"
#include "support/ZelFWModule.hpp"
#include "support/ZelFWReporter.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSideBySide = 16;
constexpr int kSideFlashRate = 100000; // bytes per second: a module's flash, not the link, is the limit
constexpr int kSideFileSize = 128 * 1024;
constexpr int kSerialFileSize = 12 * 1024;
constexpr int kBigFileSize = 1024 * 1024;

std::string Module(const std::string& serial, int flashRate, const char* system = "resident") {
    return R"({"name": "K7730A", "serial": ")" + serial + R"(", "target": "LC", "system": ")" + system +
           R"(", "flashBytesPerSecond": )" + std::to_string(flashRate) +
           R"(, "main": {"rev": "A.01.00", "build": "0001"}, "resident": {"rev": "A.00.01", "build": "0001"}})";
}

std::string Scenario() {
    std::string s = R"({"instruments": [)";
    s += R"({"name": "engine", "lan": {"address": "127.0.0.2", "greeting": false}, "modules": [)" +
         Module("B1", 1000000000) + "]},";
    s += R"({"name": "raw", "lan": {"address": "127.0.0.3", "greeting": false}, "modules": [)" +
         Module("B2", 1000000000) + "]},";
    s += R"({"name": "paced", "serial": {"com": "COM5", "pacing": true}, "modules": [)" +
         Module("B3", 1000000000) + "]}";
    for (int i = 0; i < kSideBySide; ++i) {
        s += R"(, {"name": "side)" + std::to_string(i) + R"(", "lan": {"address": "127.0.1.)" +
             std::to_string(i + 1) + R"(", "greeting": false}, "modules": [)" +
             Module("S" + std::to_string(i), kSideFlashRate) + "]}";
    }
    return s + "]}";
}

std::string BinDir() {
    const char* dir = std::getenv("TARVO_BIN_DIR");
    return dir != nullptr ? dir : ".";
}

int RunProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// --- the raw client: link frames, one command unit and the download unit, nothing else ---------------

class RawClient {
public:
    static constexpr std::chrono::milliseconds kSpacing{500};

    bool Connect(const std::string& address, int port, const std::string& serial) {
        m_Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::connect(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            return false;
        }
        int one = 1;
        ::setsockopt(m_Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SendBytes(std::string("\x00\x06\xFF\xFF\xFF\xFF", 6));
        std::string redcard;
        while (redcard.size() < 12) {
            std::string chunk = Receive();
            if (chunk.empty()) {
                return false;
            }
            redcard += chunk;
        }
        m_Opn = Be16(redcard, 10);
        m_Buffer = redcard.substr(12);
        SendFrame(0xFFFF, Entry(m_Opn, 235));
        m_OpnCredits = 1;
        m_In = OpenUnit(serial, "IN", std::string("\x02\x08\x00\x01\x02\x00", 6));
        m_Ld = OpenUnit(serial, "LD", std::string("\x01\x01\x00\x04\x10\x00", 6));
        return m_In >= 0 && m_Ld >= 0;
    }
    ~RawClient() {
        if (m_Fd >= 0) {
            ::close(m_Fd);
        }
    }

    // The loader's rules, as the engine follows them: "LOAD:RSET", the file in 4096-byte messages with a
    // "LOAD:STAT?" whenever 500 ms have passed since the last one, then "LOAD:STAT?" every 500 ms until
    // the loader is idle. lastBlock is the time the last message went out.
    bool Download(const std::string& file, Clock::time_point& lastBlock) {
        if (Command("LOAD:RSET").rfind("RA", 0) != 0) {
            return false;
        }
        auto polled = Clock::now() - kSpacing;
        for (std::size_t at = 0; at < file.size(); at += 4096) {
            if (Clock::now() - polled >= kSpacing) {
                polled = Clock::now();
                int status = 0;
                int error = 0;
                if (!ZelFWDLCtrl::ParseLoadStat(Command("LOAD:STAT?"), status, error) || error != 0) {
                    return false;
                }
            }
            if (!Send(m_Ld, file.substr(at, 4096))) {
                return false;
            }
        }
        lastBlock = Clock::now();
        for (;;) {
            std::this_thread::sleep_until(polled + kSpacing);
            polled = Clock::now();
            const std::string reply = Command("LOAD:STAT?");
            if (reply.find("LOAD:STAT 0,0") != std::string::npos) {
                return true;
            }
            if (reply.empty() || reply.find("LOAD:STAT 4") != std::string::npos) {
                return false;
            }
        }
    }

private:
    std::string Command(const std::string& command) {
        if (m_ReadCredits <= 2) {
            SendFrame(0xFFFF, Entry(m_In, 235));
            m_ReadCredits += 235;
        }
        if (!Send(m_In, command)) {
            return {};
        }
        for (;;) {
            auto [socket, reply] = NextFrame();
            if (socket < 0) {
                return {};
            }
            if (socket == m_In) {
                --m_ReadCredits;
                return reply;
            }
        }
    }
    int OpenUnit(const std::string& serial, const std::string& unit, const std::string& buffers) {
        std::string texts = std::string("\x09", 1) + "K7730A-R" + '\0' + serial + '\0' + unit + '\0';
        while (m_OpnCredits < 1) {
            if (NextFrame().first < 0) {
                return -1;
            }
        }
        --m_OpnCredits;
        SendFrame(m_Opn, texts + buffers);
        for (;;) {
            auto [socket, payload] = NextFrame();
            if (socket < 0) {
                return -1;
            }
            if (socket == m_Opn && !payload.empty() && payload[0] == 0x09) {
                if (payload.size() < texts.size() + 8) {
                    return -1;
                }
                int opened = Be16(payload, texts.size() + 6);
                m_Credits[opened] = 1;
                return opened;
            }
        }
    }
    bool Send(int socket, const std::string& payload) {
        while (m_Credits[socket] < 1) {
            if (NextFrame().first < 0) {
                return false;
            }
        }
        --m_Credits[socket];
        SendFrame(socket, payload);
        return true;
    }
    static int Be16(const std::string& s, size_t at) {
        return (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
    }
    static std::string Entry(int socket, int count) {
        return std::string{static_cast<char>(socket >> 8), static_cast<char>(socket & 0xFF),
                           static_cast<char>(count)};
    }
    void SendBytes(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_Fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            done += static_cast<size_t>(n);
        }
    }
    void SendFrame(int socket, const std::string& payload) {
        size_t length = payload.size() + 4;
        std::string frame{static_cast<char>(length >> 8), static_cast<char>(length & 0xFF),
                          static_cast<char>(socket >> 8), static_cast<char>(socket & 0xFF)};
        SendBytes(frame + payload);
    }
    std::string Receive() {
        char buffer[8192];
        ssize_t n = ::recv(m_Fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    std::pair<int, std::string> NextFrame() {
        for (;;) {
            if (m_Buffer.size() >= 4) {
                size_t length = static_cast<size_t>(Be16(m_Buffer, 0));
                if (length < 4) {
                    return {-1, ""};
                }
                if (m_Buffer.size() >= length) {
                    int socket = Be16(m_Buffer, 2);
                    std::string payload = m_Buffer.substr(4, length - 4);
                    m_Buffer.erase(0, length);
                    if (socket == 0xFFFF) {
                        for (size_t i = 0; i + 3 <= payload.size(); i += 3) {
                            int entrySocket = Be16(payload, i);
                            int count = static_cast<unsigned char>(payload[i + 2]);
                            if (entrySocket == m_Opn) {
                                m_OpnCredits += count;
                            } else {
                                m_Credits[entrySocket] += count;
                            }
                        }
                    }
                    return {socket, payload};
                }
            }
            std::string chunk = Receive();
            if (chunk.empty()) {
                return {-1, ""};
            }
            m_Buffer += chunk;
        }
    }

    int m_Fd = -1;
    int m_Opn = 0;
    int m_OpnCredits = 0;
    int m_In = -1;
    int m_Ld = -1;
    std::map<int, int> m_Credits;
    int m_ReadCredits = 0;
    std::string m_Buffer;
};

// --- the engine -----------------------------------------------------------------------------------

struct Timing {
    double Seconds = 0.0;
    bool Ok = false;
    double FirstBlockSeconds = 0.0; // from the start to the first accepted block (open, loader reset)
    double LastBlockSeconds = 0.0;  // from the start to the last accepted block
    // Progress events per unit and second of the unit's run.
    double EventsPerUnitSecond = 0.0;
};

// Downloads one file into each module with one worker; the time from the start until every unit has
// ended.
Timing RunEngine(const std::vector<ZelFWModule*>& modules, const std::string& file, int block) {
    std::vector<std::unique_ptr<ZelFWDLCtrl>> controllers;
    ZelFWDLWorkerThread worker(true, false);
    std::atomic<int> done{0};
    std::atomic<bool> ok{true};
    std::atomic<long> events{0};
    Timing t;
    const auto start = Clock::now();
    worker.OnUpdate = [&](ZelFWDLWorkerThread*, ZelFWDLCtrl* c, const std::string&, eCULoadStatus,
                          eCULoadError, ZelFWResult, std::int32_t, double, const TDLProgress&) {
        const double now = Seconds(Clock::now() - start);
        ++events;
        if (t.FirstBlockSeconds == 0.0) {
            t.FirstBlockSeconds = now;
        }
        // The first update that shows every byte taken: the last block's (or, when that one was folded into
        // a later one, the next).
        if (c->GetBytesDone() == c->GetFileSize() && t.LastBlockSeconds == 0.0) {
            t.LastBlockSeconds = now;
        }
    };
    worker.OnDLCtrlDone = [&](ZelFWDLWorkerThread*, ZelFWDLCtrl* c) {
        if (c->m_lResult != 0) {
            ok = false;
        }
        ++done;
    };
    for (ZelFWModule* m : modules) {
        controllers.push_back(std::make_unique<ZelFWDLCtrl>(m, file, block));
        worker.AddUnitOfWork(controllers.back().get(), false);
    }
    worker.Resume();
    while (done.load() < static_cast<int>(modules.size())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.Seconds = Seconds(Clock::now() - start);
    t.Ok = ok.load();
    t.EventsPerUnitSecond =
        static_cast<double>(events.load()) / static_cast<double>(modules.size()) / t.Seconds;
    worker.Terminate();
    worker.WaitFor();
    return t;
}

std::unique_ptr<ZelFWInstrument> ConnectInstrument(const std::string& name, const std::string& address) {
    auto instrument = std::make_unique<ZelFWInstrument>(name, address);
    tarvo::VARIANT_BOOL ok = 0;
    if (instrument->Connect(ok) < 0 || ok == 0) {
        return nullptr;
    }
    return instrument;
}

ZelFWModule* FirstModule(ZelFWInstrument& instrument) {
    ZelFWModule* m = nullptr;
    instrument.GetModule(0, m);
    return m;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char pattern[] = "/tmp/bench-download-XXXXXX";
    const char* root = ::mkdtemp(pattern);
    if (root == nullptr) {
        return 1;
    }
    const std::string dir = root;
    ::setenv("TARVO_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
    ::setenv("MLIFT_HOME", (dir + "/home").c_str(), 1);
    if (RunProgram({BinDir() + "/TarvoServer", "/RegServer"}) != 0) {
        std::fprintf(stderr, "TarvoServer /RegServer failed\n");
        return 1;
    }
    auto make = [&](const std::string& name, int size) {
        const std::string path = dir + "/" + name;
        RunProgram({BinDir() + "/tarvo-sim", "make-firmware", "module", "--type", "K7730A", "--rev",
                    "A.02.00", "--build", "0002", "--system", "main", "--target", "LC", "--size",
                    std::to_string(size), "-o", path});
        return path;
    };
    const std::string big = make("big.fw", kBigFileSize);
    const std::string serialFile = make("serial.fw", kSerialFileSize);
    const std::string sideFile = make("side.fw", kSideFileSize);

    std::string error;
    auto sim = tarvo::sim::SimProcess::Start(Scenario(), error);
    if (!sim) {
        std::fprintf(stderr, "cannot start the simulator: %s\n", error.c_str());
        return 1;
    }
    sim->ExportEnvironment();
    ZelFWReporter::Instance()->m_bConsole = true;

    // (a) throughput
    auto engineLab = ConnectInstrument("engine", "127.0.0.2");
    RawClient raw;
    const auto* rawLab = sim->Find("raw");
    if (!engineLab || rawLab == nullptr || !raw.Connect(rawLab->address, rawLab->dataPort, "B2")) {
        std::fprintf(stderr, "cannot connect the throughput pair\n");
        return 1;
    }
    std::ifstream in(big, std::ios::binary);
    const std::string bigBytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ZelFWModule* engineModule = FirstModule(*engineLab);
    RunEngine({engineModule}, big, ZelFWDLCtrl::kBlockMain); // warm-up
    Clock::time_point rawLast;
    raw.Download(bigBytes, rawLast);
    std::vector<double> engineT, rawT, firstT, lastT, rawLastT, eventsT;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
        const Timing e = RunEngine({engineModule}, big, ZelFWDLCtrl::kBlockMain);
        ok = ok && e.Ok;
        engineT.push_back(e.Seconds);
        firstT.push_back(e.FirstBlockSeconds);
        lastT.push_back(e.LastBlockSeconds);
        eventsT.push_back(e.EventsPerUnitSecond);
        const auto t0 = Clock::now();
        ok = raw.Download(bigBytes, rawLast) && ok;
        rawT.push_back(Seconds(Clock::now() - t0));
        rawLastT.push_back(Seconds(rawLast - t0));
    }
    const double mib = static_cast<double>(bigBytes.size()) / (1024.0 * 1024.0);
    std::printf("(a) 1 MiB download, median of %d rounds, engine and raw client alternately, both with the\n"
                "    loader's rules (reset, blocks, status at most every 500 ms)%s\n",
                rounds, ok ? "" : "  ** A DOWNLOAD FAILED **");
    std::printf("    engine %.3f s (%.2f MiB/s): first block after %.3f s, last block after %.3f s\n",
                Median(engineT), mib / Median(engineT), Median(firstT), Median(lastT));
    std::printf("    raw    %.3f s (%.2f MiB/s): last block after %.3f s\n", Median(rawT), mib / Median(rawT),
                Median(rawLastT));
    std::printf("    blocks (start to last block) engine/raw throughput %.2f (aim >= 0.8)\n",
                Median(rawLastT) / Median(lastT));
    std::printf("    whole download engine/raw throughput %.2f (aim >= 0.8)\n",
                Median(rawT) / Median(engineT));
    std::printf("    progress events per unit and second %.1f (aim <= 20)\n", Median(eventsT));

    // (b) serial, paced to 19200 baud
    auto paced = ConnectInstrument("paced", "COM5");
    if (!paced) {
        std::fprintf(stderr, "cannot connect the paced serial instrument\n");
        return 1;
    }
    const Timing s = RunEngine({FirstModule(*paced)}, serialFile, ZelFWDLCtrl::kBlockMain);
    const double lineSeconds = static_cast<double>(kSerialFileSize) / 1920.0;
    std::printf(
        "(b) %d bytes over a paced serial line%s: %.2f s, line rate alone %.2f s; ratio %.2f (aim >= 0.95)\n",
        kSerialFileSize, s.Ok ? "" : "  ** FAILED **", s.Seconds, lineSeconds, lineSeconds / s.Seconds);
    std::printf("    first block after %.2f s, last block after %.2f s\n", s.FirstBlockSeconds,
                s.LastBlockSeconds);
    paced.reset();

    // (c) side by side
    std::vector<std::unique_ptr<ZelFWInstrument>> side;
    std::vector<ZelFWModule*> sideModules;
    for (int i = 0; i < kSideBySide; ++i) {
        side.push_back(ConnectInstrument("side" + std::to_string(i), "127.0.1." + std::to_string(i + 1)));
        if (!side.back()) {
            std::fprintf(stderr, "cannot connect side%d\n", i);
            return 1;
        }
        sideModules.push_back(FirstModule(*side.back()));
    }
    std::printf("(c) %d KiB into each of N instruments at once, flash %d bytes/s\n", kSideFileSize / 1024,
                kSideFlashRate);
    double one = 0.0;
    for (int n : {1, 4, 16}) {
        const Timing t = RunEngine(std::vector<ZelFWModule*>(sideModules.begin(), sideModules.begin() + n),
                                   sideFile, ZelFWDLCtrl::kBlockMain);
        if (n == 1) {
            one = t.Seconds;
        }
        std::printf("    N=%2d %.2f s, %.2fx the time of one%s (aim for 16: <= 1.2x)\n", n, t.Seconds,
                    t.Seconds / one, t.Ok ? "" : "  ** FAILED **");
    }
    side.clear();
    engineLab.reset();
    return ok ? 0 : 1;
}
