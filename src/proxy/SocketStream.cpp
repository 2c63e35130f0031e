#include "proxy/SocketStream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <kj/debug.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tarvo::detail {

namespace {

int NonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        const int error = errno;
        ::close(fd);
        KJ_FAIL_SYSCALL("fcntl(O_NONBLOCK)", error);
    }
    return fd;
}

// Pieces handed to one sendmsg call; the RPC layer writes a message as a few segments.
constexpr size_t kMaxPieces = 64;

} // namespace

SocketStream::SocketStream(kj::UnixEventPort& port, int fd)
    : m_port(port), m_fd(NonBlocking(fd)),
      m_readable(port, m_fd.get(), kj::UnixEventPort::FdObserver::OBSERVE_READ) {}

kj::Promise<size_t> SocketStream::tryRead(void* buffer, size_t minBytes, size_t maxBytes) {
    // A failure becomes the promise's, as with any stream: the RPC layer calls this outside a promise.
    return kj::evalNow([&] { return ReadFrom(static_cast<kj::byte*>(buffer), minBytes, maxBytes, 0); });
}

kj::Promise<size_t> SocketStream::ReadFrom(kj::byte* out, size_t minBytes, size_t maxBytes, size_t done) {
    while (true) {
        if (m_begin < m_end) {
            const size_t n = std::min(maxBytes - done, m_end - m_begin);
            std::memcpy(out + done, m_buffer + m_begin, n);
            m_begin += n;
            done += n;
        }
        if (done >= minBytes || m_atEnd) {
            return done;
        }
        // The buffer is empty here. A large remainder goes straight into the caller's memory.
        const bool direct = maxBytes - done >= kBufferSize;
        const ssize_t n = direct ? ::recv(m_fd.get(), out + done, maxBytes - done, 0)
                                 : ::recv(m_fd.get(), m_buffer, kBufferSize, 0);
        if (n < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return m_readable.whenBecomesReadable().then([this, out, minBytes, maxBytes, done] {
                    return ReadFrom(out, minBytes, maxBytes, done);
                });
            }
            KJ_FAIL_SYSCALL("recv", error);
        }
        if (n == 0) {
            m_atEnd = true;
        } else if (direct) {
            done += static_cast<size_t>(n);
        } else {
            m_begin = 0;
            m_end = static_cast<size_t>(n);
        }
    }
}

kj::Promise<void> SocketStream::write(const void* buffer, size_t size) {
    const kj::ArrayPtr<const kj::byte> piece(static_cast<const kj::byte*>(buffer), size);
    // One piece, copied into the continuation if the write has to wait.
    return kj::evalNow([&]() -> kj::Promise<void> {
        auto pieces = kj::heapArray<kj::ArrayPtr<const kj::byte>>(1);
        pieces[0] = piece;
        auto promise = WriteFrom(pieces.asPtr(), 0);
        return promise.attach(kj::mv(pieces));
    });
}

kj::Promise<void> SocketStream::write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) {
    // The caller keeps the pieces and their bytes until the promise resolves.
    return kj::evalNow([&] { return WriteFrom(pieces, 0); });
}

kj::Promise<void> SocketStream::WriteFrom(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces,
                                          size_t skip) {
    while (true) {
        while (pieces.size() > 0 && skip >= pieces[0].size()) {
            skip -= pieces[0].size();
            pieces = pieces.slice(1, pieces.size());
        }
        if (pieces.size() == 0) {
            return kj::READY_NOW;
        }
        struct iovec iov[kMaxPieces];
        const size_t count = std::min(pieces.size(), kMaxPieces);
        for (size_t i = 0; i < count; ++i) {
            const size_t offset = i == 0 ? skip : 0;
            iov[i].iov_base = const_cast<kj::byte*>(pieces[i].begin() + offset);
            iov[i].iov_len = pieces[i].size() - offset;
        }
        struct msghdr msg {};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        // No SIGPIPE for a server that has gone: the error ends the connection instead.
        const ssize_t n = ::sendmsg(m_fd.get(), &msg, MSG_NOSIGNAL);
        if (n < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return WhenWritable().then([this, pieces, skip] { return WriteFrom(pieces, skip); });
            }
            KJ_FAIL_SYSCALL("sendmsg", error);
        }
        skip += static_cast<size_t>(n);
    }
}

kj::Promise<void> SocketStream::WhenWritable() {
    if (m_writeFd == nullptr) {
        const int dup = ::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0);
        if (dup < 0) {
            KJ_FAIL_SYSCALL("fcntl(F_DUPFD_CLOEXEC)", errno);
        }
        m_writeFd = kj::AutoCloseFd(dup);
    }
    auto observer = kj::heap<kj::UnixEventPort::FdObserver>(m_port, m_writeFd.get(),
                                                            kj::UnixEventPort::FdObserver::OBSERVE_WRITE);
    auto promise = observer->whenBecomesWritable();
    m_writable = kj::mv(observer);
    // Stop watching as soon as there is room again, or every read of the server would wake us.
    return promise.then([this] { m_writable = nullptr; });
}

kj::Promise<void> SocketStream::whenWriteDisconnected() {
    return m_readable.whenWriteDisconnected();
}

void SocketStream::shutdownWrite() {
    KJ_SYSCALL(::shutdown(m_fd.get(), SHUT_WR));
}

void SocketStream::abortRead() {
    // Nothing more is read; the server learns it at its next write.
    ::shutdown(m_fd.get(), SHUT_RD);
}

void SocketStream::getsockopt(int level, int option, void* value, kj::uint* length) {
    socklen_t socklen = *length;
    KJ_SYSCALL(::getsockopt(m_fd.get(), level, option, value, &socklen));
    *length = socklen;
}

void SocketStream::setsockopt(int level, int option, const void* value, kj::uint length) {
    KJ_SYSCALL(::setsockopt(m_fd.get(), level, option, value, length));
}

void SocketStream::getsockname(struct sockaddr* addr, kj::uint* length) {
    socklen_t socklen = *length;
    KJ_SYSCALL(::getsockname(m_fd.get(), addr, &socklen));
    *length = socklen;
}

void SocketStream::getpeername(struct sockaddr* addr, kj::uint* length) {
    socklen_t socklen = *length;
    KJ_SYSCALL(::getpeername(m_fd.get(), addr, &socklen));
    *length = socklen;
}

} // namespace tarvo::detail
