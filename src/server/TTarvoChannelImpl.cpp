#include "server/TTarvoChannelImpl.hpp"

#include "automation/Guids.hpp"
#include "automation/VariantWire.hpp"
#include "link/CodePage.hpp"
#include "server/Automation.hpp"
#include "server/ServerModule.hpp"
#include "server/ServerTrace.hpp"

namespace tarvo::server {

namespace {
constexpr const char* kProgId = "Tarvo.TarvoChannel";

bool Live(const std::shared_ptr<link::CChannel>& channel) {
    return channel && !channel->IsDestroyed();
}
} // namespace

// ---- bridge ----------------------------------------------------------------------------------

ChannelNotifyBridge::ChannelNotifyBridge(TTarvoChannelImpl* object)
    : m_main(ServerModule::Instance().MainExecutor().addRef()), m_object(object) {}

link::HRESULT ChannelNotifyBridge::FireData(link::CVariant& data) {
    try {
        auto result = m_main->executeSync(
            [this, value = FromLinkVariant(data)]() mutable -> kj::Promise<TTarvoChannelImpl::FireResult> {
                if (m_object == nullptr) {
                    return TTarvoChannelImpl::FireResult{E_FAIL, kj::mv(value)};
                }
                return m_object->FireData(kj::mv(value));
            });
        data = ToLinkVariant(result.data);
        return result.hr;
    } catch (...) {
        return E_FAIL;
    }
}

// ---- object ----------------------------------------------------------------------------------

TTarvoChannelImpl::TTarvoChannelImpl(std::shared_ptr<link::CChannel> channel)
    : m_channel(std::move(channel)), m_notify(std::make_shared<ChannelNotifyBridge>(this)) {
    ServerModule::Instance().Lock();
}

TTarvoChannelImpl::~TTarvoChannelImpl() {
    m_notify->Detach();
    auto& server = ServerModule::Instance();
    if (m_channel) {
        // Releasing the last reference destroys the channel (closing it if open).
        server.Track(server.OnLink([channel = std::move(m_channel)] { channel->Release(); }));
    }
    server.Unlock();
}

template <typename Body> kj::Promise<void> TTarvoChannelImpl::Member(const char* member, Body&& body) {
    return Guarded(member, kProgId, guids::IID_ITarvoChannel.data(), std::forward<Body>(body));
}

template <typename Func, typename T> kj::Promise<T> TTarvoChannelImpl::OnChannel(T absent, Func&& func) {
    return ServerModule::Instance().OnLink(
        [channel = m_channel, absent = kj::mv(absent), func = std::forward<Func>(func)]() mutable -> T {
            if (!Live(channel)) {
                return kj::mv(absent);
            }
            return func(*channel);
        });
}

#define TARVO_CHANNEL_GETTER(Method, Context, Name, Type, Absent, Expr)                                      \
    kj::Promise<void> TTarvoChannelImpl::Method(Context context) {                                           \
        return Member("TTarvoChannelImpl::" Name, [&, context]() mutable {                                   \
            return OnChannel<>(Type(Absent), [](link::CChannel& c) -> Type { return Expr; })                 \
                .then([context](Type v) mutable { context.getResults().setValue(v); });                      \
        });                                                                                                  \
    }
#define TARVO_CHANNEL_SETTER(Method, Context, Name, Call)                                                    \
    kj::Promise<void> TTarvoChannelImpl::Method(Context context) {                                           \
        return Member("TTarvoChannelImpl::" Name, [&, context]() mutable {                                   \
            auto value = context.getParams().getValue();                                                     \
            return OnChannel<>(false,                                                                        \
                               [value](link::CChannel& c) {                                                  \
                                   c.Call(value);                                                            \
                                   return true;                                                              \
                               })                                                                            \
                .ignoreResult();                                                                             \
        });                                                                                                  \
    }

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
                               if (c.IsOpen()) {
                                   return true;
                               }
                               // The delivery thread reaches this object through the bridge.
                               const bool events = c.IsReadable() && c.GetUseDataEvents();
                               if (events) {
                                   c.SetNotify(notify);
                               }
                               const bool ok = c.Open();
                               if (!ok && events) {
                                   c.SetNotify(nullptr);
                               }
                               return ok;
                           })
            .then([context](bool ok) mutable { context.getResults().setSuccess(ok); });
    });
}

kj::Promise<void> TTarvoChannelImpl::close(CloseContext context) {
    return Member("TTarvoChannelImpl::Close", [&, context]() mutable {
        return OnChannel<>(true, [](link::CChannel& c) { return c.Close(); })
            .then([context](bool ok) mutable { context.getResults().setSuccess(ok); });
    });
}

kj::Promise<void> TTarvoChannelImpl::write(WriteContext context) {
    return Member("TTarvoChannelImpl::Write", [&, context]() mutable {
        auto text = context.getParams().getData();
        return OnChannel<>(false, [data = std::string(text.cStr(), text.size())](
                                      link::CChannel& c) { return c.Write(data); })
            .then([context](bool ok) mutable { context.getResults().setSuccess(ok); });
    });
}

