#pragma once
// A channel object: one channel of a module's communication unit, and its OnData event. Lives on
// the main thread, which also reads and writes its channel (waiting for frames and credits as
// promises); opening, closing and releasing the channel run on the link thread. A channel that is gone
// (its module left the directory, or the instrument disconnected) answers with empty texts, 0 and false.

#include "automation/Variant.hpp"
#include "link/Channel.hpp"
#include "link/Notify.hpp"
#include "link/loop/LoopWait.hpp"
#include "server/ConnectionPoint.hpp"
#include "tarvo.capnp.h"

#include <deque>
#include <functional>
#include <memory>

namespace tarvo::server {

class TTarvoChannelImpl;

// IChannelNotify for the channel's delivery threads: carries each message to the main thread and
// waits until the object has fired OnData; what the clients left in the data comes back.
class ChannelNotifyBridge final : public link::IChannelNotify {
public:
    ~ChannelNotifyBridge() noexcept override {}
    explicit ChannelNotifyBridge(TTarvoChannelImpl* object);
    link::HRESULT FireData(link::CVariant& data) override;
    void Detach() { m_object = nullptr; }

private:
    kj::Own<const kj::Executor> m_main;
    TTarvoChannelImpl* m_object; // main thread only
};

class TTarvoChannelImpl final : public rpc::TarvoChannel::Server {
public:
    explicit TTarvoChannelImpl(std::shared_ptr<link::CChannel> channel);
    ~TTarvoChannelImpl();

    kj::Promise<void> getName(GetNameContext context) override;
    kj::Promise<void> open(OpenContext context) override;
    kj::Promise<void> close(CloseContext context) override;
    kj::Promise<void> write(WriteContext context) override;
    kj::Promise<void> writeBinary(WriteBinaryContext context) override;
    kj::Promise<void> getModuleID(GetModuleIDContext context) override;
    kj::Promise<void> getExternalBuffering(GetExternalBufferingContext context) override;
    kj::Promise<void> setExternalBuffering(SetExternalBufferingContext context) override;
    kj::Promise<void> getOpened(GetOpenedContext context) override;
    kj::Promise<void> getReadable(GetReadableContext context) override;
    kj::Promise<void> getWritable(GetWritableContext context) override;
    kj::Promise<void> getInBufferSize(GetInBufferSizeContext context) override;
    kj::Promise<void> getOutBufferSize(GetOutBufferSizeContext context) override;
    kj::Promise<void> getInternalBuffering(GetInternalBufferingContext context) override;
    kj::Promise<void> setInternalBuffering(SetInternalBufferingContext context) override;
    kj::Promise<void> getUseOnData(GetUseOnDataContext context) override;
    kj::Promise<void> setUseOnData(SetUseOnDataContext context) override;
    kj::Promise<void> read(ReadContext context) override;
    kj::Promise<void> readBinary(ReadBinaryContext context) override;
    kj::Promise<void> getExternalBufferSize(GetExternalBufferSizeContext context) override;
    kj::Promise<void> setExternalBufferSize(SetExternalBufferSizeContext context) override;

    kj::Promise<void> advise(AdviseContext context) override;
    kj::Promise<void> unadvise(UnadviseContext context) override;

    kj::Promise<void> openBlockStream(OpenBlockStreamContext context) override;

    // The non-waiting form of a channel write (link::CChannel::PollWrite and PollWriteBinary).
    using PollWriteFunc = std::function<int(link::CChannel&, const std::shared_ptr<link::IArrival>&, bool)>;

    struct FireResult {
        HRESULT hr;
        Variant data;
    };
    // IChannelNotify, on the main thread (through the bridge).
    kj::Promise<FireResult> FireData(Variant data);

private:
    template <typename Body> kj::Promise<void> Member(const char* member, Body&& body);
    // Runs `func(channel)` on the link thread when the channel is still there, else gives `absent`.
    template <typename Func, typename T> kj::Promise<T> OnChannel(T absent, Func&& func);
    // The same on the loop, for what never waits.
    template <typename Func, typename T> kj::Promise<T> OnLoop(T absent, Func&& func);
    // A write on the loop: `poll` is the channel's non-waiting form, `block` the blocking one (serial
    // lines, and a channel that another thread holds).
    kj::Promise<bool> LoopWrite(PollWriteFunc poll, std::function<bool(link::CChannel&)> block);

    std::shared_ptr<link::CChannel> m_channel;
    std::shared_ptr<ChannelNotifyBridge> m_notify;
    std::shared_ptr<link::LoopSignal> m_arrival; // wakes the loop's read or write waiting on this channel
    ConnectionPoint<rpc::ITarvoChannelEvents> m_events;
};

// A stream of firmware blocks into one channel. Every block takes the channel's WriteBinary path (on
// the loop, in call order), so the instrument sees the same frames and credits as with single writes;
// the client only stops waiting for each answer. Up to kWindow calls are queued at once, so the loop
// keeps reading the next ones while earlier blocks wait for their credits. After the first refused
// block nothing more of this stream reaches the channel.
class TBlockStreamImpl final : public rpc::IBlockStream::Server {
public:
    explicit TBlockStreamImpl(std::shared_ptr<link::CChannel> channel);
    ~TBlockStreamImpl();

    kj::Promise<void> writeBlocks(WriteBlocksContext context) override;
    kj::Promise<void> finish(FinishContext context) override;

    // Touched only by the stream's writes, one after the other in call order.
    struct Outcome {
        std::int32_t nextBlock = 0;
        std::int32_t failedBlock = -1;
        std::int32_t acceptedBlocks = 0;
        std::int64_t acceptedBytes = 0;
    };

private:
    static constexpr std::size_t kWindow = 8;

    std::shared_ptr<link::CChannel> m_channel;
    std::shared_ptr<Outcome> m_outcome;
    std::shared_ptr<link::LoopSignal> m_arrival;    // wakes the loop's write waiting for a credit
    std::deque<kj::ForkedPromise<void>> m_inFlight; // main thread
};

} // namespace tarvo::server
