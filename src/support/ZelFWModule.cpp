#include "support/ZelFWModule.hpp"

#include "support/ZelFWProxyResult.hpp"
#include "support/ZelFWReplyParser.hpp"
#include "support/ZelFWReporter.hpp"
#include "support/ZelFWVariant.hpp"

#include <algorithm>
#include <exception>
#include <limits>

using tarvo::EOleSysError;
using tarvo::ITarvoChannelPtr;
using tarvo::VARIANT_BOOL;
using tarvo::VARIANT_FALSE;
using tarvo::VARIANT_TRUE;

namespace {

// The wait for the event channel's ready event ("C" 10) when a module connects.
constexpr int kConnectEventWait = 30000;
// How long pending traffic on a freshly opened "CS_IO" is waited for.
constexpr int kCSIODrainTimeout = 30000;

void ReportLine(const std::string& text) {
    ZelFWReporter::Instance()->Report(text);
}

// Finds a channel by name and opens it: the common part of every open. Setup sets the channel's
// properties before the open; a failure releases the channel again.
template <typename Setup>
ZelFWResult OpenChannel(const tarvo::ITarvoModulePtr& module, const char* name, ZelFWResult missing,
                        ZelFWResult refused, ITarvoChannelPtr& slot, Setup&& setup) {
    ITarvoChannelPtr channel;
    ZelFWResult result = module->FindChannel(name, channel);
    if (ZelFWFailed(result)) {
        return result;
    }
    if (!channel) {
        return missing;
    }
    result = setup(channel);
    if (ZelFWFailed(result)) {
        return result;
    }
    VARIANT_BOOL ok = VARIANT_FALSE;
    result = channel->Open(ok);
    if (ZelFWFailed(result)) {
        return result;
    }
    if (ok == VARIANT_FALSE) {
        return refused;
    }
    slot = std::move(channel);
    return 0;
}

// Closes a channel that reports itself open; the caller releases it in every case.
ZelFWResult CloseChannel(const ITarvoChannelPtr& channel, ZelFWResult refused) {
    VARIANT_BOOL opened = VARIANT_FALSE;
    ZelFWResult result = channel->get_Opened(opened);
    if (ZelFWFailed(result) || opened == VARIANT_FALSE) {
        return result;
    }
    VARIANT_BOOL ok = VARIANT_FALSE;
    result = channel->Close(ok);
    if (ZelFWFailed(result)) {
        return result;
    }
    return ok == VARIANT_FALSE ? refused : 0;
}

ZelFWVariant ToDiagVariant(const tarvo::Variant& data) {
    if (data.IsByteArray()) {
        return ZelFWVariant::ByteArray(data.Bytes());
    }
    ZelFWVariant v;
    v.VarType = data.Type();
    return v;
}

} // namespace

ZelFWModule::ZelFWModule() = default;

ZelFWModule::~ZelFWModule() {
    // A list or an event the proxy took before the channel was closed may still be on its way in.
    m_HandlerGate.Close();
    // Channels are released without closing: the server may be gone, and the instrument closes them
    // through Disconnect before deleting a module it still reaches.
    try {
        m_EVChannel.reset();
        m_DIChannel.reset();
    } catch (...) {
        // A destructor never throws; the server process ends with its last reference anyway.
    }
}

// ---- channels ------------------------------------------------------------------------------------

ZelFWResult ZelFWModule::OpenINCU() {
    std::lock_guard lock(m_Lock);
    if (m_INChannel || !m_Module) {
        return 0;
    }
    if (m_IsCanSlave) {
        return ZELFW_E_CHANNEL_ON_SLAVE;
    }
    return ZelFWProxyResult(ZELFW_E_IN_OPEN, [&] {
        return OpenChannel(m_Module, "IN", ZELFW_E_IN_MISSING, ZELFW_E_IN_OPEN, m_INChannel,
                           [&](const ITarvoChannelPtr& c) {
                               std::int32_t size = 0;
                               ZelFWResult r = c->get_InBufferSize(size);
                               if (ZelFWFailed(r)) {
                                   return r;
                               }
                               std::lock_guard state(m_StateLock);
                               m_INBufferSize = size;
                               r = c->set_UseOnData(VARIANT_FALSE);
                               return ZelFWFailed(r) ? r : c->set_ExternalBuffering(VARIANT_TRUE);
                           });
    });
}

