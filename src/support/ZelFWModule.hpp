#pragma once
// One module of an instrument: its channels on the server's module object, the command exchange every
// other part of the library uses to talk to it, raw downloads, its events and diagnostic lists, its
// identity, revisions and builds, the boot module behind an access point and the control module's
// handshake.
//
// Threads. Commands come from the operator's main thread and the download worker; events and
// diagnostic lists arrive on the broker's event thread. One exchange per module runs at a time under the
// module's re-entrant lock; the event handlers never take that lock (an open of the event channel waits
// for an event while holding it). The awaited-event record and the identity texts the event thread
// reads have a small lock of their own.

#include "proxy/Tarvo_tlb.hpp"
#include "support/ZelFWDiagHelper.hpp"
#include "support/ZelFWError.hpp"
#include "support/ZelFWHandlerGate.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZelFWInstrument;

// The result of one command exchange. The default is the preset every caller that evaluates the reply
// starts from: {false, -1, E_FAIL}.
struct sRC {
    // The reply's tag was "RA".
    bool Accepted = false;
    // The number that follows the tag; -1 when there is none.
    int ReplyCode = -1;
    // The outcome of the exchange itself (channel, write, read).
    ZelFWResult Result = ZELFW_E_FAIL;
};

// The module event an operation waits for. Resetting sets every field to zero and false.
struct sAwaitedEvent {
    int Type = 0;             // the type letter's character code (67 "C", 86 "V")
    unsigned long Number = 0; // the event's number
    long ExpectedValue = 0;   // the value required when MatchValue is set
    long ReceivedValue = 0;   // the value of the last event that matched type and number while waiting
    bool Waiting = false;     // a wait is in progress
    bool Received = false;    // the awaited event has arrived
    bool MatchValue = false;  // the value must equal ExpectedValue

    void Reset() { *this = sAwaitedEvent{}; }
};

// A module event's type: the record's type letter. Any letter may arrive; these are the ones the
// library itself waits for.
enum TModEVType : std::int32_t {
    mevNone = ' ',    // the record's letter could not be read
    mevChannel = 'C', // "C" 10: the event channel is ready
    mevControl = 'V', // "V" 9001: the control module's handshake answer
};

// A module's answer to "MOMO?" (GetMode). What the values mean is the instrument's; these are the ones
// the library and the operator program act on. Any other value is stored as it came and the module
// counts as an ordinary one.
enum TModuleMode : std::int32_t {
    mmStandard = 0,
    mmInstalledType = 1,  // presents itself under its installed type ("ITYP?")
    mmPartOfAnother = 2,  // an internal part of another module: no node of its own, never selected with
                          // its instrument
    mmDirectTransfer = 3, // switches its systems with "BOOT:XFER 0,x" and before the other modules
};

// Callbacks are plain callables held as public members; an empty one is not called. Sender is the
// component that raised the event (the channel component for module events and diagnostic lists).
using TDiagListEvent = std::function<void(tarvo::TComponent* Sender, ZelFWDiagHelper* List)>;
using TModEVDataEvent =
    std::function<void(tarvo::TComponent* Sender, const std::string& ModuleID, TModEVType Type,
                       unsigned long Number, std::chrono::system_clock::time_point DateTime, long Value)>;

class ZelFWModule {
public:
    ZelFWModule();
    // Releases the interfaces and components without closing any channel.
    virtual ~ZelFWModule();
    ZelFWModule(const ZelFWModule&) = delete;
    ZelFWModule& operator=(const ZelFWModule&) = delete;

    // ---- virtual operations, in the order the boot module overrides them ----

