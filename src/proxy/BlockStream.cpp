// Byte blocks in bulk through a channel. The calling thread only queues each block; a drain on the
// RPC thread sends them as streaming calls as fast as the stream's flow control lets it, so neither
// thread waits for the other while the queue has room, and no block waits for the server's answer.

#include "proxy/RpcRuntime.hpp"
#include "proxy/Tarvo_tlb.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tarvo {

namespace detail {

struct BlockQueue {
    // Blocks handed over but not yet sent; bounds the memory a fast caller can tie up.
    static constexpr std::size_t kLimit = 64;
    // At most this much goes into one call (a larger single block goes alone).
    static constexpr std::size_t kBatchBytes = 256 * 1024;

    // A block, or (Answer) the place where the caller asked what the channel had taken by then.
    struct Entry {
        std::vector<std::uint8_t> Bytes;
        bool Answer = false;
    };
    // What the server said at the latest answer asked for with RequestAnswer.
    struct Answer {
        bool Success = false;
        std::int32_t FailedBlock = -1;
        std::int32_t AcceptedBlocks = 0;
        std::int64_t AcceptedBytes = 0;
    };

    std::mutex mutex;
    std::condition_variable room;
    std::deque<Entry> entries;                           // guarded by mutex
    std::size_t blocks = 0;                              // guarded by mutex; the blocks among entries
    kj::Maybe<kj::Exception> failure;                    // guarded by mutex; the transport failed
    bool closed = false;                                 // guarded by mutex; no more blocks will come
    kj::Own<kj::CrossThreadPromiseFulfiller<void>> wake; // guarded by mutex; set while the drain idles
    std::optional<Answer> answer;                        // guarded by mutex; not taken yet
    std::function<void()> news;                          // guarded by mutex
    bool roomWanted = false; // guarded by mutex; HasRoom said no since the drain last took blocks

    // RPC thread only: Finish calls waiting until every queued block is on the wire.
    std::vector<kj::Own<kj::PromiseFulfiller<void>>> drained;

    void ReleaseDrained() {
        for (auto& f : drained) {
            f->fulfill();
        }
        drained.clear();
    }