kj::Promise<void> TTarvoChannelImpl::writeBinary(WriteBinaryContext context) {
    return Member("TTarvoChannelImpl::WriteBinary", [&, context]() mutable -> kj::Promise<void> {
        std::string error;
        auto data = DecodeVariant(context.getParams().getData(), &error);
        if (!data) {
            // Not a variant this system carries: refused like any other wrong format.
            Trace(2, "TTarvoChannelImpl::WriteBinary", "invalid variant: %s", error.c_str());
            context.getResults().setSuccess(false);
            return kj::READY_NOW;
        }
        return OnChannel<>(false,
                           [value = ToLinkVariant(*data)](link::CChannel& c) { return c.WriteBinary(value); })
            .then([context](bool ok) mutable { context.getResults().setSuccess(ok); });
    });
}

namespace {
struct ReadOutcome {
    bool ok = false;
    Variant reply;
};
} // namespace

kj::Promise<void> TTarvoChannelImpl::read(ReadContext context) {
    return Member("TTarvoChannelImpl::Read", [&, context]() mutable {
        const int timeout = context.getParams().getTimeout();
        return OnChannel<>(ReadOutcome{},
                           [timeout](link::CChannel& c) {
                               link::CVariant reply;
                               ReadOutcome out;
                               out.ok = c.Read(reply, timeout);
                               out.reply = FromLinkVariant(reply);
                               return out;
                           })
            .then([context](ReadOutcome out) mutable {
                auto results = context.getResults();
                results.setSuccess(out.ok);
                EncodeVariant(out.reply, results.initReply());
            });
    });
}

kj::Promise<void> TTarvoChannelImpl::readBinary(ReadBinaryContext context) {
    return Member("TTarvoChannelImpl::ReadBinary", [&, context]() mutable {
        const int timeout = context.getParams().getTimeout();
        return OnChannel<>(ReadOutcome{},
                           [timeout](link::CChannel& c) {
                               link::CVariant reply;
                               ReadOutcome out;
                               out.ok = c.ReadBinary(&reply, timeout);
                               out.reply = FromLinkVariant(reply);
                               return out;
                           })
            .then([context](ReadOutcome out) mutable {
                auto results = context.getResults();
                results.setSuccess(out.ok);
                EncodeVariant(out.reply, results.initReply());
            });
    });
}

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
        context.getResults().setStream(kj::heap<TBlockStreamImpl>(m_channel));
        return kj::READY_NOW;
    });
}

kj::Promise<TTarvoChannelImpl::FireResult> TTarvoChannelImpl::FireData(Variant data) {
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
                if (Live(m_channel)) {
                    unit = m_channel->GetName();
                    module = m_channel->GetModuleID();
                }
                Trace(1, "TTarvoChannelImpl::FireData", "notification failed, hr = 0x%X, cu = %s, mod = %s",
                      static_cast<unsigned>(hr), unit.c_str(), module.c_str());
                // A client that stops accepting data events makes the channel close. The delivery
                // thread is waiting for this answer, so the close is not awaited here.
                auto& server = ServerModule::Instance();
                server.Track(server
                                 .OnLink([channel = m_channel] {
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
    : m_channel(std::move(channel)), m_outcome(std::make_shared<Outcome>()) {
    ServerModule::Instance().Lock();
}

TBlockStreamImpl::~TBlockStreamImpl() {
    // Blocks still in flight finish on their own (each one is tracked), so a client that drops the
    // stream without `finish` loses nothing it already handed over.
    ServerModule::Instance().Unlock();
}

kj::Promise<void> TBlockStreamImpl::writeBlocks(WriteBlocksContext context) {
    std::vector<link::CVariant> blocks;
    for (auto bytes : context.getParams().getBlocks()) {
        blocks.push_back(link::CVariant::FromBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
    }
    context.releaseParams();
    auto& server = ServerModule::Instance();
    auto done = server
                    .OnLink([channel = m_channel, outcome = m_outcome, blocks = std::move(blocks)] {
                        Outcome& o = *outcome;
                        for (const auto& block : blocks) {
                            const std::int32_t index = o.nextBlock++;
                            if (o.failedBlock >= 0) {
                                continue; // the stream stopped at an earlier block
                            }
                            if (Live(channel) && channel->WriteBinary(block)) {
                                ++o.acceptedBlocks;
                                o.acceptedBytes += static_cast<std::int64_t>(block.array->size());
                                continue;
                            }
                            o.failedBlock = index;
                            Trace(2, "TBlockStreamImpl::WriteBlocks",
                                  "block refused, later blocks dropped, block = %d", index);
                        }
                    })
                    .fork();
    server.Track(done.addBranch());
    m_inFlight.push_back(kj::mv(done));
    if (m_inFlight.size() <= kWindow) {
        return kj::READY_NOW;
    }
    // Flow control towards the link thread: the next call is taken once the oldest one is written.
    auto oldest = m_inFlight.front().addBranch();
    m_inFlight.pop_front();
    return oldest;
}

kj::Promise<void> TBlockStreamImpl::finish(FinishContext context) {
    // The link thread runs its work in order, so this sees every block written before.
    m_inFlight.clear();
    return ServerModule::Instance()
        .OnLink([outcome = m_outcome] { return *outcome; })
        .then([context](Outcome o) mutable {
            auto results = context.getResults();
            results.setSuccess(o.failedBlock < 0);
            results.setFailedBlock(o.failedBlock);
            results.setAcceptedBlocks(o.acceptedBlocks);
            results.setAcceptedBytes(o.acceptedBytes);
        });
}

} // namespace tarvo::server