ZelFWResult ZelFWModule::CloseINCU() {
    std::lock_guard lock(m_Lock);
    if (!m_INChannel) {
        return 0;
    }
    const ZelFWResult result =
        ZelFWProxyResult(ZELFW_E_IN_CLOSE, [&] { return CloseChannel(m_INChannel, ZELFW_E_IN_CLOSE); });
    m_INChannel.reset();
    return result;
}

ZelFWResult ZelFWModule::OpenCSIOCU() {
    std::lock_guard lock(m_Lock);
    if (m_CSIOChannel || !m_Module) {
        return 0;
    }
    if (!m_IsCanSlave) {
        return ZELFW_E_CSIO_NOT_SLAVE;
    }
    return ZelFWProxyResult(ZELFW_E_CSIO_OPEN, [&] {
        ZelFWResult result =
            OpenChannel(m_Module, "CS_IO", ZELFW_E_CSIO_MISSING, ZELFW_E_CSIO_OPEN, m_CSIOChannel,
                        [](const ITarvoChannelPtr& c) {
                            const ZelFWResult r = c->set_UseOnData(VARIANT_FALSE);
                            return ZelFWFailed(r) ? r : c->set_ExternalBuffering(VARIANT_TRUE);
                        });
        if (ZelFWFailed(result)) {
            return result;
        }
        // A slave greets a new channel with its event and a ready line; neither answers a command, so
        // they are read away here, or the first command would take them for its reply.
        for (;;) {
            tarvo::Variant text;
            VARIANT_BOOL got = VARIANT_FALSE;
            result = m_CSIOChannel->Read(text, kCSIODrainTimeout, got);
            if (ZelFWFailed(result)) {
                m_CSIOChannel.reset();
                return result;
            }
            if (got == VARIANT_FALSE) {
                return ZelFWResult{0};
            }
            if (!(text.IsText() && text.Text().find("EC") != std::string::npos)) {
                return ZelFWResult{0};
            }
        }
    });
}

ZelFWResult ZelFWModule::CloseCSIOCU() {
    std::lock_guard lock(m_Lock);
    if (!m_CSIOChannel) {
        return 0;
    }
    const ZelFWResult result =
        ZelFWProxyResult(ZELFW_E_CSIO_CLOSE, [&] { return CloseChannel(m_CSIOChannel, ZELFW_E_CSIO_CLOSE); });
    m_CSIOChannel.reset();
    return result;
}

ZelFWResult ZelFWModule::OpenLDCU() {
    std::lock_guard lock(m_Lock);
    if (m_LDChannel || !m_Module) {
        return 0;
    }
    if (m_IsCanSlave) {
        return ZELFW_E_CHANNEL_ON_SLAVE;
    }
    return ZelFWProxyResult(ZELFW_E_LD_OPEN, [&] {
        return OpenChannel(m_Module, "LD", ZELFW_E_LD_MISSING, ZELFW_E_LD_OPEN, m_LDChannel,
                           [&](const ITarvoChannelPtr& c) {
                               std::int32_t size = 0;
                               const ZelFWResult r = c->get_InBufferSize(size);
                               if (ZelFWFailed(r)) {
                                   return r;
                               }
                               {
                                   std::lock_guard state(m_StateLock);
                                   m_LDBufferSize = size;
                               }
                               return c->set_UseOnData(VARIANT_FALSE);
                           });
    });
}

ZelFWResult ZelFWModule::CloseLDCU() {
    std::lock_guard lock(m_Lock);
    if (!m_LDChannel) {
        return 0;
    }
    m_LDStream.reset();
    const ZelFWResult result =
        ZelFWProxyResult(ZELFW_E_LD_CLOSE, [&] { return CloseChannel(m_LDChannel, ZELFW_E_LD_CLOSE); });
    m_LDChannel.reset();
    return result;
}

