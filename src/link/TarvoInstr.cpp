/*
 * Opens and closes the connection to an instrument over a serial port or a LAN socket. Open brings
 * up the transport, exchanges the redcard on the calling thread, hands receiving to an event loop,
 * reads the module directory and then starts the opener and the event worker. Close takes this
 * down in an order where each part still finds what it needs: event worker, modules, logout,
 * reader and writer, units, transport. The worker pointers are shared under m_ThreadLock, and
 * m_LinkState goes from 0 to 1 when the redcard is requested and to 2 when one is accepted.
 */
#include "link/TarvoInstr.hpp"

#include "link/ConnectCause.hpp"
#include "link/CuDesc.hpp"
#include "link/CuIO.hpp"
#include "link/Env.hpp"
#include "link/InstrThreads.hpp"
#include "link/IoLoop.hpp"
#include "link/LoopReceiver.hpp"
#include "link/Module.hpp"
#include "link/TelnetSocket.hpp"
#include "link/Tracer.hpp"
#include "link/loop/LoopThread.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvo::link {

CTarvoInstr::CTarvoInstr() : m_WakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CTarvoInstr::~CTarvoInstr() {
    // Any part still present means the connection was not fully taken down.
    if (m_bOpen || m_pWriter || m_pReader || m_pReceiver || m_pOpener || m_pEvent || m_pOwnLoop ||
        m_Socket >= 0 || m_Comm.IsOpen()) {
        Close();
    }
    if (m_WakeFd >= 0) {
        ::close(m_WakeFd);
    }
}

void CTarvoInstr::SetNotify(std::shared_ptr<IInstrumentNotify> notify) {
    std::lock_guard<std::mutex> lock(m_ThreadLock);
    m_pNotify = std::move(notify);
}

void CTarvoInstr::SetIoLoop(std::shared_ptr<IIoLoop> loop) {
    std::lock_guard<std::mutex> lock(m_ThreadLock);
    // Open copies the pointer once, so a change takes effect at the next Open.
    m_pIoLoop = std::move(loop);
}

std::shared_ptr<TLoopReceiver> CTarvoInstr::GetLoopReceiver() const {
    std::lock_guard<std::mutex> lock(m_ThreadLock);
    return m_pReceiver;
}

void CTarvoInstr::SetTimeout(int ms) {
    if (ms < MIN_TIMEOUT) {
        ms = MIN_TIMEOUT;
    }
    // Kept for the next Open and passed on to a reader already at work. The send and receive
    // limits of an open socket stay as LanOpen set them.
    m_Timeout = ms;
    if (auto reader = GetReader()) {
        reader->SetTimeout(ms);
    }
}

std::shared_ptr<TTarvoWrite> CTarvoInstr::GetWriter() const {
    // The copy made under the lock keeps the writer alive for the caller even when StopThreads
    // resets the member meanwhile; the other getters work the same way.
    std::lock_guard<std::mutex> lock(m_ThreadLock);
    return m_pWriter;
}

std::shared_ptr<TTarvoOpen> CTarvoInstr::GetOpener() const {
    std::lock_guard<std::mutex> lock(m_ThreadLock);
    return m_pOpener;
}

std::shared_ptr<TTarvoRead> CTarvoInstr::GetReader() const {
    std::lock_guard<std::mutex> lock(m_ThreadLock);
    return m_pReader;
}

std::shared_ptr<TTarvoEvent> CTarvoInstr::GetEvents() const {
    std::lock_guard<std::mutex> lock(m_ThreadLock);
    return m_pEvent;
}

// --- transports ------------------------------------------------------------------------------------

