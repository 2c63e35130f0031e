// Byte blocks in bulk through a channel. The calling thread only queues each block; a drain on the
// RPC thread sends them as streaming calls as fast as the stream's flow control lets it, so neither
// thread waits for the other while the queue has room, and no block waits for the server's answer.

#include "proxy/RpcRuntime.hpp"
#include "proxy/Tarvo_tlb.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace tarvo {

namespace detail {

struct BlockQueue {
    // Blocks handed over but not yet sent; bounds the memory a fast caller can tie up.
    static constexpr std::size_t kLimit = 16;
    // At most this much goes into one call (a larger single block goes alone).
    static constexpr std::size_t kBatchBytes = 64 * 1024;

    std::mutex mutex;
    std::condition_variable room;
    std::deque<std::vector<std::uint8_t>> blocks;        // guarded by mutex
    kj::Maybe<kj::Exception> failure;                    // guarded by mutex; the transport failed
    bool closed = false;                                 // guarded by mutex; no more blocks will come
    kj::Own<kj::CrossThreadPromiseFulfiller<void>> wake; // guarded by mutex; set while the drain idles

    // RPC thread only: Finish calls waiting until every queued block is on the wire.
    std::vector<kj::Own<kj::PromiseFulfiller<void>>> drained;

    void ReleaseDrained() {
        for (auto& f : drained) {
            f->fulfill();
        }
        drained.clear();
    }
};

namespace {

// Runs on the RPC thread for the stream's life. Taking blocks and sending them happen in one turn of
// the loop, so a Finish that sees an empty queue goes out after every block.
kj::Promise<void> Drain(const std::shared_ptr<BlockQueue>& q, rpc::IBlockStream::Client client) {
    std::vector<std::vector<std::uint8_t>> batch;
    {
        std::unique_lock lock(q->mutex);
        if (q->blocks.empty()) {
            if (q->closed) {
                return kj::READY_NOW;
            }
            q->ReleaseDrained();
            auto paf = kj::newPromiseAndCrossThreadFulfiller<void>();
            q->wake = kj::mv(paf.fulfiller);
            return paf.promise.then([q, client]() mutable { return Drain(q, kj::mv(client)); });
        }
        // Whatever queued up while the last call was on its way goes out as one call: fewer
        // messages for both sides, the same blocks for the channel.
        std::size_t bytes = 0;
        while (!q->blocks.empty() &&
               (batch.empty() || bytes + q->blocks.front().size() <= BlockQueue::kBatchBytes)) {
            bytes += q->blocks.front().size();
            batch.push_back(std::move(q->blocks.front()));
            q->blocks.pop_front();
        }
    }
    q->room.notify_one();
    auto request = client.writeBlocksRequest();
    auto list = request.initBlocks(static_cast<unsigned>(batch.size()));
    for (unsigned i = 0; i < batch.size(); ++i) {
        list.set(i, capnp::Data::Reader(batch[i].data(), batch[i].size()));
    }
    return request.send().then([q, client]() mutable { return Drain(q, kj::mv(client)); },
                               [q](kj::Exception&& e) {
                                   {
                                       std::lock_guard lock(q->mutex);
                                       q->failure = kj::mv(e);
                                       q->blocks.clear();
                                   }
                                   q->room.notify_all();
                                   q->ReleaseDrained();
                               });
}

kj::Promise<void> WhenDrained(const std::shared_ptr<BlockQueue>& q) {
    std::lock_guard lock(q->mutex);
    if (q->blocks.empty() || q->failure != nullptr) {
        return kj::READY_NOW;
    }
    auto paf = kj::newPromiseAndFulfiller<void>();
    q->drained.push_back(kj::mv(paf.fulfiller));
    return kj::mv(paf.promise);
}

kj::Maybe<kj::Exception> Failure(BlockQueue& q) {
    std::lock_guard lock(q.mutex);
    KJ_IF_MAYBE (e, q.failure) {
        return kj::Exception(*e);
    }
    return nullptr;
}

} // namespace
} // namespace detail

HRESULT ITarvoChannel::OpenBlockStream(ITarvoBlockStreamPtr& stream) {
    stream = nullptr;
    return detail::Call(*m_ref, [&]() -> kj::Promise<void> {
        auto request = m_ref->As<rpc::ITarvoChannelBlocks>().openBlockStreamRequest();
        // Pipelined: blocks may follow the open at once. The answer itself is not needed; the
        // stream's capability keeps the call alive.
        auto promise = request.send();
        rpc::IBlockStream::Client client = promise.getStream();
        auto queue = std::make_shared<detail::BlockQueue>();
        detail::Drain(queue, client).detach([](kj::Exception&&) {});
        stream =
            std::make_shared<ITarvoBlockStream>(detail::MakeRef(m_ref->connection, kj::mv(client)), queue);
        return kj::READY_NOW;
    });
}

ITarvoBlockStream::ITarvoBlockStream(std::shared_ptr<detail::ObjectRef> ref,
                                     std::shared_ptr<detail::BlockQueue> queue)
    : IRemoteObject(std::move(ref)), m_queue(std::move(queue)) {}

ITarvoBlockStream::~ITarvoBlockStream() {
    // What was handed over still goes out; the drain ends once the queue is empty.
    kj::Own<kj::CrossThreadPromiseFulfiller<void>> wake;
    {
        std::lock_guard lock(m_queue->mutex);
        m_queue->closed = true;
        wake = kj::mv(m_queue->wake);
    }
    if (wake.get() != nullptr) {
        wake->fulfill();
    }
}

HRESULT ITarvoBlockStream::WriteBlock(const std::uint8_t* data, std::size_t size) {
    detail::CheckAlive(*m_ref);
    auto& q = *m_queue;
    std::unique_lock lock(q.mutex);
    q.room.wait(lock, [&] { return q.blocks.size() < detail::BlockQueue::kLimit || q.failure != nullptr; });
    KJ_IF_MAYBE (e, q.failure) {
        const kj::Exception failure(*e);
        lock.unlock();
        return detail::HandleCallFailure(*m_ref, failure);
    }
    q.blocks.emplace_back(data, data + size);
    auto wake = kj::mv(q.wake);
    lock.unlock();
    if (wake.get() != nullptr) {
        wake->fulfill();
    }
    return S_OK;
}

HRESULT ITarvoBlockStream::Finish(VARIANT_BOOL& success, std::int32_t& failedBlock,
                                  std::int32_t& acceptedBlocks, std::int64_t& acceptedBytes) {
    success = VARIANT_FALSE;
    failedBlock = -1;
    acceptedBlocks = 0;
    acceptedBytes = 0;
    const HRESULT hr = detail::Call(*m_ref, [&]() -> kj::Promise<void> {
        return detail::WhenDrained(m_queue).then([&]() -> kj::Promise<void> {
            KJ_IF_MAYBE (e, detail::Failure(*m_queue)) {
                return kj::mv(*e);
            }
            auto request = m_ref->As<rpc::IBlockStream>().finishRequest();
            return request.send().then([&](auto&& r) {
                success = ToVariantBool(r.getSuccess());
                failedBlock = r.getFailedBlock();
                acceptedBlocks = r.getAcceptedBlocks();
                acceptedBytes = r.getAcceptedBytes();
            });
        });
    });
    return hr;
}

} // namespace tarvo
