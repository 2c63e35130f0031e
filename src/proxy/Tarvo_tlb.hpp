#pragma once
// TarvoProxy: the client side of the type library "Tarvo". Interface classes stand for the server's
// interfaces (every member returns the call's HRESULT and its out values, like the original vtable
// calls; a broken connection to the server throws EOleSysError), and the components TTarvoInstrument,
// TTarvoModule and TTarvoChannel create or attach to the server objects and dispatch their events.
//
// Every member may be called from any thread; calls are carried to the proxy's RPC thread and block
// until answered. Event handlers run on the event thread of their server connection (one per server
// process, so one instrument's slow handler never holds back another's events) and may call into the
// proxy again. Event properties may be assigned or emptied from any thread at any time.

#include "automation/Guids.hpp"
#include "automation/Variant.hpp"
#include "base/Enumerations.hpp"
#include "base/HResult.hpp"
#include "proxy/OleServer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvo {

namespace detail {
struct BlockQueue;
} // namespace detail

class ITarvoInstrument;
class ITarvoInstrument2;
class ITarvoModule;
class ITarvoChannel;
class ITarvoBlockStream;
using ITarvoInstrumentPtr = std::shared_ptr<ITarvoInstrument>;
using ITarvoInstrument2Ptr = std::shared_ptr<ITarvoInstrument2>;
using ITarvoModulePtr = std::shared_ptr<ITarvoModule>;
using ITarvoChannelPtr = std::shared_ptr<ITarvoChannel>;
using ITarvoBlockStreamPtr = std::shared_ptr<ITarvoBlockStream>;

// A reference to a server object (the role of an interface pointer). Copies of the shared pointer
// share one reference; the object is released when the last copy goes.
class IRemoteObject {
public:
    explicit IRemoteObject(std::shared_ptr<detail::ObjectRef> ref);
    virtual ~IRemoteObject();
    // Both stand for one server object (the identity comparison of the object broker).
    bool IsSameObject(const IRemoteObject& other) const;
    const std::shared_ptr<detail::ObjectRef>& Ref() const { return m_ref; }
    int ServerProcessId() const;

protected:
    std::shared_ptr<detail::ObjectRef> m_ref;
};

class ITarvoInstrument : public IRemoteObject {
public:
    using IRemoteObject::IRemoteObject;
    HRESULT get_NumModules(std::int32_t& value);
    HRESULT get_Connected(VARIANT_BOOL& value);
    HRESULT get_Address(std::string& value);
    HRESULT Connect(const std::string& address, VARIANT_BOOL& success);
    HRESULT Disconnect(VARIANT_BOOL& success);
    HRESULT GetModuleID(std::int32_t index, std::string& name);
    HRESULT GetModule(std::int32_t index, ITarvoModulePtr& module);
    HRESULT FindModule(const std::string& moduleId, ITarvoModulePtr& module);
    HRESULT get_TraceFile(std::string& value);
    HRESULT set_TraceFile(const std::string& value);
    HRESULT get_TraceLevel(std::int32_t& value);
    HRESULT set_TraceLevel(std::int32_t value);
    HRESULT get_Timeout(std::int32_t& value);
    HRESULT set_Timeout(std::int32_t value);
    // The object's ITarvoInstrument2 (the interface query of the object broker).
    ITarvoInstrument2Ptr QueryInstrument2();
};

class ITarvoInstrument2 : public IRemoteObject {
public:
    using IRemoteObject::IRemoteObject;
    HRESULT get_NumModules(std::int32_t& value);
    HRESULT get_Connected(VARIANT_BOOL& value);
    HRESULT get_Address(std::string& value);
    // errorCode: 1 on success, otherwise the failing ConnectError value; info: empty on success,
    // otherwise the cause in words ("connection refused by 10.0.0.5 port 23 (nothing listens there)").
    HRESULT Connect(const std::string& address, std::int32_t& errorCode, std::string& info,
                    VARIANT_BOOL& success);
    HRESULT Disconnect(VARIANT_BOOL& success);
    HRESULT GetModuleID(std::int32_t index, std::string& name);
    HRESULT GetModule(std::int32_t index, ITarvoModulePtr& module);
    HRESULT FindModule(const std::string& moduleId, ITarvoModulePtr& module);
    HRESULT get_TraceFile(std::string& value);
    HRESULT set_TraceFile(const std::string& value);
    HRESULT get_TraceLevel(std::int32_t& value);
    HRESULT set_TraceLevel(std::int32_t value);
    HRESULT get_Timeout(std::int32_t& value);
    HRESULT set_Timeout(std::int32_t value);
};