    // Evaluates one event record (a one-dimensional byte array): ends a matching wait and calls
    // OnModEVData. Anything else, and records of 6 bytes or fewer, are ignored.
    virtual void ProcessBufferedEvent(tarvo::TComponent* Sender, const tarvo::Variant& Data);
    // Sends raw bytes on "LD" in blocks of the channel's input buffer size. sent = the bytes taken.
    // Returns rc.Accepted and rc.Result not negative.
    virtual bool DownLoadBytes(const unsigned char* Bytes, int Length, sRC& rc, int& Sent);
    // The download channel for a caller that must not wait for each block's answer (the download
    // worker, which moves other units meanwhile). QueueDownLoad hands Length bytes to the channel's
    // block stream in chunks of its input buffer size and returns at once; false (with rc) when they
    // cannot go. The stream is the one DownLoadBytes uses: one caller at a time.
    virtual bool QueueDownLoad(const unsigned char* Bytes, int Length, sRC& rc);
    // Whether Length more bytes fit into the stream now without QueueDownLoad waiting.
    bool DownLoadRoom(int Length);
    // Asks, behind every byte queued so far, what the channel took, and returns at once.
    bool AskDownLoad(sRC& rc);
    // The latest answer asked for, if one came since the last call: Taken is what the channel took
    // since the previous answer. Refused: it refused a chunk and dropped everything after it; the next
    // QueueDownLoad starts a new stream. False (with rc) when the stream's transport failed.
    bool TakeDownLoadAnswer(bool& Answered, bool& Refused, int& Taken, sRC& rc);
    // Runs, on another thread, when an answer came or the stream has room again; it must only wake
    // its owner. Empty: nobody is told.
    void SetDownLoadNews(std::function<void()> News);
    // Waits until the server has answered for every byte queued, then ends the stream (the next
    // QueueDownLoad starts a new one): Taken is what the channel took since the previous answer. For
    // the end of a download, so that nothing it queued reaches the module after what comes next.
    bool SettleDownLoad(int& Taken, sRC& rc);
    // Sends bytes to the control module behind this access point as Base64 pieces of the exchange file.
    // Sent = the bytes of the pieces the control module confirmed, also when a later piece failed.
    virtual bool DownLoadTessaroBytes(int Timeout, const unsigned char* Bytes, int Length, sRC& rc,
                                      int& Sent);
    // The command exchange: writes Command unchanged to "IN" (or "IN"+Command to "CS_IO" for a CAN slave),
    // reads one reply within Timeout ms and, with Evaluate, fills rc.Accepted and rc.ReplyCode from it.
    // Reply is the module's answer after tag and code. Returns rc.Accepted and rc.Result not negative.
    virtual bool InCommand(const std::string& Command, std::string& Reply, sRC& rc, int Timeout,
                           bool Evaluate);
    // Closes every channel ("LD", "EV", "CS_IO", "IN", "DI"), drops the diagnostic list and releases the
    // module interface. The first failure is the result.
    virtual ZelFWResult Disconnect();
    // Binds to a server module object. A new one re-reads the identity and, unless the module is a CAN
    // slave, opens "EV" and waits up to 30 s for the event "C" 10. The same object again changes nothing.
    virtual ZelFWResult Connect(const tarvo::ITarvoModulePtr& Module);
    // Revisions and builds of the two systems; with Query the module is asked (30 s) and the cache
    // refreshed, otherwise the cache is returned. The result is the exchange's.
    virtual ZelFWResult GetMainRev(std::string& Rev, bool Query);
    virtual ZelFWResult GetMainBuild(std::string& Build, bool Query);
    virtual ZelFWResult GetResidentRev(std::string& Rev, bool Query);
    virtual ZelFWResult GetResidentBuild(std::string& Build, bool Query);
    // Identity, read when a new module object is bound.
    virtual std::string SetModuleName();
    virtual std::string SetModuleID();
    virtual std::string SetTarget();
    virtual std::string SetOriginalType();
    virtual int SetMode();
    // True when a module interface is held and the module finished connecting.
    virtual bool GetIsConnected();
    virtual bool SetIsCanSlave();

    // ---- connection ----

    // After a broken server connection: drops channels and the module interface without closing or
    // sending anything. The object stays valid. Always 0.
    ZelFWResult ReleaseAll();
    void SetInstrument(ZelFWInstrument* Owner);
    // The owning instrument, for a thread that may not wait for the module's command lock (the owner
    // changes on the instrument's event thread when the module moves to another connection).
    ZelFWInstrument* GetInstrument() const;
    // Hold the module's lock over several calls.
    void EnterCriticalSection();
    void LeaveCriticalSection();

    // ---- channels: 0 when already open/closed or without a module interface (see the codes) ----
    ZelFWResult OpenINCU();
    ZelFWResult CloseINCU();
    ZelFWResult OpenCSIOCU();
    ZelFWResult CloseCSIOCU();
    ZelFWResult OpenLDCU();
    ZelFWResult CloseLDCU();
    ZelFWResult OpenDIAGCU();
    ZelFWResult CloseDIAGCU();
    ZelFWResult OpenEVENTCU();
    ZelFWResult CloseEVENTCU();

    // Handlers of the "DI" and "EV" channel components' OnData (broker event thread).
    void HandleOnDIAGData(tarvo::TComponent* Sender, tarvo::Variant& Data);
    void HandleOnEVENTData(tarvo::TComponent* Sender, tarvo::Variant& Data);