ZelFWResult ZelFWModule::OpenDIAGCU() {
    std::lock_guard lock(m_Lock);
    if (m_DIChannel) {
        return 0;
    }
    if (!m_Module) {
        return ZELFW_E_MODULE_BROKEN;
    }
    auto component = std::make_unique<tarvo::TTarvoChannel>();
    // The handler is in place before the component is bound, so no list can arrive unseen.
    component->OnData = [this, gate = m_HandlerGate.Share()](tarvo::TTarvoChannel* sender,
                                                             tarvo::Variant& data) {
        ZelFWHandlerGate::Run(gate, [&] { HandleOnDIAGData(sender, data); });
    };
    const ZelFWResult result = ZelFWProxyResult(ZELFW_E_DI_OPEN, [&] {
        ITarvoChannelPtr channel;
        return OpenChannel(m_Module, "DI", ZELFW_E_DI_MISSING, ZELFW_E_DI_OPEN, channel,
                           [&](const ITarvoChannelPtr& c) {
                               component->ConnectTo(c);
                               return c->set_UseOnData(VARIANT_TRUE);
                           });
    });
    if (!ZelFWFailed(result)) {
        m_DIChannel = std::move(component);
    }
    return result;
}

ZelFWResult ZelFWModule::CloseDIAGCU() {
    std::lock_guard lock(m_Lock);
    if (!m_DIChannel) {
        return 0;
    }
    const ZelFWResult result = ZelFWProxyResult(ZELFW_E_DI_CLOSE, [&] {
        const ITarvoChannelPtr channel = m_DIChannel->DefaultInterface();
        return channel ? CloseChannel(channel, ZELFW_E_DI_CLOSE) : ZelFWResult{0};
    });
    // Destroying the component unadvises it; a list already taken may still arrive (see the handler
    // gate).
    m_DIChannel.reset();
    return result;
}

ZelFWResult ZelFWModule::OpenEVENTCU() {
    std::lock_guard lock(m_Lock);
    if (m_EVChannel) {
        return 0;
    }
    if (!m_Module) {
        return ZELFW_E_UNEXPECTED;
    }
    auto component = std::make_unique<tarvo::TTarvoChannel>();
    component->OnData = [this, gate = m_HandlerGate.Share()](tarvo::TTarvoChannel* sender,
                                                             tarvo::Variant& data) {
        ZelFWHandlerGate::Run(gate, [&] { HandleOnEVENTData(sender, data); });
    };
    const ZelFWResult result = ZelFWProxyResult(ZELFW_E_EV_OPEN, [&] {
        ITarvoChannelPtr channel;
        return OpenChannel(m_Module, "EV", ZELFW_E_EV_MISSING, ZELFW_E_EV_OPEN, channel,
                           [&](const ITarvoChannelPtr& c) {
                               component->ConnectTo(c);
                               return c->set_UseOnData(VARIANT_TRUE);
                           });
    });
    if (!ZelFWFailed(result)) {
        m_EVChannel = std::move(component);
    }
    return result;
}

ZelFWResult ZelFWModule::CloseEVENTCU() {
    std::lock_guard lock(m_Lock);
    if (!m_EVChannel) {
        return 0;
    }
    const ZelFWResult result = ZelFWProxyResult(ZELFW_E_EV_CLOSE, [&] {
        const ITarvoChannelPtr channel = m_EVChannel->DefaultInterface();
        return channel ? CloseChannel(channel, ZELFW_E_EV_CLOSE) : ZelFWResult{0};
    });
    // Destroying the component unadvises it, which is what emptying its OnData would achieve without
    // writing the handler while the event thread reads it. A record already taken may still arrive;
    // the module's handler gate keeps it from outliving the module.
    m_EVChannel.reset();
    return result;
}

// ---- connection ----------------------------------------------------------------------------------

ZelFWResult ZelFWModule::Connect(const tarvo::ITarvoModulePtr& Module) {
    std::lock_guard lock(m_Lock);
    if (!Module) {
        return ZELFW_E_POINTER;
    }
    // The channel opens below reach the server process, which may be gone.
    return ZelFWProxyResult(ZELFW_E_MODULE_CONNECT, [&] {
        ZelFWResult result = 0;
        bool isNew = false;
        if (!(m_Module && m_Module->IsSameObject(*Module))) {
            if (m_Module) {
                Disconnect();
            }
            m_Module = Module;
            isNew = true;
        }
        if (isNew) {
            SetModuleName();
            SetModuleID();
            SetIsCanSlave();
            if (!m_IsCanSlave) {
                // A record of its own: a control-module step of another thread may be waiting on the
                // shared one meanwhile (it does not hold the command lock while it waits).
                ArmAwaitedEvent(m_ConnectEvent, mevChannel, 10, 0, false);
                result = OpenEVENTCU();
                if (result == 0) {
                    PollAwaitedEvent(m_ConnectEvent, kConnectEventWait);
                }
                DisarmAwaitedEvent(m_ConnectEvent);
            }
            SetOriginalType();
            SetTarget();
            SetMode();
            m_Connected = true;
        }
        return result;
    });
}