class ITarvoModule : public IRemoteObject {
public:
    using IRemoteObject::IRemoteObject;
    HRESULT get_Name(std::string& value);
    HRESULT get_Serial(std::string& value);
    HRESULT get_NumChannels(std::int32_t& value);
    HRESULT GetChannelName(std::int32_t index, std::string& name);
    HRESULT GetChannel(std::int32_t index, ITarvoChannelPtr& channel);
    HRESULT FindChannel(const std::string& name, ITarvoChannelPtr& channel);
    HRESULT get_ID(std::string& value);
    HRESULT get_Slave(VARIANT_BOOL& value);
};

class ITarvoChannel : public IRemoteObject {
public:
    using IRemoteObject::IRemoteObject;
    HRESULT get_Name(std::string& value);
    HRESULT Open(VARIANT_BOOL& success);
    HRESULT Close(VARIANT_BOOL& success);
    HRESULT Write(const std::string& data, VARIANT_BOOL& success);
    HRESULT WriteBinary(const Variant& data, VARIANT_BOOL& success);
    HRESULT get_ModuleID(std::string& value);
    HRESULT get_ExternalBuffering(VARIANT_BOOL& value);
    HRESULT set_ExternalBuffering(VARIANT_BOOL value);
    HRESULT get_Opened(VARIANT_BOOL& value);
    HRESULT get_Readable(VARIANT_BOOL& value);
    HRESULT get_Writable(VARIANT_BOOL& value);
    HRESULT get_InBufferSize(std::int32_t& value);
    HRESULT get_OutBufferSize(std::int32_t& value);
    HRESULT get_InternalBuffering(VARIANT_BOOL& value);
    HRESULT set_InternalBuffering(VARIANT_BOOL value);
    HRESULT get_UseOnData(VARIANT_BOOL& value);
    HRESULT set_UseOnData(VARIANT_BOOL value);
    HRESULT Read(Variant& reply, std::int32_t timeout, VARIANT_BOOL& success);
    HRESULT ReadBinary(Variant& reply, std::int32_t timeout, VARIANT_BOOL& success);
    HRESULT get_ExternalBufferSize(std::int32_t& value);
    HRESULT set_ExternalBufferSize(std::int32_t value);

    // A new stream of byte blocks into this channel (see ITarvoBlockStream). The call does not wait
    // for the server: the stream is usable at once, and a failure to make it shows in its calls.
    HRESULT OpenBlockStream(ITarvoBlockStreamPtr& stream);
};

// Byte blocks in bulk. Each block is what one WriteBinary of a byte array would send, but WriteBlock
// returns without the server's answer as long as the stream's flow control lets more data go, so a
// run of blocks does not cost a round trip each. The first block the channel refuses stops the
// stream: neither it nor any later block reaches the instrument, and Finish says which one it was.
// One thread at a time per stream.
class ITarvoBlockStream : public IRemoteObject {
public:
    ITarvoBlockStream(std::shared_ptr<detail::ObjectRef> ref, std::shared_ptr<detail::BlockQueue> queue);
    ~ITarvoBlockStream() override;
    // Copies the block into the stream's queue and returns; it waits only while the queue is full.
    // A failure of the stream's transport shows in the next WriteBlock or in Finish.
    HRESULT WriteBlock(const std::uint8_t* data, std::size_t size);
    // Waits until the server has handled every block written so far. success: no block refused;
    // failedBlock: the 0-based index of the first refused block, or -1; acceptedBlocks and
    // acceptedBytes: what the channel took before it. The stream may be written on afterwards (a
    // stream that failed drops whatever follows).
    HRESULT Finish(VARIANT_BOOL& success, std::int32_t& failedBlock, std::int32_t& acceptedBlocks,
                   std::int64_t& acceptedBytes);

    // For a caller that must not wait for the server (it moves other work meanwhile): RequestAnswer
    // asks, behind every block written so far, what the channel took, and returns at once; TakeAnswer
    // gives the latest answer that came since it was last called (ready false while none has). The
    // figures count from the stream's start, so several requests may be on their way and the latest
    // answer tells all. A failure of the transport shows in either call.
    HRESULT RequestAnswer();
    HRESULT TakeAnswer(bool& ready, VARIANT_BOOL& success, std::int32_t& failedBlock,
                       std::int32_t& acceptedBlocks, std::int64_t& acceptedBytes);
    // Whether `blocks` more blocks fit into the queue without WriteBlock waiting.
    [[nodiscard]] bool HasRoom(std::size_t blocks) const;
    // Runs on the proxy's RPC thread whenever an answer asked for by RequestAnswer comes or the queue,
    // full before, has room again; it must only wake its owner, never call into the stream.
    void SetNews(std::function<void()> news);

private:
    std::shared_ptr<detail::BlockQueue> m_queue;
};

