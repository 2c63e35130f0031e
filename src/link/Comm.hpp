// The serial port of an instrument reached over a COM line (termios).
#pragma once

#include <string>
#include <termios.h>

namespace tarvo::link {

class CComm {
public:
    CComm() = default;
    ~CComm();
    CComm(const CComm&) = delete;
    CComm& operator=(const CComm&) = delete;

    // Connect result: 1 opened, 2 no such port, 3 present but cannot be opened (in use, access).
    int Open(int port, int inQueue, int outQueue);
    // "19200,n,8,1": baud rate, parity, data bits, stop bits; no flow control.
    bool Configure(const std::string& definition);
    // What arrived within about 10 ms (possibly 0 bytes), or -1.
    int Read(void* buffer, int size);
    // What has arrived already, without waiting (possibly 0 bytes), or -1: for a caller on an event loop
    // that was told the line is readable.
    int ReadAvailable(void* buffer, int size);
    // What went out within 10 ms per byte + 1 ms (possibly less than size), or -1.
    int Write(const void* buffer, int size);
    bool Close();
    bool IsOpen() const { return m_Fd >= 0; }
    // The descriptor, for a readiness wait before Read; -1 when closed.
    int GetHandle() const { return m_Fd; }
    int GetLongestRead() const { return m_LongestRead; }
    int GetLongestWrite() const { return m_LongestWrite; }
    // The error number of the last Open that failed, 0 after a success; the device it tried.
    int GetOpenErrno() const { return m_OpenErrno; }
    const std::string& GetOpenDevice() const { return m_OpenDevice; }

private:
    void UpdateDtr();

    int m_Fd = -1;
    int m_InQueue = 5000;
    bool m_DtrLowered = false;
    int m_LongestRead = 0;
    int m_LongestWrite = 0;
    termios m_Dcb{};
    int m_OpenErrno = 0;
    std::string m_OpenDevice;
};

} // namespace tarvo::link
