// Transports and the opening's failure paths against hand-scripted peers on loopback and pseudo-terminals.
#include "LinkTestUtil.hpp"
#include "PeerUtil.hpp"
#include "link/Comm.hpp"
#include "link/Env.hpp"
#include "link/Sync.hpp"
#include "link/TarvoInstr.hpp"
#include "link/TelnetSocket.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <termios.h>
#include <thread>
#include <vector>

using namespace tarvo::link;
using namespace linktest;

namespace {

void SetPorts(int data, int setup) {
    ::setenv("TARVO_DATA_PORT", std::to_string(data).c_str(), 1);
    ::setenv("TARVO_SETUP_PORT", std::to_string(setup).c_str(), 1);
}

struct MioCase {
    const char* name;
    std::string greeting;
    std::string badLine; // the set-up line answered with something else than "> "
    int result;
    size_t linesSeen; // lines the card received, "quit" included
};

class MioSetup : public ::testing::TestWithParam<MioCase> {};

TEST_P(MioSetup, ConfiguresOnlyAJetDirectCardAndReportsRefusedLines) {
    const MioCase& c = GetParam();
    // The card enters its configuration mode at the second of two empty lines and prompts once.
    int emptyLines = 0;
    TelnetPeer card(c.greeting, [&](const std::string& line) -> std::string {
        if (line.empty() && ++emptyLines % 2 == 1) {
            return "";
        }
        return line == c.badLine ? "bad value\r\n> " : "> ";
    });
    SetPorts(ClosedPort(), card.Port());
    ScopedTrace trace(2);
    CTarvoInstr instr;
    EXPECT_EQ(instr.SetMioParams("127.0.0.1"), c.result) << trace.Text();
    std::vector<std::string> lines;
    for (int i = 0; i < 100 && (lines = card.Lines()).size() < c.linesSeen; ++i) {
        SleepMs(50);
    }
    ASSERT_EQ(lines.size(), c.linesSeen);
    EXPECT_EQ(lines.back(), "quit");
    if (c.linesSeen > 1) {
        // "\n" as the text plus its own line end: two empty lines open the configuration mode.
        EXPECT_EQ(lines[0], "");
        EXPECT_EQ(lines[1], "");
        EXPECT_EQ(lines[2], "write-mode: eoi_push");
        EXPECT_EQ(lines[3], "buffer-packing: off");
    }
    if (c.result == 6) {
        EXPECT_TRUE(trace.Contains("reply = bad value"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MioSetup,
    ::testing::Values(MioCase{"plain", "Welcome to the line\r\n> ", "", 1, 1},
                      MioCase{"jetdirect", "HP JetDirect J4169A\r\n> ", "(none)", 1, 5},
                      MioCase{"writeModeRefused", "HP JetDirect J4169A\r\n> ", "write-mode: eoi_push", 6, 5},
                      MioCase{"packingRefused", "HP JetDirect J4169A\r\n> ", "buffer-packing: off", 6, 5},
                      MioCase{"wrongCase", "hp jetdirect\r\n> ", "", 1, 1}),
    [](const ::testing::TestParamInfo<MioCase>& p) { return std::string(p.param.name); });

TEST(LanOpen, DeviceWithoutTelnetPortFailsEvenIfItsDataPortAnswers) {
    Listener data;
    SetPorts(data.Port(), ClosedPort());
    CTarvoInstr instr;
    EXPECT_EQ(instr.Open(0, "127.0.0.1"), ceLan);
    EXPECT_FALSE(instr.IsOpen());
}

TEST(LanOpen, DataPortThatNeverSendsARedcardGivesSeven) {
    TelnetPeer card("Welcome\r\n> ", [](const std::string&) { return "> "; });
    Listener data;
    SetPorts(data.Port(), card.Port());
    ScopedTrace trace(2);
    CTarvoInstr instr;
    instr.SetTimeout(1000);
    EXPECT_EQ(instr.GetTimeout(), 3000);
    std::thread accept([&] {
        int fd = data.Accept(10000);
        std::string request;
        char buf[16];
        // Holds the connection open without answering until the engine gives up.
        while (fd >= 0 && ::read(fd, buf, sizeof(buf)) > 0) {
            request.append(buf, 6);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    });
    EXPECT_EQ(instr.Open(0, "127.0.0.1"), ceAccess);
    accept.join();
    EXPECT_TRUE(trace.Contains("cannot receive redcard"));
}

TEST(LanOpen, UnresolvableHostGivesTwo) {
    CTarvoInstr instr;
    EXPECT_EQ(instr.Open(0, "no-such-host.invalid"), ceAddress);
}

TEST(LanOpen, SilentHostGivesTimeout) {
    // A listener whose backlog is full drops further connection requests: the connect never completes.
    Listener full(0);
    int first = ::socket(AF_INET, SOCK_STREAM, 0);
    int second = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(full.Port()));
    ::fcntl(first, F_SETFL, O_NONBLOCK);
    ::fcntl(second, F_SETFL, O_NONBLOCK);
    ::connect(first, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::connect(second, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    SleepMs(100);
    CTelnetSocket telnet;
    SetPorts(ClosedPort(), full.Port());
    EXPECT_EQ(telnet.Open("127.0.0.1", 1), ceTimeout);
    ::close(first);
    ::close(second);
}

TEST(Serial, PortThatDoesNotExistGivesTwoAndOneInUseGivesThree) {
    Pty pty;
    ::setenv("TARVO_SERIAL_MAP", ("COM7=" + pty.Path() + ",COM8=/dev/no-such-tty").c_str(), 1);
    CComm holder;
    ASSERT_EQ(holder.Open(7, 5000, 5000), 1);
    CComm second;
    EXPECT_EQ(second.Open(7, 5000, 5000), ceSerial);
    EXPECT_EQ(second.Open(8, 5000, 5000), ceAddress);
}

TEST(Serial, DeviceNodeWithoutALineBehindItGivesTwo) {
    // A pseudo-terminal whose master never unlocked it: the node exists, opening it fails with EIO.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ::grantpt(master);
    std::string path = ::ptsname(master);
    ::setenv("TARVO_SERIAL_MAP", ("COM9=" + path).c_str(), 1);
    CComm comm;
    EXPECT_EQ(comm.Open(9, 5000, 5000), ceAddress);
    ::close(master);
}

TEST(Serial, WriteToALineThatStopsDrainingReturnsWhatWentOut) {
    Pty pty;
    // Fill the line through a second descriptor while nobody reads the other end.
    int filler = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    termios raw{};
    ::tcgetattr(filler, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(filler, TCSANOW, &raw);
    char block[1024] = {};
    // The tty layer moves bytes on to the far end in the background: the line is full once it stays
    // unwritable.
    for (bool took = true; took;) {
        took = false;
        while (::write(filler, block, 1) > 0 || ::write(filler, block, sizeof(block)) > 0) {
            took = true;
        }
        SleepMs(100);
    }
    ::setenv("TARVO_SERIAL_MAP", ("COM6=" + pty.Path()).c_str(), 1);
    CComm comm;
    ASSERT_EQ(comm.Open(6, 5000, 5000), 1);
    ASSERT_TRUE(comm.Configure("19200,n,8,1"));
    EXPECT_EQ(comm.Write("AB", 2), 0);
    // Once the far end drains, the line takes bytes again.
    ::fcntl(pty.Master(), F_SETFL, O_NONBLOCK);
    char sink[4096];
    for (;;) {
        while (::read(pty.Master(), sink, sizeof(sink)) > 0) {
        }
        pollfd p{filler, POLLOUT, 0};
        if (::poll(&p, 1, 10) > 0) {
            break;
        }
    }
    ::close(filler);
    EXPECT_EQ(comm.Write("AB", 2), 2);
}

TEST(Serial, ReadOnABusyLineReturnsWithoutCollectingTheWholeStream) {
    Pty pty;
    ::setenv("TARVO_SERIAL_MAP", ("COM4=" + pty.Path()).c_str(), 1);
    CComm comm;
    ASSERT_EQ(comm.Open(4, 5000, 5000), 1);
    ASSERT_TRUE(comm.Configure("19200,n,8,1"));
    std::atomic<bool> stop{false};
    ::fcntl(pty.Master(), F_SETFL, O_NONBLOCK); // the writer never blocks on a full line
    std::thread line([&] {
        const char chunk[32] = {};
        while (!stop) {
            (void)!::write(pty.Master(), chunk, sizeof(chunk));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // The stream never pauses: only the read's own bound can end the read before the buffer is full.
    std::vector<char> buffer(1 << 20);
    int first = 0;
    for (int i = 0; i < 100 && first == 0; ++i) {
        first = comm.Read(buffer.data(), static_cast<int>(buffer.size()));
    }
    stop = true;
    line.join();
    EXPECT_GT(first, 0);
    EXPECT_LT(first, static_cast<int>(buffer.size()));
}

TEST(Serial, UnmappedPortReachesTtySOfNumberMinusOne) {
    ::setenv("TARVO_SERIAL_MAP", "COM3=/dev/pts/99", 1);
    EXPECT_EQ(GetSerialDevice(3), "/dev/pts/99");
    EXPECT_EQ(GetSerialDevice(4), "/dev/ttyS3");
    EXPECT_EQ(GetSerialDevice(12), "/dev/ttyS11");
}

TEST(Serial, LineIsRawAndReadsReturnWithinAboutTenMilliseconds) {
    Pty pty;
    ::setenv("TARVO_SERIAL_MAP", ("COM2=" + pty.Path()).c_str(), 1);
    CComm comm;
    ASSERT_EQ(comm.Open(2, 5000, 5000), 1);
    ASSERT_TRUE(comm.Configure("19200,n,8,1"));
    EXPECT_FALSE(comm.Configure("19200,x,8,1"));
    char buffer[64];
    EXPECT_EQ(comm.Read(buffer, sizeof(buffer)), 0);
    // Bytes that a cooked line would change (CR, ^C, ^S) pass unchanged in both directions.
    const std::string raw("\r\n\x03\x13\x7f\x00", 6);
    WriteAll(pty.Master(), raw);
    std::string got;
    for (int i = 0; i < 100 && got.size() < raw.size(); ++i) {
        int n = comm.Read(buffer, sizeof(buffer));
        ASSERT_GE(n, 0);
        got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, raw);
    EXPECT_EQ(comm.Write(raw.data(), static_cast<int>(raw.size())), static_cast<int>(raw.size()));
    std::string back;
    for (int i = 0; i < 100 && back.size() < raw.size(); ++i) {
        pollfd p{pty.Master(), POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            ssize_t n = ::read(pty.Master(), buffer, sizeof(buffer));
            if (n > 0) {
                back.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    EXPECT_EQ(back, raw);
}

TEST(Serial, MissingRedcardGivesFive) {
    Pty pty;
    ::setenv("TARVO_SERIAL_MAP", ("COM5=" + pty.Path()).c_str(), 1);
    CTarvoInstr instr;
    instr.SetTimeout(3000);
    EXPECT_EQ(instr.Open(5, "COM5"), ceTimeout);
    // The request went out as the six bytes of a redcard request.
    char buffer[64];
    std::string sent;
    pollfd p{pty.Master(), POLLIN, 0};
    while (::poll(&p, 1, 100) > 0) {
        ssize_t n = ::read(pty.Master(), buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        sent.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(sent, std::string("\x00\x06\xFF\xFF\xFF\xFF", 6));
}

TEST(TelnetSocket, SendLineTakesAtMost127Characters) {
    TelnetPeer card("> ", [](const std::string&) { return "> "; });
    SetPorts(ClosedPort(), card.Port());
    CTelnetSocket telnet;
    ASSERT_EQ(telnet.Open("127.0.0.1", 3), 1);
    EXPECT_EQ(telnet.SendLine(std::string(128, 'a')), 0);
    EXPECT_EQ(telnet.SendLine(std::string(127, 'b')), 127);
    std::string reply;
    EXPECT_GT(telnet.ReadReply(reply, 5000), 0);
    telnet.SendLine("quit");
    std::vector<std::string> lines;
    for (int i = 0; i < 100 && (lines = card.Lines()).size() < 2; ++i) {
        SleepMs(50);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(127, 'b'));
}

} // namespace