ZelFWResult ZelFWModule::Disconnect() {
    std::lock_guard lock(m_Lock);
    return ZelFWProxyResult(ZELFW_E_MODULE_RELEASE, [&] {
        ZelFWResult result = 0;
        m_Connected = false;
        for (ZelFWResult r : {CloseLDCU(), CloseEVENTCU(), CloseCSIOCU(), CloseINCU(), CloseDIAGCU()}) {
            if (ZelFWFailed(r) && !ZelFWFailed(result)) {
                result = r;
            }
        }
        {
            std::lock_guard state(m_StateLock);
            m_DiagList.reset();
        }
        m_Module.reset();
        return result;
    });
}

ZelFWResult ZelFWModule::ReleaseAll() {
    std::lock_guard lock(m_Lock);
    try {
        m_Connected = false;
        m_CSIOChannel.reset();
        m_INChannel.reset();
        m_DIChannel.reset();
        m_EVChannel.reset();
        m_LDStream.reset();
        m_LDChannel.reset();
        m_Module.reset();
    } catch (...) {
        // Nothing is sent here; a reference that cannot be dropped cleanly is gone with its server.
    }
    return 0;
}

bool ZelFWModule::GetIsConnected() {
    return m_Connected;
}

void ZelFWModule::SetInstrument(ZelFWInstrument* Owner) {
    // Under both locks: readers hold either the command lock (to keep the owner while they work) or,
    // when they only need a copy, the state lock.
    std::lock_guard lock(m_Lock);
    std::lock_guard state(m_StateLock);
    Instrument = Owner;
}

ZelFWInstrument* ZelFWModule::GetInstrument() const {
    std::lock_guard state(m_StateLock);
    return Instrument;
}

void ZelFWModule::EnterCriticalSection() {
    m_Lock.lock();
}

void ZelFWModule::LeaveCriticalSection() {
    m_Lock.unlock();
}

// ---- command exchange ------------------------------------------------------------------------------

bool ZelFWModule::InCommand(const std::string& Command, std::string& Reply, sRC& rc, int Timeout,
                            bool Evaluate) {
    std::lock_guard lock(m_Lock);
    if (!m_Module) {
        rc.Result = ZELFW_E_MODULE_BROKEN;
    } else {
        if (!Evaluate) {
            rc.Accepted = true;
            rc.ReplyCode = 0;
        }
        const ZelFWResult thrown = ZelFWProxyResult(ZELFW_E_COMMAND, [&] {
            if (m_IsCanSlave) {
                CSIO_CUCommand(Command, Reply, rc, Timeout, Evaluate);
            } else {
                IN_CUCommand(Command, Reply, rc, Timeout, Evaluate);
            }
        });
        if (ZelFWFailed(thrown)) {
            rc.Result = thrown;
        }
    }
    return rc.Accepted && !ZelFWFailed(rc.Result);
}