int CTarvoInstr::LanOpen(const std::string& address) {
    const char* src = "CTarvoInstr::LanOpen";
    // Answers 1 when connected, 2 when the host is not resolved, 4 when the socket or connection
    // fails and 5 on time-out. m_OpenErrno and m_OpenTarget are kept for GetOpenFailure.
    m_OpenErrno = 0;
    m_OpenTarget = address + " port " + std::to_string(GetDataPort());
    unsigned int ip = 0;
    if (!ResolveIPv4(address, ip)) {
        Tracer().Trace(tlWarning, src, "cannot resolve host, address = %s", address.c_str());
        return 2;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = ip;
    remote.sin_port = htons(static_cast<uint16_t>(GetDataPort()));
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        m_OpenErrno = errno;
        Tracer().Trace(tlWarning, src, "cannot create socket");
        return 4;
    }
    int timeout = m_Timeout;
    // 2500 ms becomes 2 s and 500000 microseconds. The limits matter once the socket is blocking
    // again, after the connect.
    timeval tv{timeout / 1000, (timeout % 1000) * 1000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    // Non-blocking only for the connect, so that the poll below and not the system's own limit
    // ends the wait.
    int flags = ::fcntl(s, F_GETFL);
    ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0) {
        Tracer().Trace(tlWarning, src, "socket connection failed");
        ::close(s);
        return 4;
    }
    if (errno != EINPROGRESS) {
        // Saved before tracing and closing, which may overwrite errno.
        m_OpenErrno = errno;
        Tracer().Trace(tlWarning, src, "socket in blocking mode");
        CloseSocket(s, true);
        return 4;
    }
    // poll, not select: a descriptor number above FD_SETSIZE must work too.
    pollfd writable{s, POLLOUT, 0};
    // Only whole seconds count: a time-out of 2500 ms waits 2000. A poll of 0 sets no errno, hence
    // ETIMEDOUT.
    if (const int ready = ::poll(&writable, 1, (timeout / 1000) * 1000); ready <= 0) {
        m_OpenErrno = ready < 0 ? errno : ETIMEDOUT;
        Tracer().Trace(tlWarning, src, "socket connection timed out");
        CloseSocket(s, true);
        return 5;
    }
    // Writability also reports a refused connection, which is a connection failure.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        // SO_ERROR gives the cause of the failed connect, such as ECONNREFUSED; errno is used only
        // when getsockopt itself failed and left err at 0.
        m_OpenErrno = err != 0 ? err : errno;
        Tracer().Trace(tlWarning, src, "socket connection failed");
        CloseSocket(s, true);
        return 4;
    }
    ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
    // Without this a small frame could be held back until earlier data is acknowledged.
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Set only on success: the failures above close their own descriptor and leave the member
    // alone.
    m_Socket = s;
    m_bPeerClosed = false;
    SleepMs(100);
    return 1;
}

bool CTarvoInstr::LanClose(int socket, bool hard) {
    if (socket < 0) {
        return false;
    }
    return CloseSocket(socket, hard);
}

int CTarvoInstr::SerialOpen(int port) {
    int res = m_Comm.Open(port, 5000, 5000);
    // Taken before the result is tested, so that GetOpenFailure can name the device and the cause
    // of a failed open as well.
    m_OpenErrno = m_Comm.GetOpenErrno();
    m_OpenTarget = "COM" + std::to_string(port) + " (" + m_Comm.GetOpenDevice() + ")";
    if (res != 1) {
        return res;
    }
    m_Comm.Configure("19200,n,8,1");
    SleepMs(100);
    return 1;
}

int CTarvoInstr::SetMioParams(const std::string& address) {
    const char* src = "CTarvoInstr::SetMioParams";
    CTelnetSocket telnet;
    // A short session on the setup port, finished before LanOpen connects to the data port. If the
    // greeting lacks the text looked for, nothing is configured and the result stays 1.
    int res = telnet.Open(address, m_Timeout / 1000);
    m_OpenErrno = telnet.GetOpenErrno();
    m_OpenTarget = address + " port " + std::to_string(GetSetupPort());
    if (res != 1) {
        return res;
    }
    std::string reply;
    telnet.ReadReply(reply, 1000);
    if (reply.find("HP JetDirect") != std::string::npos) {
        struct {
            const char* line;
            const char* failure;
        } steps[] = {
            {"\n", "cannot set config mode, reply = %s"},
            {"write-mode: eoi_push", "cannot set write-mode, reply = %s"},
            {"buffer-packing: off", "cannot set buffer-packing, reply = %s"},
        };
        for (const auto& step : steps) {
            telnet.SendLine(step.line);
            telnet.ReadReply(reply, 1000);
            // The bare prompt is the only reply taken as success. After another one the remaining
            // steps and the quit are still sent, but the result is 6 and Open goes no further.
            if (reply != "> ") {
                Tracer().Trace(tlWarning, src, step.failure, reply.c_str());
                res = 6;
            }
        }
    }
    telnet.SendLine("quit");
    telnet.Close();
    return res;
}

