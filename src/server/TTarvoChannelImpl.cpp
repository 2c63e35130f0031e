/*
 * Carries a client's calls on one instrument channel to the link engine and the engine's data
 * events back to the client's sinks. Operations on the channel take turns in ServerModule's single
 * queue: quick ones and polled reads and writes on the main loop, blocking ones on the link
 * thread. The lambdas that wait there hold shared pointers to the channel, the arrival signal and
 * the data, not the RPC object, and test the channel again when their turn comes. Events travel
 * the other way through the bridge, which blocks the engine's thread until the sinks have
 * answered. The block stream uses the same write path and gathers its result until finish asks for
 * it.
 */
#include "server/TTarvoChannelImpl.hpp"

#include "automation/Guids.hpp"
#include "automation/VariantWire.hpp"
#include "link/CodePage.hpp"
#include "link/CuIO.hpp"
#include "server/Automation.hpp"
#include "server/ServerModule.hpp"
#include "server/ServerTrace.hpp"

namespace tarvo::server {

namespace {
constexpr const char* kProgId = "Tarvo.TarvoChannel";

// False for an object made without a channel, as the class factory does, and for a channel
// destroyed while a reference to it is still held. Every path that touches the channel asks this
// first.
bool Live(const std::shared_ptr<link::CChannel>& channel) {
    return channel && !channel->IsDestroyed();
}
} // namespace

// ---- bridge ----------------------------------------------------------------------------------

ChannelNotifyBridge::ChannelNotifyBridge(TTarvoChannelImpl* object)
    : m_main(ServerModule::Instance().MainExecutor().addRef()), m_object(object) {}

// Called from the engine's side; an exception stops here, so it does not run on into the engine's
// thread, and the engine gets E_FAIL with its data as it was.
link::HRESULT ChannelNotifyBridge::FireData(link::CVariant& data) {
    try {
        // The calling thread stands still until the promise made on the main thread resolves, that
        // is, until the sinks have answered. The main thread must therefore not wait for this
        // thread in the meantime.
        auto result = m_main->executeSync(
            [this, value = FromLinkVariant(data)]() mutable -> kj::Promise<TTarvoChannelImpl::FireResult> {
                // Tested on the main thread, where the object's destructor detaches the bridge
                // too, so the object cannot go between this test and the call below.
                if (m_object == nullptr) {
                    return TTarvoChannelImpl::FireResult{E_FAIL, kj::mv(value)};
                }
                return m_object->FireData(kj::mv(value));
            });
        // What the sinks left in the data replaces the engine's value, also when hr reports a
        // failure.
        data = ToLinkVariant(result.data);
        return result.hr;
    } catch (...) {
        return E_FAIL;
    }
}

// ---- object ----------------------------------------------------------------------------------

TTarvoChannelImpl::TTarvoChannelImpl(std::shared_ptr<link::CChannel> channel)
    : m_channel(std::move(channel)), m_notify(std::make_shared<ChannelNotifyBridge>(this)),
      m_arrival(std::make_shared<link::LoopSignal>()) {
    // Counts this object among those that keep the server running; the destructor gives the count
    // back.
    ServerModule::Instance().Lock();
}

// Detaching comes first, so that an event which reaches the main thread later finds no object to
// call.
TTarvoChannelImpl::~TTarvoChannelImpl() {
    m_notify->Detach();
    auto& server = ServerModule::Instance();
    // The release waits for its turn behind the operations already queued on the channel. It is
    // tracked before the Unlock below, so when the count reaches zero the clean-up is already
    // among the work that Drained waits for.
    if (m_channel) {
        // Releasing the last reference destroys the channel (closing it if open).
        server.Track(server.OnLink([channel = std::move(m_channel)] { channel->Release(); }));
    }
    server.Unlock();
}

template <typename Body> kj::Promise<void> TTarvoChannelImpl::Member(const char* member, Body&& body) {
    return Guarded(member, kProgId, guids::IID_ITarvoChannel.data(), std::forward<Body>(body));
}

// For work that may block: func runs on the link thread and the promise resolves on the loop. The
// channel is tested when the turn comes and not at the call, because an operation queued earlier
// may have destroyed it; the caller then gets absent instead of an error.
template <typename Func, typename T> kj::Promise<T> TTarvoChannelImpl::OnChannel(T absent, Func&& func) {
    return ServerModule::Instance().OnLink(
        [channel = m_channel, absent = kj::mv(absent), func = std::forward<Func>(func)]() mutable -> T {
            if (!Live(channel)) {
                return kj::mv(absent);
            }
            return func(*channel);
        });
}

// Same contract as OnChannel, but func runs on the main loop, so it must not wait: while it runs,
// no call, timer or incoming frame is served.
template <typename Func, typename T> kj::Promise<T> TTarvoChannelImpl::OnLoop(T absent, Func&& func) {
    return ServerModule::Instance().InOrder(
        [channel = m_channel, absent = kj::mv(absent), func = std::forward<Func>(func)]() mutable -> T {
            if (!Live(channel)) {
                return kj::mv(absent);
            }
            return func(*channel);
        });
}

namespace {

// One write whose turn has come: on the loop, waiting for its credit as a promise; on the link thread
// over a serial line (a frame takes milliseconds per byte there and the loop must not stand still) or
// when another thread holds the channel.
kj::Promise<bool> WriteInTurn(std::shared_ptr<link::CChannel> channel,
                              std::shared_ptr<link::LoopSignal> arrival,
                              TTarvoChannelImpl::PollWriteFunc poll,
                              std::function<bool(link::CChannel&)> block) {
    auto& server = ServerModule::Instance();
    // An earlier operation may have destroyed the channel since the call was queued; the write
    // then counts as refused.
    if (!Live(channel)) {
        return false;
    }
    // LinkNow and not OnLink, because this write already holds the turn. OnLink would queue behind
    // the very operation that waits for it, and neither would ever finish.
    auto blocking = [&server, channel, block = std::move(block)]() {
        return server.LinkNow([channel, block] { return block(*channel); });
    };
    if (channel->IsSerial()) {
        return blocking();
    }
    auto& timer = server.Timer();
    // The time limit starts when the write gets its turn, so time spent queued behind other
    // operations does not use it up. After the deadline PollOnLoop tries once more with last set,
    // and answers 0 if the write is still pending.
    return link::PollOnLoop(arrival, timer, timer.now() + link::CCuIO::UNIT_WAIT * kj::MILLISECONDS,
                            [channel, arrival, poll = std::move(poll)](bool last) {
                                return poll(*channel, arrival, last);
                            })
        .then([blocking = kj::mv(blocking)](int res) mutable -> kj::Promise<bool> {
            // BUSY is not a refusal: the same data goes through the blocking write, which can wait
            // for the other thread without stopping the loop. Of the remaining results only 1
            // means written; a 0 after the time limit becomes false.
            if (res == link::CChannel::BUSY) {
                return blocking();
            }
            return res == 1;
        });
}

} // namespace

// Takes both forms of one write, the polled and the blocking one, since which of them runs is
// known only when the turn comes. Both must therefore write the same data, and must own it, as
// they can run long after the call was received.
kj::Promise<bool> TTarvoChannelImpl::LoopWrite(PollWriteFunc poll,
                                               std::function<bool(link::CChannel&)> block) {
    return ServerModule::Instance().InOrder([channel = m_channel, arrival = m_arrival, poll = std::move(poll),
                                             block = std::move(block)]() mutable {
        return WriteInTurn(channel, arrival, std::move(poll), std::move(block));
    });
}

// Getters and setters answer on the loop. Some take the channel's lock; besides the link operations
// that run in turn before them, only the engine's event thread takes it (closing the channel at a
// configuration change), and a close never holds it while it waits, so the loop waits for no thread.
#define TARVO_CHANNEL_GETTER(Method, Context, Name, Type, Absent, Expr)                                      \
    kj::Promise<void> TTarvoChannelImpl::Method(Context context) {                                           \
        return Member("TTarvoChannelImpl::" Name, [&, context]() mutable {                                   \
            return OnLoop<>(Type(Absent), [](link::CChannel& c) -> Type { return Expr; })                    \
                .then([context](Type v) mutable { context.getResults().setValue(v); });                      \
        });                                                                                                  \
    }
// The value is read from the request before queueing and copied into the lambda. With no live
// channel the assignment is dropped without an error: OnLoop answers false, and ignoreResult
// discards that along with the true of a completed call.
#define TARVO_CHANNEL_SETTER(Method, Context, Name, Call)                                                    \
    kj::Promise<void> TTarvoChannelImpl::Method(Context context) {                                           \
        return Member("TTarvoChannelImpl::" Name, [&, context]() mutable {                                   \
            auto value = context.getParams().getValue();                                                     \
            return OnLoop<>(false,                                                                           \
                            [value](link::CChannel& c) {                                                     \
                                c.Call(value);                                                               \
                                return true;                                                                 \
                            })                                                                               \
                .ignoreResult();                                                                             \
        });                                                                                                  \
    }

// The argument before the expression is the answer when there is no live channel: an empty text
// for the names, 0 for the sizes and false for the flags. A client cannot tell these from real
// values by the answer alone.
TARVO_CHANNEL_GETTER(getName, GetNameContext, "get_Name", std::string, "", link::WireToUtf8(c.GetName()))
TARVO_CHANNEL_GETTER(getModuleID, GetModuleIDContext, "get_ModuleID", std::string, "",
                     link::WireToUtf8(c.GetModuleID()))
TARVO_CHANNEL_GETTER(getExternalBuffering, GetExternalBufferingContext, "get_ExternalBuffering", bool, false,
                     c.GetExternalBuffering())
TARVO_CHANNEL_SETTER(setExternalBuffering, SetExternalBufferingContext, "set_ExternalBuffering",
                     SetExternalBuffering)
TARVO_CHANNEL_GETTER(getOpened, GetOpenedContext, "get_Opened", bool, false, c.IsOpen())
TARVO_CHANNEL_GETTER(getReadable, GetReadableContext, "get_Readable", bool, false, c.IsReadable())
TARVO_CHANNEL_GETTER(getWritable, GetWritableContext, "get_Writable", bool, false, c.IsWritable())
TARVO_CHANNEL_GETTER(getInBufferSize, GetInBufferSizeContext, "get_InBufferSize", int, 0, c.GetInBufferSize())
TARVO_CHANNEL_GETTER(getOutBufferSize, GetOutBufferSizeContext, "get_OutBufferSize", int, 0,
                     c.GetOutBufferSize())
TARVO_CHANNEL_GETTER(getInternalBuffering, GetInternalBufferingContext, "get_InternalBuffering", bool, false,
                     c.GetInternalBuffering())
TARVO_CHANNEL_SETTER(setInternalBuffering, SetInternalBufferingContext, "set_InternalBuffering",
                     SetInternalBuffering)
TARVO_CHANNEL_GETTER(getUseOnData, GetUseOnDataContext, "get_UseOnData", bool, false, c.GetUseDataEvents())
TARVO_CHANNEL_SETTER(setUseOnData, SetUseOnDataContext, "set_UseOnData", SetUseDataEvents)
TARVO_CHANNEL_GETTER(getExternalBufferSize, GetExternalBufferSizeContext, "get_ExternalBufferSize", int, 0,
                     c.GetExternalBufferSize())
TARVO_CHANNEL_SETTER(setExternalBufferSize, SetExternalBufferSizeContext, "set_ExternalBufferSize",
                     SetExternalBufferSize)
#undef TARVO_CHANNEL_GETTER
#undef TARVO_CHANNEL_SETTER

kj::Promise<void> TTarvoChannelImpl::open(OpenContext context) {
    return Member("TTarvoChannelImpl::Open", [&, context]() mutable {
        return OnChannel<>(false,
                           [notify = m_notify](link::CChannel& c) {
                               // Opening an open channel succeeds and leaves its notification
                               // target alone.
                               if (c.IsOpen()) {
                                   return true;
                               }
                               // The delivery thread reaches this object through the bridge.
                               const bool events = c.IsReadable() && c.GetUseDataEvents();
                               // The bridge is set before Open, so data that arrives as soon as
                               // the unit is open already finds its receiver. The condition is
                               // kept in a variable so that the same answer decides both setting
                               // it here and taking it back after a failed Open.
                               if (events) {
                                   c.SetNotify(notify);
                               }
                               const bool ok = c.Open();
                               // A channel that did not open must not keep the bridge as its
                               // target; a later open decides again from the settings of that
                               // moment.
                               if (!ok && events) {
                                   c.SetNotify(nullptr);
                               }
                               return ok;
                           })
            .then([context](bool ok) mutable { context.getResults().setSuccess(ok); });
    });
}

// Closing with no live channel reports success, since there is nothing left to close.
kj::Promise<void> TTarvoChannelImpl::close(CloseContext context) {
    return Member("TTarvoChannelImpl::Close", [&, context]() mutable {
        return OnChannel<>(true, [](link::CChannel& c) { return c.Close(); })
            .then([context](bool ok) mutable { context.getResults().setSuccess(ok); });
    });
}

kj::Promise<void> TTarvoChannelImpl::write(WriteContext context) {
    return Member("TTarvoChannelImpl::Write", [&, context]() mutable {
        auto text = context.getParams().getData();
        // Copied out of the request with its explicit length, so zero bytes inside the text
        // survive. The shared pointer lets repeated polls and the blocking form use this one copy.
        auto data = std::make_shared<const std::string>(text.cStr(), text.size());
        return LoopWrite([data](link::CChannel& c, const std::shared_ptr<link::IArrival>& arrival,
                                bool last) { return c.PollWrite(*data, arrival, last); },
                         [data](link::CChannel& c) { return c.Write(*data); })
            .then([context](bool ok) mutable { context.getResults().setSuccess(ok); });
    });
}

kj::Promise<void> TTarvoChannelImpl::writeBinary(WriteBinaryContext context) {
    return Member("TTarvoChannelImpl::WriteBinary", [&, context]() mutable -> kj::Promise<void> {
        std::string error;
        // Decoding happens before the write joins the queue, so a malformed variant is answered at
        // once, even while earlier operations still wait, and takes no turn.
        auto data = DecodeVariant(context.getParams().getData(), &error);
        if (!data) {
            // Not a variant this system carries: refused like any other wrong format.
            Trace(2, "TTarvoChannelImpl::WriteBinary", "invalid variant: %s", error.c_str());
            context.getResults().setSuccess(false);
            return kj::READY_NOW;
        }
        auto value = std::make_shared<const link::CVariant>(ToLinkVariant(*data));
        return LoopWrite([value](link::CChannel& c, const std::shared_ptr<link::IArrival>& arrival,
                                 bool last) { return c.PollWriteBinary(*value, arrival, last); },
                         [value](link::CChannel& c) { return c.WriteBinary(*value); })
            .then([context](bool ok) mutable { context.getResults().setSuccess(ok); });
    });
}

namespace {
// Result of one read, passed by value so that the link thread can build it while the RPC results
// are filled in on the loop only. As initialised, it is the answer for a channel that is not live:
// no success and an empty reply.
struct ReadOutcome {
    bool ok = false;
    Variant reply;
};

// A read on the loop: waits for the unit's next frame as a promise; a channel with external buffering
// (read by its own thread) or one that another thread holds is read on the link thread instead.
kj::Promise<ReadOutcome> LoopRead(std::shared_ptr<link::CChannel> channel,
                                  std::shared_ptr<link::LoopSignal> arrival, bool binary, int timeout) {
    auto& server = ServerModule::Instance();
    return server.InOrder([&server, channel = std::move(channel), arrival = std::move(arrival), binary,
                           timeout]() mutable -> kj::Promise<ReadOutcome> {
        // This test too belongs to the turn: a read queued behind the channel's release ends here
        // without waiting for its time-out.
        if (!Live(channel)) {
            return ReadOutcome{};
        }
        auto& timer = server.Timer();
        kj::Maybe<kj::TimePoint> deadline;
        // A negative timeout leaves the deadline unset, and the read waits until a frame or
        // another result ends it. With 0 the deadline is the present moment: one try, then the
        // timer or a signal, and at least one more try.
        if (timeout >= 0) {
            deadline = timer.now() + timeout * kj::MILLISECONDS;
        }
        // Shared because the attempts fill it over several turns of the loop, after this lambda
        // has returned, and the continuation reads it at the end.
        auto reply = std::make_shared<link::CVariant>();
        return link::PollOnLoop(arrival, timer, deadline,
                                [channel, arrival, reply, binary, endless = timeout < 0](bool) {
                                    // The flag for the last try is ignored, so the attempt after
                                    // the deadline is made exactly like the earlier ones; endless
                                    // stays the same for the whole read.
                                    return channel->PollRead(*reply, binary, arrival, endless);
                                })
            .then([&server, &timer, channel, reply, binary, timeout,
                   deadline](int res) -> kj::Promise<ReadOutcome> {
                // Anything but BUSY settles the read here. A deadline that passed arrives as 0 and
                // gives ok = false, together with whatever the attempts left in the reply.
                if (res != link::CChannel::BUSY) {
                    return ReadOutcome{res == 1, FromLinkVariant(*reply)};
                }
                // The blocking read gets only the time that is left, so the change of thread does
                // not start the client's time-out afresh. For example, with a timeout of 500 and
                // BUSY after 120.4 ms, 379.6 ms remain and left is 379; past the deadline it is 0.
                // A negative timeout has no deadline and is passed on unchanged.
                int left = timeout;
                KJ_IF_MAYBE (end, deadline) {
                    left = *end > timer.now() ? static_cast<int>((*end - timer.now()) / kj::MILLISECONDS) : 0;
                }
                // The turn is still held, hence LinkNow. The remaining time was computed
                // beforehand, so the loop's timer is not touched from the link thread.
                return server.LinkNow([channel, binary, left] {
                    link::CVariant value;
                    ReadOutcome out;
                    out.ok = binary ? channel->ReadBinary(&value, left) : channel->Read(value, left);
                    out.reply = FromLinkVariant(value);
                    return out;
                });
            });
    });
}

} // namespace

kj::Promise<void> TTarvoChannelImpl::read(ReadContext context) {
    return Member("TTarvoChannelImpl::Read", [&, context]() mutable {
        return LoopRead(m_channel, m_arrival, false, context.getParams().getTimeout())
            .then([context](ReadOutcome out) mutable {
                auto results = context.getResults();
                results.setSuccess(out.ok);
                // The reply is encoded for a failed read as well, so success has to be looked at
                // before the data is used.
                EncodeVariant(out.reply, results.initReply());
            });
    });
}

kj::Promise<void> TTarvoChannelImpl::readBinary(ReadBinaryContext context) {
    return Member("TTarvoChannelImpl::ReadBinary", [&, context]() mutable {
        return LoopRead(m_channel, m_arrival, true, context.getParams().getTimeout())
            .then([context](ReadOutcome out) mutable {
                auto results = context.getResults();
                results.setSuccess(out.ok);
                EncodeVariant(out.reply, results.initReply());
            });
    });
}

// Subscribing touches only this object's list of sinks on the main thread, so it takes no turn in
// the queue and is answered even while a read is waiting. The cookie is sent along with a failing
// hr too, and is 0 unless Advise set it.
kj::Promise<void> TTarvoChannelImpl::advise(AdviseContext context) {
    std::uint32_t cookie = 0;
    const HRESULT hr = m_events.Advise(context.getParams().getSink(), cookie);
    context.getResults().setHr(hr);
    context.getResults().setCookie(cookie);
    return kj::READY_NOW;
}

kj::Promise<void> TTarvoChannelImpl::unadvise(UnadviseContext context) {
    context.getResults().setHr(m_events.Unadvise(context.getParams().getCookie()));
    return kj::READY_NOW;
}

kj::Promise<void> TTarvoChannelImpl::openBlockStream(OpenBlockStreamContext context) {
    return Member("TTarvoChannelImpl::OpenBlockStream", [&, context]() mutable -> kj::Promise<void> {
        // The stream shares the channel but has its own signal and outcome, and it may outlive
        // this object. Holding the pointer does not keep the channel from being destroyed; blocks
        // whose turn comes after that are refused.
        context.getResults().setStream(kj::heap<TBlockStreamImpl>(m_channel));
        return kj::READY_NOW;
    });
}

kj::Promise<TTarvoChannelImpl::FireResult> TTarvoChannelImpl::FireData(Variant data) {
    // A capability to itself keeps this object alive while the sinks are asked, even if the client
    // releases its last reference meanwhile.
    auto self = thisCap();
    // Each client gets the data by reference: what one leaves there is what the next one and, in
    // the end, the channel see.
    auto current = std::make_shared<Variant>(kj::mv(data));
    return m_events
        .Fire([current](auto& sink) {
            auto req = sink.onDataRequest();
            EncodeVariant(*current, req.initData());
            return req.send().then([current](auto&& response) {
                const HRESULT hr = response.getHr();
                // A sink that returns no data leaves the current value as it is. Data that cannot
                // be decoded makes that sink's answer E_INVALIDARG, and the value from before it
                // stays in place.
                if (response.hasData()) {
                    auto back = DecodeVariant(response.getData());
                    if (!back) {
                        return E_INVALIDARG;
                    }
                    *current = kj::mv(*back);
                }
                return hr;
            });
        })
        .then([this, self = kj::mv(self), current](HRESULT hr) mutable {
            if (FAILED(hr)) {
                std::string unit;
                std::string module;
                // The names serve the trace only and stay empty when the channel has already gone.
                if (Live(m_channel)) {
                    unit = m_channel->GetName();
                    module = m_channel->GetModuleID();
                }
                Trace(1, "TTarvoChannelImpl::FireData", "notification failed, hr = 0x%X, cu = %s, mod = %s",
                      static_cast<unsigned>(hr), unit.c_str(), module.c_str());
                // A client that stops accepting data events makes the channel close. The delivery
                // thread is waiting for this answer, so the close is not awaited here.
                auto& server = ServerModule::Instance();
                // The close takes its turn in the queue like a client's own, and is tracked
                // because nobody holds its promise. Keeping self until it has ended puts off the
                // destructor, so the channel's release is queued after this close.
                server.Track(server
                                 .OnLink([channel = m_channel] {
                                     // Tested again, since operations queued before this one may
                                     // have destroyed the channel after the notification failed.
                                     if (Live(channel)) {
                                         channel->Close();
                                     }
                                 })
                                 .then([self = kj::mv(self)] {}));
            }
            return FireResult{hr, kj::mv(*current)};
        });
}

// ---- block stream ----------------------------------------------------------------------------

TBlockStreamImpl::TBlockStreamImpl(std::shared_ptr<link::CChannel> channel)
    : m_channel(std::move(channel)), m_outcome(std::make_shared<Outcome>()),
      m_arrival(std::make_shared<link::LoopSignal>()) {
    // The stream counts as an object of its own, so the server keeps running for it even after the
    // channel object has been released.
    ServerModule::Instance().Lock();
}

TBlockStreamImpl::~TBlockStreamImpl() {
    // Blocks still in flight finish on their own (each one is tracked), so a client that drops the
    // stream without `finish` loses nothing it already handed over.
    ServerModule::Instance().Unlock();
}

namespace {

// Writes blocks[next...] one after the other in the turn of their call, each exactly as a WriteBinary.
kj::Promise<void> WriteBlocksInTurn(std::shared_ptr<link::CChannel> channel,
                                    std::shared_ptr<link::LoopSignal> arrival,
                                    std::shared_ptr<const std::vector<link::CVariant>> blocks,
                                    std::size_t next, std::shared_ptr<TBlockStreamImpl::Outcome> outcome) {
    // An ordinary pass leaves the loop at its first block, and the continuation below calls this
    // function again for the next one. The loop itself only goes round to skip blocks after a
    // refusal.
    for (; next < blocks->size(); ++next) {
        // Numbers run on over all calls of the stream and include skipped blocks. Starting from 0,
        // if the second of three blocks is refused, failedBlock becomes 1, acceptedBlocks stays 1,
        // and the third block uses up number 2 without being written.
        const std::int32_t index = outcome->nextBlock++;
        if (outcome->failedBlock >= 0) {
            continue; // the stream stopped at an earlier block
        }
        // A plain pointer is enough because both lambdas and the continuation also hold the
        // vector, which is const here and so cannot move its elements.
        const link::CVariant* block = &(*blocks)[next];
        return WriteInTurn(
                   channel, arrival,
                   [blocks, block](link::CChannel& c, const std::shared_ptr<link::IArrival>& a, bool last) {
                       return c.PollWriteBinary(*block, a, last);
                   },
                   [blocks, block](link::CChannel& c) { return c.WriteBinary(*block); })
            .then([channel, arrival, blocks, next, outcome, index, block](bool ok) mutable {
                // Bytes are added only after the whole block was accepted, so the totals hold
                // nothing of a refused block.
                if (ok) {
                    ++outcome->acceptedBlocks;
                    outcome->acceptedBytes += static_cast<std::int64_t>(block->array->size());
                } else {
                    // Set at most once per stream, because every later block is skipped by the
                    // test above; it therefore names the first refusal.
                    outcome->failedBlock = index;
                    Trace(2, "TBlockStreamImpl::WriteBlocks",
                          "block refused, later blocks dropped, block = %d", index);
                }
                // The chain stays inside the turn that writeBlocks took, so no other link
                // operation gets between the blocks of one call.
                return WriteBlocksInTurn(kj::mv(channel), kj::mv(arrival), kj::mv(blocks), next + 1,
                                         kj::mv(outcome));
            });
    }
    return kj::READY_NOW;
}

} // namespace

// The answer to this call says nothing about refused blocks; they are recorded in the stream's
// outcome and reported by finish.
kj::Promise<void> TBlockStreamImpl::writeBlocks(WriteBlocksContext context) {
    auto blocks = std::make_shared<std::vector<link::CVariant>>();
    for (auto bytes : context.getParams().getBlocks()) {
        // The bytes are copied out of the request, which allows the request's memory to be given
        // back below before the writing starts. The parameters must not be read after that.
        blocks->push_back(link::CVariant::FromBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
    }
    context.releaseParams();
    auto& server = ServerModule::Instance();
    // The turn is taken right here, which keeps the blocks of successive calls in order. The fork
    // gives the one result two users: the tracked branch, which carries the writing to its end
    // whatever the client drops, and the window below.
    auto done =
        server
            .InOrder([channel = m_channel, arrival = m_arrival, outcome = m_outcome,
                      blocks = std::shared_ptr<const std::vector<link::CVariant>>(std::move(blocks))] {
                return WriteBlocksInTurn(channel, arrival, blocks, 0, outcome);
            })
            .fork();
    server.Track(done.addBranch());
    m_inFlight.push_back(kj::mv(done));
    // Were kWindow 2, the first two calls would be answered at once, the third when the first is
    // written, and the fourth when the second is. Finished entries stay queued until they are
    // popped, and waiting for one of those ends immediately.
    if (m_inFlight.size() <= kWindow) {
        return kj::READY_NOW;
    }
    // Flow control: the next call is taken once the oldest one is written.
    auto oldest = m_inFlight.front().addBranch();
    m_inFlight.pop_front();
    return oldest;
}

// Clearing the window drops only its own branches; the tracked ones keep the writing going.
kj::Promise<void> TBlockStreamImpl::finish(FinishContext context) {
    // Link operations run in call order, so this sees every block written before.
    m_inFlight.clear();
    return ServerModule::Instance()
        .InOrder([outcome = m_outcome] { return *outcome; })
        .then([context](Outcome o) mutable {
            auto results = context.getResults();
            // A failedBlock below 0 means that no block was refused.
            results.setSuccess(o.failedBlock < 0);
            results.setFailedBlock(o.failedBlock);
            results.setAcceptedBlocks(o.acceptedBlocks);
            results.setAcceptedBytes(o.acceptedBytes);
        });
}

} // namespace tarvo::server
