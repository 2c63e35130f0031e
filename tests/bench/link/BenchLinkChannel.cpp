// The link engine against a minimal raw-socket client, side by side in one run against the simulator:
// (a) the round trip of one unit write and its reply through CChannel, (b) the throughput of 4096-byte
// payloads through CChannel::WriteBinary into a unit that takes data without answering. Both
// clients speak the same frames to two identical simulated instruments; the raw client is single-threaded and
// written here on its own, without the engine's code.
#include "link/Link.hpp"
#include "simulator/SimProcess.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace tarvo::link;
using Clock = std::chrono::steady_clock;

namespace {

const char* kScenario = R"({"instruments": [
  {"name": "engine", "lan": {"address": "127.0.0.2", "greeting": false},
   "modules": [{"name": "K7730A", "serial": "B1", "main": {"rev": "A.01.00", "build": "0001"},
                "resident": {"rev": "A.00.01", "build": "0001"},
                "units": [{"name": "LOOP", "out": [4, 256], "in": [4, 256]}, {"name": "SINK", "out": [1, 256], "in": [4, 4096]}]}]},
  {"name": "raw", "lan": {"address": "127.0.0.3", "greeting": false},
   "modules": [{"name": "K7730A", "serial": "B2", "main": {"rev": "A.01.00", "build": "0001"},
                "resident": {"rev": "A.00.01", "build": "0001"},
                "units": [{"name": "LOOP", "out": [4, 256], "in": [4, 256]}, {"name": "SINK", "out": [1, 256], "in": [4, 4096]}]}]}]})";

// --- the raw client --------------------------------------------------------------------------------

class RawClient {
public:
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
        m_Loop = OpenUnit(serial, "LOOP", std::string("\x04\x01\x00\x04\x01\x00", 6));
        m_Load = OpenUnit(serial, "SINK", std::string("\x01\x01\x00\x04\x10\x00", 6));
        return m_Loop >= 0 && m_Load >= 0;
    }
    ~RawClient() {
        if (m_Fd >= 0) {
            ::close(m_Fd);
        }
    }

    // Opens a unit: descriptor texts and offered buffers; the reply carries the socket after them.
    int OpenUnit(const std::string& serial, const std::string& unit, const std::string& buffers) {
        std::string texts = std::string("\x09", 1) + "K7730A" + '\0' + serial + '\0' + unit + '\0';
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
                int opened = Be16(payload, texts.size() + 6);
                m_Credits[opened] = 1;
                return opened;
            }
        }
    }

    // One message and its echo.
    bool RoundTrip(const std::string& payload) {
        if (m_ReadCredits <= 20) {
            SendFrame(0xFFFF, Entry(m_Loop, 235));
            m_ReadCredits += 235;
        }
        if (!Send(m_Loop, payload)) {
            return false;
        }
        for (;;) {
            auto [socket, reply] = NextFrame();
            if (socket < 0) {
                return false;
            }
            if (socket == m_Loop) {
                --m_ReadCredits;
                return reply == payload;
            }
        }
    }

    // A message as soon as a write credit allows it.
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
    bool Load(const std::string& payload) { return Send(m_Load, payload); }

private:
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
    // The next frame; write triggers are counted on the way.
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
    int m_Loop = -1;
    int m_Load = -1;
    std::map<int, int> m_Credits;
    int m_ReadCredits = 0;
    std::string m_Buffer;
};

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int roundTrips = argc > 1 ? std::atoi(argv[1]) : 2000;
    int blocks = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int rounds = 5;

    std::string error;
    auto sim = tarvo::sim::SimProcess::Start(kScenario, error);
    if (!sim) {
        std::fprintf(stderr, "cannot start the simulator: %s\n", error.c_str());
        return 1;
    }
    sim->ExportEnvironment();
    const auto* engineLab = sim->Find("engine");
    const auto* rawLab = sim->Find("raw");

    CTarvoInstr instr;
    if (instr.Open(0, engineLab->address) != ceSuccess) {
        std::fprintf(stderr, "the engine cannot connect\n");
        return 1;
    }
    std::shared_ptr<CChannel> loop = instr.GetModuleAt(0)->NewChannel(0);
    if (!loop || !loop->Open()) {
        std::fprintf(stderr, "the engine cannot open LOOP\n");
        return 1;
    }
    RawClient raw;
    if (!raw.Connect(rawLab->address, rawLab->dataPort, "B2")) {
        std::fprintf(stderr, "the raw client cannot connect\n");
        return 1;
    }

    const std::string small = "x";
    const std::vector<std::uint8_t> block(4096, 0xA5);
    const std::string rawBlock(4096, '\xA5');
    const CVariant blockVariant = CVariant::FromBytes(block);
    // Warm both paths up.
    for (int i = 0; i < 200; ++i) {
        CVariant reply;
        loop->Write(small);
        loop->Read(reply, 5000);
        raw.RoundTrip(small);
    }
    std::printf("(each figure is the median of %d rounds, engine and raw client measured alternately)\n",
                rounds);

    std::vector<double> engineRtt, rawRtt, engineTput, rawTput;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        for (int i = 0; i < roundTrips; ++i) {
            CVariant reply;
            if (!loop->Write(small) || !loop->Read(reply, 5000)) {
                std::fprintf(stderr, "engine round trip failed\n");
                return 1;
            }
        }
        auto t1 = Clock::now();
        for (int i = 0; i < roundTrips; ++i) {
            if (!raw.RoundTrip(small)) {
                std::fprintf(stderr, "raw round trip failed\n");
                return 1;
            }
        }
        auto t2 = Clock::now();
        engineRtt.push_back(Seconds(t1 - t0) / roundTrips * 1e6);
        rawRtt.push_back(Seconds(t2 - t1) / roundTrips * 1e6);
    }
    loop->Close();
    std::shared_ptr<CChannel> load = instr.GetModuleAt(0)->NewChannel(1);
    if (!load || !load->Open()) {
        std::fprintf(stderr, "the engine cannot open SINK\n");
        return 1;
    }
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        for (int i = 0; i < blocks; ++i) {
            if (!load->WriteBinary(blockVariant)) {
                std::fprintf(stderr, "engine write failed\n");
                return 1;
            }
        }
        auto t1 = Clock::now();
        for (int i = 0; i < blocks; ++i) {
            if (!raw.Load(rawBlock)) {
                std::fprintf(stderr, "raw write failed\n");
                return 1;
            }
        }
        auto t2 = Clock::now();
        double megabytes = blocks * 4096.0 / 1e6;
        engineTput.push_back(megabytes / Seconds(t1 - t0));
        rawTput.push_back(megabytes / Seconds(t2 - t1));
    }
    instr.Close();

    double eR = Median(engineRtt), rR = Median(rawRtt), eT = Median(engineTput), rT = Median(rawTput);
    std::printf("round trip, one 1-byte write and its reply (median of %d x %d):\n", rounds, roundTrips);
    std::printf("  engine (CChannel)  %8.1f us\n  raw client         %8.1f us\n  ratio engine/raw   %8.2f  "
                "(aim <= 1.5)\n",
                eR, rR, eR / rR);
    std::printf("throughput, 4096-byte payloads (median of %d x %d):\n", rounds, blocks);
    std::printf("  engine (WriteBinary) %8.1f MB/s\n  raw client           %8.1f MB/s\n  ratio engine/raw    "
                " %8.2f  (aim >= 0.7)\n",
                eT, rT, eT / rT);
    return 0;
}
