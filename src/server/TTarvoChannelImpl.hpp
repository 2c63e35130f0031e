#pragma once
// A channel object: one channel of a module's communication unit, and its OnData event. Lives on
// the main thread; its channel is used on the link thread. A channel that is gone (its module left
// the directory, or the instrument disconnected) answers with empty texts, 0 and false.

#include "automation/Variant.hpp"
#include "link/Channel.hpp"
#include "link/Notify.hpp"
#include "server/ConnectionPoint.hpp"
#include "tarvo.capnp.h"

#include <deque>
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

    std::shared_ptr<link::CChannel> m_channel;
    std::shared_ptr<ChannelNotifyBridge> m_notify;
    ConnectionPoint<rpc::ITarvoChannelEvents> m_events;
};

// A stream of firmware blocks into one channel. Every block takes the channel's WriteBinary path on
// the link thread, so the instrument sees the same frames and credits as with single writes; the
// client only stops waiting for each answer. Calls are handed to the link thread in order and up to
// kWindow of them are in flight there, so the main thread keeps reading the next ones meanwhile.
// After the first refused block nothing more of this stream reaches the channel.
class TBlockStreamImpl final : public rpc::IBlockStream::Server {
public:
    explicit TBlockStreamImpl(std::shared_ptr<link::CChannel> channel);
    ~TBlockStreamImpl();

    kj::Promise<void> writeBlocks(WriteBlocksContext context) override;
    kj::Promise<void> finish(FinishContext context) override;

    // Touched only on the link thread, where the blocks are written one after the other.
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
    std::deque<kj::ForkedPromise<void>> m_inFlight; // main thread
};

} // namespace tarvo::server
