#pragma once
// The proxy's end of the socket pair to a server process, as the stream its RPC connection runs on.
//
// KJ's own socket stream watches its descriptor for readability and writability at once, edge
// triggered; on a socket that is almost never full, every time the server reads a message of ours the
// descriptor turns writable again and the RPC thread wakes for nothing: once or twice per call. This
// stream watches only for incoming bytes and asks for writability only while a write actually waits
// for room (through a duplicate of the descriptor, as one epoll set takes a descriptor only once).
// It also reads whatever has arrived in one system call and serves the message's header and body from
// that, where reading them straight from the socket costs a call each.

#include <kj/async-io.h>
#include <kj/async-unix.h>
#include <kj/io.h>

namespace tarvo::detail {

class SocketStream final : public kj::AsyncIoStream {
public:
    // Takes ownership of `fd` (a connected stream socket) and makes it non-blocking. Lives on the
    // thread whose event port it is given.
    SocketStream(kj::UnixEventPort& port, int fd);
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override;
    kj::Promise<void> write(const void* buffer, size_t size) override;
    kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override;
    kj::Promise<void> whenWriteDisconnected() override;
    void shutdownWrite() override;
    void abortRead() override;
    void getsockopt(int level, int option, void* value, kj::uint* length) override;
    void setsockopt(int level, int option, const void* value, kj::uint length) override;
    void getsockname(struct sockaddr* addr, kj::uint* length) override;
    void getpeername(struct sockaddr* addr, kj::uint* length) override;
    kj::Maybe<int> getFd() const override { return m_fd.get(); }

private:
    kj::Promise<size_t> ReadFrom(kj::byte* out, size_t minBytes, size_t maxBytes, size_t done);
    kj::Promise<void> WriteFrom(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces, size_t skip);
    kj::Promise<void> WhenWritable();

    static constexpr size_t kBufferSize = 8192;

    kj::UnixEventPort& m_port;
    kj::AutoCloseFd m_fd;
    kj::AutoCloseFd m_writeFd; // duplicate watched for writability, made at the first full buffer
    kj::UnixEventPort::FdObserver m_readable;
    kj::Maybe<kj::Own<kj::UnixEventPort::FdObserver>> m_writable;
    kj::byte m_buffer[kBufferSize];
    size_t m_begin = 0;
    size_t m_end = 0;
    bool m_atEnd = false;
};

} // namespace tarvo::detail