std::string CTarvoInstr::GetOpenFailure(int result) const {
    // Describes the latest attempt from what it left in the members, so it has to be asked before
    // the next Open.
    return result == 1
               ? std::string()
               : ConnectCauseText(result, m_OpenErrno, m_OpenTarget, m_Transport == 0, m_Timeout / 1000);
}

// --- opening and closing ---------------------------------------------------------------------------

void CTarvoInstr::SendRedcardRequest() {
    // The length counts its own two bytes and the four of the marker: 2 + 4 = 6, high byte first.
    // Both go out raw because no unit has a socket number yet.
    static const std::uint8_t length[2] = {0x00, 0x06};
    static const std::uint8_t marker[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (auto writer = GetWriter()) {
        writer->WriteRaw(length, 2);
        writer->WriteRaw(marker, 4);
    }
    // Reception starts with an empty buffer, so nothing left from an earlier connection is read as
    // the redcard.
    m_RxRead = 0;
    m_RxWrite = 0;
    m_LinkState = 1;
}

void CTarvoInstr::CreateFixedUnits() {
    // Open and HandleRedcard both call this; units that exist are kept until ClearInstrument.
    if (m_pCfgIO) {
        return;
    }
    // The fixed units belong to no module, hence the null.
    m_pCfgDesc = std::make_shared<CCuDesc>(this, nullptr);
    m_pEvtDesc = std::make_shared<CCuDesc>(this, nullptr);
    m_pOpnDesc = std::make_shared<CCuDesc>(this, nullptr);
    m_pCfgDesc->SetFixed("TARVO ", "CONFIG    ", "CF", "CfgIO");
    m_pOpnDesc->SetFixed("TARVO ", "OPEN      ", "OP", "OpnIO");
    m_pEvtDesc->SetFixed("TARVO ", "EVENT     ", "EV", "EvtIO");
    m_pCfgDesc->SetOutBuffers(1, 2048);
    m_pCfgDesc->SetInBuffers(1, 2048);
    m_pOpnDesc->SetOutBuffers(1, 2048);
    m_pOpnDesc->SetInBuffers(1, 2048);
    m_pEvtDesc->SetOutBuffers(1, 2048);
    m_pEvtDesc->SetInBuffers(0, 0);
    m_pCfgIO = std::make_unique<CCuCtrlIO>(m_pCfgDesc);
    m_pEvtIO = std::make_unique<CCuCtrlIO>(m_pEvtDesc);
    m_pOpnIO = std::make_unique<CCuCtrlIO>(m_pOpnDesc);
}

int CTarvoInstr::HandleRedcard(const TFrame& frame) {
    const char* src = "CTarvoInstr::HandleRedcard";
    CreateFixedUnits();
    int length = FrameLength(frame);
    int cfg;
    int evt;
    int opn;
    // The long form carries three 16-bit socket numbers at offsets 6, 8 and 10 and so ends exactly
    // at byte 12. The frame's real size is tested besides its length field, which keeps the reads
    // inside the data.
    if (length == 12 && frame.size() >= 12) {
        cfg = Get16(frame.data() + 6);
        evt = Get16(frame.data() + 8);
        opn = Get16(frame.data() + 10);
    } else if (length == 6 && frame.size() >= 6) {
        // The short form names no sockets, so the numbers 0, 1 and 2 are used.
        cfg = 0;
        evt = 1;
        opn = 2;
    } else {
        Tracer().TraceData(tlError, src, frame.data(), static_cast<int>(frame.size()),
                           "undefined redcard, data =");
        return -1;
    }
    Tracer().Trace(tlInfo, src, "received redcard, config = %d, event = %d, open = %d", cfg, evt, opn);
    m_LinkState = 2;
    m_pCfgIO->SetOutBuffers(1, 2048);
    m_pCfgIO->SetInBuffers(1, 2048);
    m_pOpnIO->SetOutBuffers(1, 2048);
    m_pOpnIO->SetInBuffers(1, 2048);
    m_pEvtIO->SetOutBuffers(1, 2048);
    m_pEvtIO->SetInBuffers(0, 0);
    m_pCfgIO->SetSocket(cfg);
    m_pEvtIO->SetSocket(evt);
    m_pOpnIO->SetSocket(opn);
    return 0;
}

bool CTarvoInstr::SetHeartbeat(int value) {
    // High byte first: 60 is sent as 00 3C, 300 would be 01 2C.
    const std::uint8_t payload[3] = {MSG_HEARTBEAT, static_cast<std::uint8_t>((value >> 8) & 0xFF),
                                     static_cast<std::uint8_t>(value & 0xFF)};
    if (!m_pCfgIO) {
        return false;
    }
    m_pCfgIO->DiscardStale();
    if (m_pCfgIO->Send(payload, 3) != LinkResult::Done) {
        return false;
    }
    std::vector<std::uint8_t> reply(LINK_BUFFER_SIZE);
    int size = LINK_BUFFER_SIZE;
    // The reply's content is only traced; any reply within the time-out counts as success.
    if (m_pCfgIO->Receive(reply.data(), size, m_Timeout) != LinkResult::Done) {
        return false;
    }
    Tracer().TraceData(tlDump, "CTarvoInstr::SetHeartbeat", reply.data(), size,
                       "controller heartbeat, data =");
    return true;
}

void CTarvoInstr::SendLogout() {
    // The last frame of a connection goes out also when the connection is already marked closed, and
    // without waiting for a write credit.
    static const std::uint8_t logout = MSG_LOGOUT;
    auto writer = GetWriter();
    // Written straight through the writer, because Close may have abandoned the configuration unit
    // by now. It therefore has to come before StopThreads, which ends the writer.
    if (writer && m_pCfgIO && m_pCfgIO->GetSocket() <= SOCKET_MAX_UNIT) {
        writer->Write(&logout, 1, m_pCfgIO->GetSocket());
    }
    m_LinkState = 0;
}

void CTarvoInstr::ClearInstrument() {
    {
        std::lock_guard<std::mutex> lock(m_UnitLock);
        if (!m_OpenUnits.empty()) {
            Tracer().Trace(tlWarning, "CTarvoInstr::ClearInstrument", "socket count = %d",
                           static_cast<int>(m_OpenUnits.size()));
        }
        // Units still registered here are traced and forgotten, not closed.
        m_OpenUnits.clear();
    }
    m_RxRead = m_RxWrite = 0;
    m_TxStart = m_TxWrite = 0;
    m_LinkState = 0;
    // The event worker holds a plain pointer to m_pEvtIO, so it must have been ended before this.
    // An empty m_pCfgIO also makes CreateFixedUnits build new units at the next Open.
    m_pCfgIO.reset();
    m_pEvtIO.reset();
    m_pOpnIO.reset();
    m_pCfgDesc.reset();
    m_pEvtDesc.reset();
    m_pOpnDesc.reset();
}

void CTarvoInstr::StopThreads() {
    std::shared_ptr<TTarvoOpen> opener;
    std::shared_ptr<TTarvoWrite> writer;
    std::shared_ptr<TTarvoRead> reader;
    std::shared_ptr<TLoopReceiver> receiver;
    std::unique_ptr<TLoopThread> ownLoop;
    {
        std::lock_guard<std::mutex> lock(m_ThreadLock);
        // Copies are taken so that the stopping below runs without m_ThreadLock: Detach waits for
        // the loop's current step and must be called with no lock held. The members stay set
        // meanwhile, so the getters still answer.
        opener = m_pOpener;
        writer = m_pWriter;
        reader = m_pReader;
        receiver = m_pReceiver;
        ownLoop = std::move(m_pOwnLoop);
    }
    // Each is stopped before the next, while the others still work.
    if (opener) {
        opener->Stop();
    }
    if (writer) {
        writer->End();
    }
    if (receiver) {
        // Waits only for a step the loop is taking at this moment; the transport may be closed after.
        receiver->Detach();
    }
    if (reader) {
        reader->Stop();
    }
    // The loop has let go of the connection (Detach): nothing else of it runs there.
    ownLoop.reset();
    // Only now do the getters turn empty; the local copies release the objects when the method
    // returns.
    std::lock_guard<std::mutex> lock(m_ThreadLock);
    m_pOpener.reset();
    m_pWriter.reset();
    m_pReader.reset();
    m_pReceiver.reset();
}

int CTarvoInstr::Open(int port, const std::string& address) {
    const char* src = "CTarvoInstr::Open";
    if (m_bOpen) {
        return 1;
    }
    // Buffers, link state and fixed units start afresh, whatever an earlier connection left.
    ClearInstrument();
    int res;
    if (port > 0) {
        m_Transport = 0;
        res = SerialOpen(port);
    } else {
        m_Transport = 1;
        res = SetMioParams(address);
        if (res != 1) {
            return res;
        }
        res = LanOpen(address);
    }
    if (res != 1) {
        return res;
    }
    // Used by the failure paths below. Resetting m_Socket keeps a later Close or the destructor
    // from closing a number that may belong to another descriptor by then.
    auto closeTransport = [this]() {
        if (m_Transport == 1) {
            LanClose(m_Socket, false);
            m_Socket = -1;
        } else {
            m_Comm.Close();
        }
    };

    // Receiving, the keep-alive and the open and close replies run on an event loop once the redcard is
    // in: the one the process gave (a server's main loop), or else one of the connection's own.
    std::shared_ptr<IIoLoop> loop;
    {
        std::lock_guard<std::mutex> lock(m_ThreadLock);
        loop = m_pIoLoop;
    }
    std::unique_ptr<TLoopThread> ownLoop;
    if (!loop) {
        ownLoop = std::make_unique<TLoopThread>();
        if (!ownLoop->IsRunning()) {
            Tracer().Trace(tlWarning, src, "cannot start the event loop");
            closeTransport();
            // The same failure has its own number per transport, here 3 for serial and 4 for LAN,
            // and GetOpenFailure needs the transport to tell them apart.
            return m_Transport == 0 ? 3 : 4;
        }
        loop = ownLoop->Inbox();
    }
    {
        std::lock_guard<std::mutex> lock(m_ThreadLock);
        m_pOwnLoop = std::move(ownLoop);
        m_pWriter = std::make_shared<TTarvoWrite>(this);
        m_pReader = std::make_shared<TTarvoRead>(this);
        m_pReader->SetTimeout(m_Timeout);
        m_pReader->SetTimeoutReported(false);
    }
    SendRedcardRequest();

    PFrame redcard;
    // Read on this thread before the loop is given the connection, so the reader serves one thread
    // at a time.
    if (m_pReader->NextRedcard(redcard, m_Timeout) != LinkResult::Done) {
        Tracer().Trace(tlWarning, src, "cannot receive redcard");
        StopThreads();
        closeTransport();
        m_LinkState = 0;
        return m_Transport == 0 ? 5 : 7;
    }
    CreateFixedUnits();
    HandleRedcard(*redcard);
    redcard.reset();

    // The loop receives from where the redcard wait left it, before the directory is read, which waits
    // for its replies.
    std::shared_ptr<TLoopReceiver> receiver = std::make_shared<TLoopReceiver>(this, m_pReader, m_pWriter);
    {
        std::lock_guard<std::mutex> lock(m_ThreadLock);
        m_pReceiver = receiver;
    }
    loop->Drive(receiver);
    // Set before the directory is read, because unit I/O on a connection that is not open ends as
    // LinkResult::Unusable.
    m_bOpen = true;

    bool directory = false;
    {
        // Filled as a local and moved in only when complete, so m_ModLock is not held while
        // replies are awaited and a failed read leaves no partial table behind.
        TModuleTable table;
        if (ReadModules(table) == 0) {
            std::lock_guard<std::mutex> lock(m_ModLock);
            m_Modules = std::move(table);
            directory = true;
        }
    }
    if (directory) {
        directory = ReadAllCuDesc() == 0;
    }
    if (!directory) {
        // The logout goes first, while writer and configuration unit still exist; the transport
        // closes last, when the loop has let go of its duplicate descriptor.
        SendLogout();
        m_bOpen = false;
        DeleteModules();
        StopThreads();
        ClearInstrument();
        closeTransport();
        return 8;
    }

    // A refused or unanswered heartbeat setting is only a warning; the connection stays open.
    if (!SetHeartbeat(60)) {
        Tracer().Trace(tlWarning, "CTarvoInstr::SetHeartbeat", "cannot set controller heartbeat");
    }

    std::shared_ptr<TTarvoOpen> opener;
    std::shared_ptr<TTarvoEvent> event;
    {
        std::lock_guard<std::mutex> lock(m_ThreadLock);
        m_pOpener = std::make_shared<TTarvoOpen>(this);
        // The worker gets a plain pointer to the event unit, which is why Close ends it before
        // ClearInstrument frees the unit.
        m_pEvent = std::make_shared<TTarvoEvent>(this, m_pEvtIO.get(), m_pNotify);
        opener = m_pOpener;
        event = m_pEvent;
    }
    // The open and close replies are taken where they are received, and an event is handled on a worker
    // that runs only while there are events: handling one may re-read the directory or wait for the
    // client, and the loop must do neither.
    receiver->SetOpener(opener);
    event->Begin();
    return 1;
}

bool CTarvoInstr::Close() {
    m_bOpen = false;

    // The event worker goes first: it may be re-reading the directory that is about to be destroyed.
    // When it is inside a call to the client (which may be the call that closes us) it cannot be waited
    // for; it then ends by itself without touching the connection again.
    std::shared_ptr<TTarvoEvent> event;
    {
        std::lock_guard<std::mutex> lock(m_ThreadLock);
        // Moved out under the lock and ended without it, so the worker can still use the getters
        // while it finishes.
        event = std::move(m_pEvent);
    }
    if (event) {
        // Tells whether the worker can be waited for. The units are abandoned between the request
        // and End so that a worker waiting on one of them wakes up instead of sitting out its
        // time-out.
        bool mayWait = event->RequestStop();
        if (m_pCfgIO) {
            m_pCfgIO->Abandon();
        }
        if (m_pEvtIO) {
            m_pEvtIO->Abandon();
        }
        event->End(mayWait);
    }

    // Comes before the logout and StopThreads, since closing channels may still send close
    // requests and needs the writer and the receiving for them.
    DeleteModules();

    // Without an accepted redcard there is no session to log out of.
    if (m_LinkState == 2) {
        SendLogout();
    }
    StopThreads();
    ClearInstrument();

    bool ok = true;
    if (m_Transport == 1) {
        // Already -1 after a failed Open, and then there is nothing to close and the result stays
        // true.
        if (m_Socket >= 0) {
            ok = LanClose(m_Socket, false);
            m_Socket = -1;
        }
    } else {
        ok = m_Comm.Close();
    }
    return ok;
}

} // namespace tarvo::link