    // ---- identity ----
    std::string GetModuleName();
    std::string GetModuleID();
    std::string GetTarget();
    std::string GetOriginalType();
    int GetMode();
    bool GetIsCanSlave();
    bool GetIsBootModule();
    bool GetIsVarnel();
    // Whether the module runs its resident system, as its server identifier said when it connected
    // ("-R" in the name part). A module of mode 1 renames itself afterwards and loses the marker, so
    // the identifier it carries later cannot tell.
    bool GetRunsResident();
    // Asks this access point for the boot module behind it ("LOAD:BBID?"); without Query the cached
    // answer (has = true when a type or serial is cached).
    ZelFWResult HasBootModule(bool& Has, std::string& Type, std::string& Serial, bool Query);
    // The "IN" and "LD" channels' input buffer sizes, read when they opened (0 before).
    int GetINBufferSize();
    int GetLDBufferSize();

    // ---- selection and file lists (owned by the module, filled by the operator and the catalogue) ----
    void SetDoMainUpdate(bool Value);
    bool GetDoMainUpdate();
    void SetDoResidentUpdate(bool Value);
    bool GetDoResidentUpdate();
    std::vector<std::string>* GetMainFileList();
    std::vector<std::string>* GetResidentFileList();
    std::vector<std::string>* GetTessaroFileList();

    // ---- control module behind this access point; Timeout in ms, Ok as described per operation ----
    ZelFWResult HasTessaro(int Timeout, bool& Has, bool Query);
    ZelFWResult TessaroProduct(int Timeout, std::string& Product, bool& Ok);
    ZelFWResult TessaroSerial(int Timeout, std::string& Serial, bool& Ok);
    ZelFWResult TessaroRevision(int Timeout, std::string& Revision, bool Query, bool& Ok);
    // product + ":" + serial.
    ZelFWResult TessaroID(int Timeout, std::string& Identifier, bool Query, bool& Ok);
    // Announces a firmware file of Size bytes. A name with a double quote, ";", ",", a backslash or a
    // control character is refused with ZELFW_E_CM_FILE_NAME before anything is sent: it would end the
    // quoted text of the instrument command.
    ZelFWResult TessaroPrepareUpdate(int Timeout, const std::string& FileName, unsigned long Size, bool& Ok);
    ZelFWResult TessaroFinishUpdate(int Timeout, bool& Ok);
    ZelFWResult TessaroAbortUpdate(int Timeout, bool& Ok);
    ZelFWResult TessaroReboot(int Timeout, bool& Ok);
    ZelFWResult TessaroFastReboot(bool& Ok);
    // The last control-module error becomes the awaited event's received value, or 0 if that is positive.
    void SetLastTessaroError();
    int GetLastTessaroError();

    // Replaces OnDiagList while lists may arrive: lists come on the broker's threads, which call a copy
    // of the handler taken under the state lock. A handler may still run shortly after it was replaced,
    // so it must own (not borrow) whatever it touches.
    void SetDiagListHandler(TDiagListEvent Handler);

    // ---- public members ----
    TDiagListEvent OnDiagList;
    TModEVDataEvent OnModEVData;
    // The owning instrument (not owned).
    ZelFWInstrument* Instrument = nullptr;
    // Flag bits owned by the operator program and the download controllers.
    int ModInfo = static_cast<int>(0x80000000U);
    bool DoTessaroUpdate = false;
    // Read by the operator program on its threads while the instrument may re-pick its CAP.
    std::atomic<bool> IsCAP{false};
    int ResidentFileIndex = -1;
    int MainFileIndex = -1;
    int TessaroFileIndex = -1;

protected:
    // The exchanges on "IN" and "CS_IO"; called only by InCommand, under the lock.
    bool IN_CUCommand(const std::string& Command, std::string& Reply, sRC& rc, int Timeout, bool Evaluate);
    bool CSIO_CUCommand(const std::string& Command, std::string& Reply, sRC& rc, int Timeout, bool Evaluate);

