// The proxy's socket stream: what the RPC connection to a server relies on (whole, ordered bytes;
// writes that wait for room; the end of the peer as an end or a disconnection, never a signal).

#include "proxy/SocketStream.hpp"

#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/debug.h>
#include <numeric>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tarvo::detail {
namespace {

struct Pair {
    int fds[2] = {-1, -1};
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
};

std::vector<kj::byte> Pattern(size_t size) {
    std::vector<kj::byte> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<kj::byte>(i * 7 + i / 251);
    }
    return bytes;
}

// More than a socket pair's buffers hold, so the writer has to wait for the reader; read back in
// pieces both smaller than the stream's buffer (a message header) and far larger (a big body).
TEST(SocketStreamTest, AWriteLargerThanTheSocketWaitsForRoomAndArrivesWholeAndInOrder) {
    auto io = kj::setupAsyncIo();
    Pair pair;
    SocketStream writer(io.unixEventPort, pair.fds[0]);
    SocketStream reader(io.unixEventPort, pair.fds[1]);

    const auto data = Pattern(4u << 20);
    const size_t split = 100'000;
    const kj::ArrayPtr<const kj::byte> pieces[] = {
        kj::ArrayPtr<const kj::byte>(data.data(), split), kj::ArrayPtr<const kj::byte>(),
        kj::ArrayPtr<const kj::byte>(data.data() + split, data.size() - split)};
    auto written = writer.write(kj::arrayPtr(pieces, 3)).then([&] { writer.shutdownWrite(); });

    std::vector<kj::byte> got(data.size() + 16);
    size_t total = 0;
    const size_t steps[] = {8, 3, 1 << 20, 5000};
    for (size_t i = 0; total < data.size(); ++i) {
        const size_t want = std::min(steps[i % 4], data.size() - total);
        const size_t n = reader.tryRead(got.data() + total, want, want).wait(io.waitScope);
        ASSERT_EQ(n, want);
        total += n;
    }
    written.wait(io.waitScope);
    EXPECT_EQ(reader.tryRead(got.data() + total, 1, 16).wait(io.waitScope), 0u); // the writer's end
    got.resize(total);
    EXPECT_EQ(got, data);
}

TEST(SocketStreamTest, APeerThatClosesGivesWhatCameThenTheEnd) {
    auto io = kj::setupAsyncIo();
    Pair pair;
    SocketStream reader(io.unixEventPort, pair.fds[0]);
    ASSERT_EQ(::write(pair.fds[1], "abc", 3), 3);
    ::close(pair.fds[1]);
    char buffer[16] = {};
    EXPECT_EQ(reader.tryRead(buffer, 8, sizeof buffer).wait(io.waitScope), 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(reader.tryRead(buffer, 1, sizeof buffer).wait(io.waitScope), 0u);
}

// A server that has gone must end the connection with an error the RPC layer takes as a
// disconnection; a SIGPIPE would end the whole client.
TEST(SocketStreamTest, AWriteToAGonePeerFailsAsADisconnection) {
    auto io = kj::setupAsyncIo();
    Pair pair;
    SocketStream writer(io.unixEventPort, pair.fds[0]);
    ::close(pair.fds[1]);
    const auto data = Pattern(64);
    auto failure =
        kj::runCatchingExceptions([&] { writer.write(data.data(), data.size()).wait(io.waitScope); });
    ASSERT_TRUE(failure != nullptr);
    EXPECT_EQ(KJ_ASSERT_NONNULL(failure).getType(), kj::Exception::Type::DISCONNECTED);
}

} // namespace
} // namespace tarvo::detail