bool ZelFWModule::IN_CUCommand(const std::string& Command, std::string& Reply, sRC& rc, int Timeout,
                               bool Evaluate) {
    const std::string id = GetModuleID();
    if (!GetRunsResident()) {
        // Only the main system sends diagnostic lists; they arrive on "DI" while the command runs.
        OpenDIAGCU();
    }
    Reply.clear();
    rc.Result = OpenINCU();
    if (ZelFWFailed(rc.Result)) {
        return false;
    }
    VARIANT_BOOL written = VARIANT_FALSE;
    rc.Result = m_INChannel->Write(Command, written);
    if (!ZelFWFailed(rc.Result) && written == VARIANT_FALSE) {
        ReportLine("Write to " + id + ":IN failed: " + Command);
    }
    if (!ZelFWFailed(rc.Result) && written != VARIANT_FALSE) {
        tarvo::Variant text;
        VARIANT_BOOL got = VARIANT_FALSE;
        rc.Result = m_INChannel->Read(text, Timeout, got);
        if (!ZelFWFailed(rc.Result)) {
            if (got == VARIANT_FALSE) {
                ReportLine("Read from " + id + ":IN failed: " + Command);
                // A late reply must not be taken for the answer to the next command: a fresh channel
                // starts empty.
                CloseINCU();
                OpenINCU();
            } else if (text.IsText()) {
                const ZelFWParsedReply parsed = ZelFWParseReply(text.Text());
                Reply = parsed.Reply;
                if (Evaluate) {
                    rc.Accepted = parsed.Accepted;
                    rc.ReplyCode = parsed.ReplyCode;
                }
                if (!ZelFWReplyEchoes(Command, Reply)) {
                    rc = sRC{false, -1, ZELFW_E_REPLY_MISMATCH};
                    // The text read answered something else, so this command's own reply may still
                    // be on its way; a fresh channel keeps it from answering the next command.
                    CloseINCU();
                    OpenINCU();
                }
            }
        }
    }
    return rc.Accepted && !ZelFWFailed(rc.Result);
}