    // Waiting for an event: arm the record, provoke the event, poll every 50 ms at most
    // Timeout/50 + 1 times, disarm. The record is only touched under m_StateLock. Without a record
    // these work on m_AwaitedEvent, the control module's; Connect waits on m_ConnectEvent.
    void ArmAwaitedEvent(int Type, unsigned long Number, long ExpectedValue, bool MatchValue);
    // Waits up to Milliseconds for the armed event; true when it arrived.
    bool PollAwaitedEvent(int Milliseconds);
    void DisarmAwaitedEvent();
    void ArmAwaitedEvent(sAwaitedEvent& Record, int Type, unsigned long Number, long ExpectedValue,
                         bool MatchValue);
    bool PollAwaitedEvent(sAwaitedEvent& Record, int Milliseconds);
    void DisarmAwaitedEvent(sAwaitedEvent& Record);
    sAwaitedEvent AwaitedEventSnapshot();

    // One control-module handshake step n (see the .cpp): sends Command and waits for "V" 9001.
    bool TessaroStep(const std::string& Command, long Step, bool MatchValue, int Timeout, sRC& rc);
    // Runs step n and reads the exchange file's record "9001"; ValueRead when the read answered.
    ZelFWResult TessaroReadValue(int Timeout, long Step, std::string& Value, bool& ValueRead, bool& Ok);

    // Reading a value after the command's header ("TRGT \"LC\"" gives "\"LC\"").
    bool QueryValue(const std::string& Command, std::string& Value);
    ZelFWResult QueryRevision(const char* Command, std::string& Cache, std::string& Out);

    // The command lock: one exchange, connect or disconnect at a time; guards the interface and the
    // channels. Taken before m_StateLock, never after it.
    std::recursive_mutex m_Lock;

    tarvo::ITarvoModulePtr m_Module;
    tarvo::ITarvoChannelPtr m_INChannel;
    tarvo::ITarvoChannelPtr m_LDChannel;
    // The block stream into m_LDChannel, kept from one DownLoadBytes to the next while it works, and
    // the bytes it had accepted when the last call ended (Finish counts from the stream's start).
    tarvo::ITarvoBlockStreamPtr m_LDStream;
    std::int64_t m_LDStreamAccepted = 0;
    std::function<void()> m_LDNews;
    // A new block stream into m_LDChannel, counting from 0 and telling m_LDNews; a failed open leaves
    // none.
    ZelFWResult OpenLDStream();
    // OpenLDCU for data: fails when the module has no server object or no "LD" channel (any more).
    ZelFWResult OpenLDForData();
    // The end of a call on m_LDStream: a failed one drops the stream. rc.Accepted tells success.
    bool EndStreamCall(sRC& rc);
    // What the stream took since the last answer, from its count since its start.
    int TakenSince(std::int64_t acceptedBytes);
    tarvo::ITarvoChannelPtr m_CSIOChannel;
    std::unique_ptr<tarvo::TTarvoChannel> m_DIChannel;
    std::unique_ptr<tarvo::TTarvoChannel> m_EVChannel;
    // Shared so that a list handed to OnDiagList stays valid while the handler runs.
    std::shared_ptr<ZelFWDiagHelper> m_DiagList;
    bool m_DoMainUpdate = false;
    std::string m_ModuleName;
    std::string m_ModuleID;
    std::string m_Target;
    std::string m_OriginalType;
    int m_Mode = 0;
    std::atomic<bool> m_HasTessaro{false};
    bool m_DoResidentUpdate = false;
    int m_LDBufferSize = 0;
    bool m_IsCanSlave = false;
    bool m_IsBootModule = false;
    bool m_RunsResident = false;
    int m_INBufferSize = 0;
    std::atomic<int> m_LastTessaroError{0};
    bool m_IsVarnel = false;
    std::vector<std::string> m_MainFileList;
    std::vector<std::string> m_ResidentFileList;
    std::vector<std::string> m_TessaroFileList;
    std::string m_MainRev;
    std::string m_ResidentRev;
    std::string m_TessaroRev;
    std::string m_MainBuild;
    std::string m_ResidentBuild;
    std::string m_TessaroID;
    std::string m_BootModuleType;
    std::string m_BootModuleSerial;
    std::atomic<bool> m_Connected{false};

    // Guards the awaited-event records, the diagnostic list, the identity values, flags, buffer sizes and
    // caches, so that the event thread and readers on other threads never wait for a running exchange. Held
    // only for copies, never while calling out.
    mutable std::mutex m_StateLock;
    // Wakes a wait when the awaited event arrives.
    std::condition_variable m_EventArrived;
    sAwaitedEvent m_AwaitedEvent;
    // Connect's wait for the event channel's ready event, apart from the control module's waits.
    sAwaitedEvent m_ConnectEvent;
    // The channel handlers reach this object only through it; closed first in the destructor.
    ZelFWHandlerGate m_HandlerGate;
};