class TTarvoInstrument;
class TTarvoChannel;
using TTarvoInstrumentOnError = std::function<void(TTarvoInstrument* Sender, TarvoError ErrorCode)>;
using TTarvoInstrumentOnConfigChange =
    std::function<void(TTarvoInstrument* Sender, ConfigChangeReason Reason, const std::string& ModuleID)>;
using TTarvoChannelOnData = std::function<void(TTarvoChannel* Sender, Variant& Data)>;

class TTarvoInstrument : public TOleServer {
public:
    explicit TTarvoInstrument(TComponent* owner = nullptr);
    ~TTarvoInstrument() override;

    void Connect() override;
    void ConnectTo(const ITarvoInstrumentPtr& server);
    void Disconnect() override;
    ITarvoInstrumentPtr GetDefaultInterface();
    ITarvoInstrumentPtr DefaultInterface() const {
        std::lock_guard lock(m_intfMutex);
        return m_intf;
    }

    // Forwarding members of ITarvoInstrument.
    HRESULT get_NumModules(std::int32_t& value) { return Intf()->get_NumModules(value); }
    HRESULT get_Connected(VARIANT_BOOL& value) { return Intf()->get_Connected(value); }
    HRESULT get_Address(std::string& value) { return Intf()->get_Address(value); }
    HRESULT Connect(const std::string& address, VARIANT_BOOL& success) {
        return Intf()->Connect(address, success);
    }
    HRESULT Disconnect(VARIANT_BOOL& success) { return Intf()->Disconnect(success); }
    HRESULT GetModuleID(std::int32_t index, std::string& name) { return Intf()->GetModuleID(index, name); }
    HRESULT GetModule(std::int32_t index, ITarvoModulePtr& module) {
        return Intf()->GetModule(index, module);
    }
    HRESULT FindModule(const std::string& moduleId, ITarvoModulePtr& module) {
        return Intf()->FindModule(moduleId, module);
    }
    HRESULT get_TraceFile(std::string& value) { return Intf()->get_TraceFile(value); }
    HRESULT set_TraceFile(const std::string& value) { return Intf()->set_TraceFile(value); }
    HRESULT get_TraceLevel(std::int32_t& value) { return Intf()->get_TraceLevel(value); }
    HRESULT set_TraceLevel(std::int32_t value) { return Intf()->set_TraceLevel(value); }
    HRESULT get_Timeout(std::int32_t& value) { return Intf()->get_Timeout(value); }
    HRESULT set_Timeout(std::int32_t value) { return Intf()->set_Timeout(value); }

    // OnError also fires with teTimeout when the server process dies, as for a lost connection.
    TEventProperty<TTarvoInstrumentOnError> OnError;
    TEventProperty<TTarvoInstrumentOnConfigChange> OnConfigChange;

protected:
    void InitServerData() override;
    std::function<void()> BindEvent(int dispId, std::vector<Variant>& params) override;

private:
    // The default interface for a forwarding member; EOleSysError (E_POINTER) when there is none.
    ITarvoInstrumentPtr Intf();

    // Stored before the events are advised (an early handler's forwarding call finds it), read by
    // handlers on the event thread, released by Disconnect on the client's thread.
    void SetIntf(ITarvoInstrumentPtr intf) {
        std::lock_guard lock(m_intfMutex);
        m_intf = std::move(intf);
    }
    // Stores the interface and advises the event sink; unconnected again when advising fails.
    void Bind(const ITarvoInstrumentPtr& intf);

    TServerData m_serverData;
    mutable std::mutex m_intfMutex;
    ITarvoInstrumentPtr m_intf;
};

class TTarvoModule : public TOleServer {
public:
    explicit TTarvoModule(TComponent* owner = nullptr);
    ~TTarvoModule() override;

    void Connect() override;
    void ConnectTo(const ITarvoModulePtr& server);
    void Disconnect() override;
    ITarvoModulePtr GetDefaultInterface();
    ITarvoModulePtr DefaultInterface() const {
        std::lock_guard lock(m_intfMutex);
        return m_intf;
    }

    HRESULT get_Name(std::string& value) { return Intf()->get_Name(value); }
    HRESULT get_Serial(std::string& value) { return Intf()->get_Serial(value); }
    HRESULT get_NumChannels(std::int32_t& value) { return Intf()->get_NumChannels(value); }
    HRESULT GetChannelName(std::int32_t index, std::string& name) {
        return Intf()->GetChannelName(index, name);
    }
    HRESULT GetChannel(std::int32_t index, ITarvoChannelPtr& channel) {
        return Intf()->GetChannel(index, channel);
    }
    HRESULT FindChannel(const std::string& name, ITarvoChannelPtr& channel) {
        return Intf()->FindChannel(name, channel);
    }
    HRESULT get_ID(std::string& value) { return Intf()->get_ID(value); }
    HRESULT get_Slave(VARIANT_BOOL& value) { return Intf()->get_Slave(value); }

protected:
    void InitServerData() override;

private:
    // The default interface for a forwarding member; EOleSysError (E_POINTER) when there is none.
    ITarvoModulePtr Intf();