bool ZelFWModule::CSIO_CUCommand(const std::string& Command, std::string& Reply, sRC& rc, int Timeout,
                                 bool Evaluate) {
    rc.Result = OpenCSIOCU();
    if (ZelFWFailed(rc.Result)) {
        return false;
    }
    VARIANT_BOOL written = VARIANT_FALSE;
    rc.Result = m_CSIOChannel->Write("IN" + Command, written);
    Reply.clear();
    if (Evaluate && !ZelFWFailed(rc.Result) && written != VARIANT_FALSE) {
        bool answered = false;
        // The slave's channel also carries its events; lines that are not replies are skipped, but
        // only within the command's time-out, so a chatty slave cannot hold the command forever.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(Timeout, 0));
        int wait = Timeout;
        for (;;) {
            tarvo::Variant text;
            VARIANT_BOOL got = VARIANT_FALSE;
            const ZelFWResult read = m_CSIOChannel->Read(text, wait, got);
            if (ZelFWFailed(read)) {
                rc.Result = read;
                break;
            }
            if (got == VARIANT_FALSE || !text.IsText()) {
                break;
            }
            if (text.Text().compare(0, 2, "IN") == 0) {
                const ZelFWParsedReply parsed = ZelFWParseReply(text.Text().substr(2));
                Reply = parsed.Reply;
                rc.Accepted = parsed.Accepted;
                rc.ReplyCode = parsed.ReplyCode;
                answered = true;
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            wait = static_cast<int>(left.count());
        }
        if (!answered && !ZelFWFailed(rc.Result)) {
            ReportLine("Read from " + GetModuleID() + ":CS_IO failed: " + Command);
            // As on "IN": the reply may still come, and must not be taken for the next command's.
            CloseCSIOCU();
            OpenCSIOCU();
        }
    }
    return rc.Accepted && !ZelFWFailed(rc.Result);
}

namespace {
// A block stream's count of what its channel took, from its start.
struct TStreamCount {
    VARIANT_BOOL Ok = VARIANT_FALSE;
    std::int32_t FailedBlock = -1;
    std::int32_t Blocks = 0;
    std::int64_t Bytes = 0;
};
} // namespace

ZelFWResult ZelFWModule::OpenLDStream() {
    const ZelFWResult result = m_LDChannel->OpenBlockStream(m_LDStream);
    m_LDStreamAccepted = 0;
    if (ZelFWFailed(result) || !m_LDStream) {
        m_LDStream.reset();
        return ZelFWFailed(result) ? result : ZELFW_E_DL_BLOCK;
    }
    m_LDStream->SetNews(m_LDNews);
    return result;
}

ZelFWResult ZelFWModule::OpenLDForData() {
    if (!m_Module) {
        // Released under a running download (its connection was lost): there is no channel to open,
        // and opening "succeeds" without one.
        return ZELFW_E_MODULE_BROKEN;
    }
    const ZelFWResult result = OpenLDCU();
    if (ZelFWFailed(result)) {
        return result;
    }
    // Without a channel the module left the instrument (its server objects were released).
    return m_LDChannel ? result : ZELFW_E_MODULE_BROKEN;
}

bool ZelFWModule::DownLoadBytes(const unsigned char* Bytes, int Length, sRC& rc, int& Sent) {
    std::lock_guard lock(m_Lock);
    Sent = 0;
    rc.Result = OpenLDForData();
    if (ZelFWFailed(rc.Result)) {
        rc.Accepted = false;
        return false;
    }
    try {
        int remaining = std::max(Length, 0);
        if (remaining > 0 && (m_LDBufferSize <= 0 || Bytes == nullptr)) {
            // A channel without input room would take nothing, and reporting the data as sent would
            // hide that.
            rc.Accepted = false;
            rc.Result = ZELFW_E_LD_OPEN;
            return false;
        }
        if (remaining == 0) {
            rc.Accepted = true;
            return !ZelFWFailed(rc.Result);
        }
        if (remaining <= m_LDBufferSize) {
            // One chunk: its answer is the call's result, so a stream would cost the same round
            // trip plus its own hand-overs.
            VARIANT_BOOL ok = VARIANT_FALSE;
            rc.Result = m_LDChannel->WriteBinary(
                tarvo::Variant::FromBytes(std::vector<std::uint8_t>(Bytes, Bytes + remaining)), ok);
            rc.Accepted = ok != VARIANT_FALSE;
            if (!ZelFWFailed(rc.Result) && rc.Accepted) {
                Sent = remaining;
            }
            return rc.Accepted && !ZelFWFailed(rc.Result);
        }
        // The chunks go out through the channel's block stream, so they do not wait for each
        // other's answer; the server writes each exactly as a WriteBinary of it and drops everything
        // after the first refusal. The call still ends with its own result (Finish).
        rc.Result = 0;
        if (!m_LDStream) {
            rc.Result = OpenLDStream();
        }
        const unsigned char* data = Bytes;
        while (!ZelFWFailed(rc.Result) && remaining > 0) {
            const int block = std::min(m_LDBufferSize, remaining);
            rc.Result = m_LDStream->WriteBlock(data, static_cast<std::size_t>(block));
            remaining -= block;
            data += block;
        }
        bool answered = false;
        if (!ZelFWFailed(rc.Result)) {
            VARIANT_BOOL ok = VARIANT_FALSE;
            std::int32_t failedBlock = -1;
            std::int32_t acceptedBlocks = 0;
            std::int64_t acceptedBytes = 0;
            rc.Result = m_LDStream->Finish(ok, failedBlock, acceptedBlocks, acceptedBytes);
            if (!ZelFWFailed(rc.Result)) {
                answered = ok != VARIANT_FALSE;
                // Only the chunks before the refused one reached the instrument.
                Sent =
                    static_cast<int>(std::clamp<std::int64_t>(acceptedBytes - m_LDStreamAccepted, 0, Length));
                m_LDStreamAccepted = acceptedBytes;
            }
        }
        if (ZelFWFailed(rc.Result) || !answered) {
            // A stream that refused a chunk drops everything after it: the next call starts a new one.
            m_LDStream.reset();
        }
        rc.Accepted = answered;
    } catch (const EOleSysError& e) {
        m_LDStream.reset();
        rc.Accepted = false;
        rc.Result = e.ErrorCode;
    } catch (...) {
        m_LDStream.reset();
        rc.Accepted = false;
        rc.Result = ZELFW_E_DL_BLOCK;
    }
    return rc.Accepted && !ZelFWFailed(rc.Result);
}

bool ZelFWModule::QueueDownLoad(const unsigned char* Bytes, int Length, sRC& rc) {
    std::lock_guard lock(m_Lock);
    rc.Accepted = false;
    rc.Result = OpenLDForData();
    if (ZelFWFailed(rc.Result)) {
        return false;
    }
    try {
        if (Length <= 0 || Bytes == nullptr || m_LDBufferSize <= 0) {
            // As in DownLoadBytes: a channel without input room takes nothing.
            rc.Result = Length <= 0 ? 0 : ZELFW_E_LD_OPEN;
            rc.Accepted = Length <= 0;
            return rc.Accepted;
        }
        if (!m_LDStream) {
            rc.Result = OpenLDStream();
            if (ZelFWFailed(rc.Result)) {
                return false;
            }
        }
        for (int offset = 0; offset < Length && !ZelFWFailed(rc.Result); offset += m_LDBufferSize) {
            const int chunk = std::min(m_LDBufferSize, Length - offset);
            rc.Result = m_LDStream->WriteBlock(Bytes + offset, static_cast<std::size_t>(chunk));
        }
        if (ZelFWFailed(rc.Result)) {
            m_LDStream.reset();
            return false;
        }
        rc.Accepted = true;
        return true;
    } catch (const EOleSysError& e) {
        m_LDStream.reset();
        rc.Result = e.ErrorCode;
    } catch (...) {
        m_LDStream.reset();
        rc.Result = ZELFW_E_DL_BLOCK;
    }
    return false;
}

bool ZelFWModule::DownLoadRoom(int Length) {
    std::lock_guard lock(m_Lock);
    if (!m_LDStream || m_LDBufferSize <= 0) {
        return true;
    }
    const auto chunks = static_cast<std::size_t>((std::max(Length, 1) + m_LDBufferSize - 1) / m_LDBufferSize);
    return m_LDStream->HasRoom(chunks);
}

bool ZelFWModule::AskDownLoad(sRC& rc) {
    std::lock_guard lock(m_Lock);
    rc.Accepted = false;
    if (!m_LDStream) {
        rc.Result = ZELFW_E_DL_BLOCK;
        return false;
    }
    rc.Result = ZelFWProxyResult(ZELFW_E_DL_BLOCK, [&] { return m_LDStream->RequestAnswer(); });
    return EndStreamCall(rc);
}

bool ZelFWModule::EndStreamCall(sRC& rc) {
    if (ZelFWFailed(rc.Result)) {
        m_LDStream.reset();
        return false;
    }
    rc.Accepted = true;
    return true;
}

bool ZelFWModule::TakeDownLoadAnswer(bool& Answered, bool& Refused, int& Taken, sRC& rc) {
    std::lock_guard lock(m_Lock);
    Answered = false;
    Refused = false;
    Taken = 0;
    rc.Accepted = false;
    if (!m_LDStream) {
        if (!m_Module) {
            // Released under the download (the module left, its connection was lost).
            rc.Result = ZELFW_E_MODULE_BROKEN;
            return false;
        }
        // The channel was closed under the stream: whatever was on its way counts as refused and is
        // sent again.
        Answered = true;
        Refused = true;
        rc.Result = 0;
        rc.Accepted = true;
        return true;
    }
    rc.Result = ZelFWProxyResult(ZELFW_E_DL_BLOCK, [&] {
        TStreamCount n;
        const ZelFWResult r = m_LDStream->TakeAnswer(Answered, n.Ok, n.FailedBlock, n.Blocks, n.Bytes);
        if (!ZelFWFailed(r) && Answered) {
            Taken = TakenSince(n.Bytes);
            Refused = n.Ok == VARIANT_FALSE;
            if (Refused) {
                // A stream that refused a chunk drops everything after it.
                m_LDStream.reset();
            }
        }
        return r;
    });
    return EndStreamCall(rc);
}

int ZelFWModule::TakenSince(std::int64_t acceptedBytes) {
    const auto taken = static_cast<int>(
        std::clamp<std::int64_t>(acceptedBytes - m_LDStreamAccepted, 0, std::numeric_limits<int>::max()));
    m_LDStreamAccepted = acceptedBytes;
    return taken;
}

bool ZelFWModule::SettleDownLoad(int& Taken, sRC& rc) {
    std::lock_guard lock(m_Lock);
    Taken = 0;
    rc.Accepted = true;
    rc.Result = 0;
    if (!m_LDStream) {
        return true;
    }
    rc.Result = ZelFWProxyResult(ZELFW_E_DL_BLOCK, [&] {
        TStreamCount n;
        const ZelFWResult r = m_LDStream->Finish(n.Ok, n.FailedBlock, n.Blocks, n.Bytes);
        if (!ZelFWFailed(r)) {
            Taken = TakenSince(n.Bytes);
        }
        return r;
    });
    m_LDStream.reset();
    m_LDStreamAccepted = 0;
    rc.Accepted = !ZelFWFailed(rc.Result);
    return rc.Accepted;
}

void ZelFWModule::SetDownLoadNews(std::function<void()> News) {
    std::lock_guard lock(m_Lock);
    m_LDNews = std::move(News);
    if (m_LDStream) {
        m_LDStream->SetNews(m_LDNews);
    }
}

// ---- events ----------------------------------------------------------------------------------------

void ZelFWModule::HandleOnEVENTData(tarvo::TComponent* Sender, tarvo::Variant& Data) {
    tarvo::Variant copy = Data;
    // The server gets back an empty in/out value.
    Data.Clear();
    ProcessBufferedEvent(Sender, copy);
}

void ZelFWModule::ProcessBufferedEvent(tarvo::TComponent* Sender, const tarvo::Variant& Data) {
    if (!Data.IsByteArray()) {
        return;
    }
    try {
        const ZelFWEventRecord record = ZelFWParseEventRecord(Data.Bytes().data(), Data.Bytes().size());
        if (!record.Valid) {
            return;
        }
        const int letter = static_cast<unsigned char>(record.TypeLetter);
        std::string id;
        {
            std::lock_guard state(m_StateLock);
            for (sAwaitedEvent* awaited : {&m_AwaitedEvent, &m_ConnectEvent}) {
                if (awaited->Waiting && !awaited->Received && letter == awaited->Type &&
                    record.Number == awaited->Number) {
                    awaited->ReceivedValue = record.Value;
                    if (!awaited->MatchValue || record.Value == awaited->ExpectedValue) {
                        awaited->Received = true;
                        m_EventArrived.notify_all();
                    }
                }
            }
            id = m_ModuleID;
        }
        if (OnModEVData) {
            OnModEVData(Sender, id, static_cast<TModEVType>(letter), record.Number, record.DateTime,
                        record.Value);
        }
    } catch (...) {
        // An event from the instrument never fails its delivery.
    }
}

void ZelFWModule::HandleOnDIAGData(tarvo::TComponent* Sender, tarvo::Variant& Data) {
    try {
        auto list = std::make_shared<ZelFWDiagHelper>(ToDiagVariant(Data));
        TDiagListEvent handler;
        {
            // The state lock, not the command lock: lists arrive while the command that asked for
            // them still holds the command lock.
            std::lock_guard state(m_StateLock);
            m_DiagList = list;
            handler = OnDiagList;
        }
        if (handler) {
            handler(Sender, list.get());
        }
    } catch (...) {
        // A list that cannot be kept is dropped; the delivery never fails.
    }
}

void ZelFWModule::SetDiagListHandler(TDiagListEvent Handler) {
    std::lock_guard state(m_StateLock);
    OnDiagList = std::move(Handler);
}

void ZelFWModule::ArmAwaitedEvent(int Type, unsigned long Number, long ExpectedValue, bool MatchValue) {
    ArmAwaitedEvent(m_AwaitedEvent, Type, Number, ExpectedValue, MatchValue);
}

bool ZelFWModule::PollAwaitedEvent(int Milliseconds) {
    return PollAwaitedEvent(m_AwaitedEvent, Milliseconds);
}

void ZelFWModule::DisarmAwaitedEvent() {
    DisarmAwaitedEvent(m_AwaitedEvent);
}

void ZelFWModule::ArmAwaitedEvent(sAwaitedEvent& Record, int Type, unsigned long Number, long ExpectedValue,
                                  bool MatchValue) {
    std::lock_guard state(m_StateLock);
    Record.Reset();
    Record.Type = Type;
    Record.Number = Number;
    Record.ExpectedValue = ExpectedValue;
    Record.MatchValue = MatchValue;
    Record.Waiting = true;
    Record.Received = false;
}

bool ZelFWModule::PollAwaitedEvent(sAwaitedEvent& Record, int Milliseconds) {
    std::unique_lock state(m_StateLock);
    return m_EventArrived.wait_for(state, std::chrono::milliseconds(std::max(Milliseconds, 0)),
                                   [&Record] { return Record.Received; });
}

void ZelFWModule::DisarmAwaitedEvent(sAwaitedEvent& Record) {
    std::lock_guard state(m_StateLock);
    Record.Waiting = false;
}

sAwaitedEvent ZelFWModule::AwaitedEventSnapshot() {
    std::lock_guard state(m_StateLock);
    return m_AwaitedEvent;
}