    // Called without the mutex: the owner's wake-up may take locks of its own.
    void Tell() {
        std::function<void()> copy;
        {
            std::lock_guard lock(mutex);
            copy = news;
        }
        if (copy) {
            copy();
        }
    }
};

namespace {

void Fail(const std::shared_ptr<BlockQueue>& q, kj::Exception&& e) {
    {
        std::lock_guard lock(q->mutex);
        if (q->failure == nullptr) {
            q->failure = kj::mv(e);
        }
        q->entries.clear();
        q->blocks = 0;
    }
    q->room.notify_all();
    q->ReleaseDrained();
    q->Tell();
}

// Runs on the RPC thread for the stream's life. Taking blocks and sending them happen in one turn of
// the loop, so a Finish that sees an empty queue goes out after every block.
kj::Promise<void> Drain(const std::shared_ptr<BlockQueue>& q, rpc::IBlockStream::Client client) {
    std::vector<std::vector<std::uint8_t>> batch;
    bool ask = false;
    bool roomWanted = false;
    {
        std::unique_lock lock(q->mutex);
        if (q->entries.empty()) {
            if (q->closed) {
                return kj::READY_NOW;
            }
            q->ReleaseDrained();
            auto paf = kj::newPromiseAndCrossThreadFulfiller<void>();
            q->wake = kj::mv(paf.fulfiller);
            return paf.promise.then([q, client]() mutable { return Drain(q, kj::mv(client)); });
        }
        if (q->entries.front().Answer) {
            q->entries.pop_front();
            ask = true;
        } else {
            // Whatever queued up while the last call was on its way goes out as one call: fewer
            // messages for both sides, the same blocks for the channel.
            std::size_t bytes = 0;
            while (!q->entries.empty() && !q->entries.front().Answer &&
                   (batch.empty() || bytes + q->entries.front().Bytes.size() <= BlockQueue::kBatchBytes)) {
                bytes += q->entries.front().Bytes.size();
                batch.push_back(std::move(q->entries.front().Bytes));
                q->entries.pop_front();
                --q->blocks;
            }
            roomWanted = std::exchange(q->roomWanted, false);
        }
    }
    if (ask) {
        // Nobody waits for this answer here: it is kept for TakeAnswer, and the next blocks go out
        // behind the request at once, so the server always has work.
        client.finishRequest()
            .send()
            .then(
                [q](auto&& r) {
                    {
                        std::lock_guard lock(q->mutex);
                        q->answer = BlockQueue::Answer{r.getSuccess(), r.getFailedBlock(),
                                                       r.getAcceptedBlocks(), r.getAcceptedBytes()};
                    }
                    q->Tell();
                },
                [q](kj::Exception&& e) { Fail(q, kj::mv(e)); })
            .detach([](kj::Exception&&) {});
        return kj::evalLater([q, client]() mutable { return Drain(q, kj::mv(client)); });
    }
    q->room.notify_one();
    if (roomWanted) {
        q->Tell();
    }
    auto request = client.writeBlocksRequest();
    auto list = request.initBlocks(static_cast<unsigned>(batch.size()));
    for (unsigned i = 0; i < batch.size(); ++i) {
        list.set(i, capnp::Data::Reader(batch[i].data(), batch[i].size()));
    }
    return request.send().then([q, client]() mutable { return Drain(q, kj::mv(client)); },
                               [q](kj::Exception&& e) { Fail(q, kj::mv(e)); });
}

kj::Promise<void> WhenDrained(const std::shared_ptr<BlockQueue>& q) {
    std::lock_guard lock(q->mutex);
    if (q->entries.empty() || q->failure != nullptr) {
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
        m_queue->news = nullptr;
        wake = kj::mv(m_queue->wake);
    }
    if (wake.get() != nullptr) {
        wake->fulfill();
    }
}

namespace {
// The stream's transport failure as the caller's result. The caller holds `lock` on q.mutex.
HRESULT Failed(detail::BlockQueue& q, std::unique_lock<std::mutex>& lock, detail::ObjectRef& ref) {
    const kj::Exception failure(KJ_ASSERT_NONNULL(q.failure));
    lock.unlock();
    return detail::HandleCallFailure(ref, failure);
}

// Hands an entry to the drain, waking it if it idles. The caller holds `lock` on q.mutex.
void Hand(detail::BlockQueue& q, std::unique_lock<std::mutex>& lock, detail::BlockQueue::Entry entry) {
    if (!entry.Answer) {
        ++q.blocks;
    }
    q.entries.push_back(std::move(entry));
    auto wake = kj::mv(q.wake);
    lock.unlock();
    if (wake.get() != nullptr) {
        wake->fulfill();
    }
}
} // namespace

HRESULT ITarvoBlockStream::WriteBlock(const std::uint8_t* data, std::size_t size) {
    detail::CheckAlive(*m_ref);
    auto& q = *m_queue;
    std::unique_lock lock(q.mutex);
    q.room.wait(lock, [&] { return q.blocks < detail::BlockQueue::kLimit || q.failure != nullptr; });
    if (q.failure != nullptr) {
        return Failed(q, lock, *m_ref);
    }
    Hand(q, lock, {std::vector<std::uint8_t>(data, data + size), false});
    return S_OK;
}

HRESULT ITarvoBlockStream::RequestAnswer() {
    detail::CheckAlive(*m_ref);
    auto& q = *m_queue;
    std::unique_lock lock(q.mutex);
    if (q.failure != nullptr) {
        return Failed(q, lock, *m_ref);
    }
    Hand(q, lock, {{}, true});
    return S_OK;
}

HRESULT ITarvoBlockStream::TakeAnswer(bool& ready, VARIANT_BOOL& success, std::int32_t& failedBlock,
                                      std::int32_t& acceptedBlocks, std::int64_t& acceptedBytes) {
    ready = false;
    success = VARIANT_FALSE;
    failedBlock = -1;
    acceptedBlocks = 0;
    acceptedBytes = 0;
    detail::CheckAlive(*m_ref);
    auto& q = *m_queue;
    std::unique_lock lock(q.mutex);
    if (q.failure != nullptr) {
        return Failed(q, lock, *m_ref);
    }
    if (q.answer) {
        ready = true;
        success = ToVariantBool(q.answer->Success);
        failedBlock = q.answer->FailedBlock;
        acceptedBlocks = q.answer->AcceptedBlocks;
        acceptedBytes = q.answer->AcceptedBytes;
        q.answer.reset();
    }
    return S_OK;
}

bool ITarvoBlockStream::HasRoom(std::size_t blocks) const {
    std::lock_guard lock(m_queue->mutex);
    if (m_queue->failure != nullptr || m_queue->blocks == 0 ||
        m_queue->blocks + blocks <= detail::BlockQueue::kLimit) {
        return true;
    }
    // The drain tells once it has taken blocks.
    m_queue->roomWanted = true;
    return false;
}

void ITarvoBlockStream::SetNews(std::function<void()> news) {
    std::lock_guard lock(m_queue->mutex);
    m_queue->news = std::move(news);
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