    // Stored before the events are advised (an early handler's forwarding call finds it), read by
    // handlers on the event thread, released by Disconnect on the client's thread.
    void SetIntf(ITarvoModulePtr intf) {
        std::lock_guard lock(m_intfMutex);
        m_intf = std::move(intf);
    }

    TServerData m_serverData;
    mutable std::mutex m_intfMutex;
    ITarvoModulePtr m_intf;
};

class TTarvoChannel : public TOleServer {
public:
    explicit TTarvoChannel(TComponent* owner = nullptr);
    ~TTarvoChannel() override;

    void Connect() override;
    void ConnectTo(const ITarvoChannelPtr& server);
    void Disconnect() override;
    ITarvoChannelPtr GetDefaultInterface();
    ITarvoChannelPtr DefaultInterface() const {
        std::lock_guard lock(m_intfMutex);
        return m_intf;
    }

    HRESULT get_Name(std::string& value) { return Intf()->get_Name(value); }
    HRESULT Open(VARIANT_BOOL& success) { return Intf()->Open(success); }
    HRESULT Close(VARIANT_BOOL& success) { return Intf()->Close(success); }
    HRESULT Write(const std::string& data, VARIANT_BOOL& success) { return Intf()->Write(data, success); }
    HRESULT WriteBinary(const Variant& data, VARIANT_BOOL& success) {
        return Intf()->WriteBinary(data, success);
    }
    HRESULT get_ModuleID(std::string& value) { return Intf()->get_ModuleID(value); }
    HRESULT get_ExternalBuffering(VARIANT_BOOL& value) { return Intf()->get_ExternalBuffering(value); }
    HRESULT set_ExternalBuffering(VARIANT_BOOL value) { return Intf()->set_ExternalBuffering(value); }
    HRESULT get_Opened(VARIANT_BOOL& value) { return Intf()->get_Opened(value); }
    HRESULT get_Readable(VARIANT_BOOL& value) { return Intf()->get_Readable(value); }
    HRESULT get_Writable(VARIANT_BOOL& value) { return Intf()->get_Writable(value); }
    HRESULT get_InBufferSize(std::int32_t& value) { return Intf()->get_InBufferSize(value); }
    HRESULT get_OutBufferSize(std::int32_t& value) { return Intf()->get_OutBufferSize(value); }
    HRESULT get_InternalBuffering(VARIANT_BOOL& value) { return Intf()->get_InternalBuffering(value); }
    HRESULT set_InternalBuffering(VARIANT_BOOL value) { return Intf()->set_InternalBuffering(value); }
    HRESULT get_UseOnData(VARIANT_BOOL& value) { return Intf()->get_UseOnData(value); }
    HRESULT set_UseOnData(VARIANT_BOOL value) { return Intf()->set_UseOnData(value); }
    HRESULT Read(Variant& reply, std::int32_t timeout, VARIANT_BOOL& success) {
        return Intf()->Read(reply, timeout, success);
    }
    HRESULT ReadBinary(Variant& reply, std::int32_t timeout, VARIANT_BOOL& success) {
        return Intf()->ReadBinary(reply, timeout, success);
    }
    HRESULT get_ExternalBufferSize(std::int32_t& value) { return Intf()->get_ExternalBufferSize(value); }
    HRESULT set_ExternalBufferSize(std::int32_t value) { return Intf()->set_ExternalBufferSize(value); }

    TEventProperty<TTarvoChannelOnData> OnData;

protected:
    void InitServerData() override;
    std::function<void()> BindEvent(int dispId, std::vector<Variant>& params) override;

private:
    // The default interface for a forwarding member; EOleSysError (E_POINTER) when there is none.
    ITarvoChannelPtr Intf();

    // Stored before the events are advised (an early handler's forwarding call finds it), read by
    // handlers on the event thread, released by Disconnect on the client's thread.
    void SetIntf(ITarvoChannelPtr intf) {
        std::lock_guard lock(m_intfMutex);
        m_intf = std::move(intf);
    }
    // Stores the interface and advises the event sink; unconnected again when advising fails.
    void Bind(const ITarvoChannelPtr& intf);

    TServerData m_serverData;
    mutable std::mutex m_intfMutex;
    ITarvoChannelPtr m_intf;
};

} // namespace tarvo
