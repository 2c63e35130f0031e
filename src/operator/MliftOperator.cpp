// MliftOperator: the configured instruments, their connection and events, and the public members that
// forward to the parts in MliftSelection.cpp, MliftModuleTools.cpp and the update run (UpdateRun.cpp).

#include "operator/MliftEventLoop.hpp"
#include "operator/MliftOperatorImpl.hpp"
#include "support/ZelFWAppDir.hpp"
#include "support/ZelFWConfig.hpp"
#include "support/ZelFWMessages.hpp"
#include "support/ZelFWReporter.hpp"
#include "support/ZelFWUI.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// Reads an integer from the general section and returns def when the key cannot be read, the text
// is no number or the number does not fit an int. The whole text must be used up: "12" gives 12,
// but "12x" gives def because stoi stops after two of its three characters.
int ReadIniInt(const std::string& key, int def) {
    std::string text;
    if (ZelFWConfig::Instance()->ReadIniString(zelfwini::kSecGeneral, key, text) != 0) {
        return def;
    }
    try {
        std::size_t used = 0;
        const int v = std::stoi(text, &used);
        return used == text.size() ? v : def;
    } catch (...) {
        return def;
    }
}

// True for whatever stat can reach, a directory included. False means only that stat failed, which
// also happens when a directory on the way may not be searched.
bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Impl: wiring

MliftOperator::Impl::Impl(MliftOperatorListener* listener) : m_pListener(listener) {}

// The order matters. The flag goes down first, so that work already posted to the main thread
// returns without touching this object. Then the threads that use modules end, and only after that
// do the rows, which point at modules, and the instruments that own them go.
MliftOperator::Impl::~Impl() {
    *m_Alive = false;
    // The empty name stands for every instrument. The call waits for the tool threads, since each
    // holds a bare module pointer that must not outlive its instrument.
    EndTools({});
    m_Run.Shutdown();
    m_Rows.clear();
    m_Instruments.clear();
}

// Tells whether Post hands work over or runs it at once on the calling thread. ConnectAll needs to
// know this beforehand, because its threads may post their answers only when they end up somewhere
// else.
bool MliftOperator::Impl::PostsToMainThread() const {
    return m_Poster || ZelFWGetMainThreadDispatcher() != nullptr;
}

// Tries the poster set by the program first, then the dispatcher of the main thread, and calls the
// work directly when there is neither. Callers therefore cannot count on the work being still
// undone when Post returns.
void MliftOperator::Impl::Post(std::function<void()> work) {
    if (m_Poster) {
        m_Poster(std::move(work));
        return;
    }
    // The raising thread must not wait: it may hold a module's lock that the main thread needs. The
    // dispatcher queues the work on the main thread's own loop, and drops it if that loop goes first.
    if (auto* dispatcher = ZelFWGetMainThreadDispatcher()) {
        dispatcher->Post(std::move(work));
        return;
    }
    // No main thread to go to (a program without dispatcher): run here.
    work();
}

// Connects the instrument's three events to the Handle methods. Each handler turns its enumeration
// into an int and passes the rest to onMain, which decides on which thread and for which
// instrument the work is done.
void MliftOperator::Impl::Wire(ZelFWInstrument* instrument) {
    auto alive = m_Alive;
    // Events are carried to the main thread by name: by the time the work runs the instrument may have
    // been removed, and a name that no longer resolves is simply dropped.
    const std::string name = instrument->GetInstrumentName();
    auto onMain = [this, alive, name](const std::function<void(ZelFWInstrument*)>& work) {
        // The closure holds copies of the name, the work and the shared flag, as it may run long
        // after the event handler has returned.
        auto run = [this, alive, name, work] {
            // Must come before FindEntry: once the flag is down, this object is gone and only the
            // shared flag may still be read.
            if (!*alive) {
                return;
            }
            if (Entry* e = FindEntry(name)) {
                work(e->Instrument.get());
            }
        };
        // An event raised on the main thread is handled before the raising call returns. One
        // raised on another thread is queued, so the instrument may have changed again by the time
        // it is handled.
        if (ZelFWIsMainThread()) {
            run();
        } else {
            Post(run);
        }
    };
    // The instrument pointer the event brings is ignored here and in the two handlers below; the
    // work gets the one that FindEntry finds under the name.
    instrument->OnConnectionChanged = [this, onMain](tarvo::TComponent*, ZelFWInstrument*, bool connected) {
        onMain([this, connected](ZelFWInstrument* i) { HandleConnectionChanged(i, connected); });
    };
    instrument->OnError = [this, onMain](tarvo::TComponent*, ZelFWInstrument*, tarvo::TarvoError code) {
        const int c = static_cast<int>(code);
        onMain([this, c](ZelFWInstrument* i) { HandleInstrumentError(i, c); });
    };
    // The identifier is copied into the work, since the reference need not live longer than this
    // call.
    instrument->OnConfigChange = [this, onMain](tarvo::TComponent*, ZelFWInstrument*, const std::string& id,
                                                tarvo::ConfigChangeReason reason) {
        const int r = static_cast<int>(reason);
        onMain([this, id, r](ZelFWInstrument* i) { HandleConfigChange(i, id, r); });
    };
}

// Sets up the instrument completely, handlers included, before it enters the list. The entry owns
// the object; the pointer returned is good until that entry is erased or its instrument is handed
// out by TakeInstruments.
ZelFWInstrument* MliftOperator::Impl::MakeInstrument(const std::string& name, const std::string& address) {
    auto instrument = std::make_unique<ZelFWInstrument>(name, address);
    // Read anew for every instrument, so that one added later gets what the settings say now, as the
    // ones made at start did.
    ReadInstrumentSettings();
    instrument->SetTraceFile(ZelFWStateDirectory() + "Tarvo.log");
    instrument->SetTraceLevel(m_TraceLevel);
    instrument->SetInstrumentTimeout(m_InstrumentTimeout);
    Wire(instrument.get());
    // The entry starts without a boot module and without a module order. SyncBootModule and
    // ModulesOf fill these in later.
    m_Instruments.push_back({name, std::move(instrument), nullptr, {}});
    return m_Instruments.back().Instrument.get();
}

// Only stores the two values. MakeInstrument applies them, so instruments that exist already keep
// the values they were made with.
void MliftOperator::Impl::ReadInstrumentSettings() {
    m_TraceLevel = ReadIniInt(zelfwini::kKeyTraceLevel, zelfwini::kDefTraceLevel);
    m_InstrumentTimeout = ReadIniInt(zelfwini::kKeyInstrumentTimeout, zelfwini::kDefInstrumentTimeout);
}

// Compares names without regard to case, so "Line1" finds "LINE1". The first match wins, and null
// means that there is none.
MliftOperator::Impl::Entry* MliftOperator::Impl::FindEntry(const std::string& name) {
    for (auto& e : m_Instruments) {
        // The sizes must be equal before std::equal runs, because it reads as many characters of
        // the second name as the first one has.
        if (e.Name.size() == name.size() &&
            std::equal(e.Name.begin(), e.Name.end(), name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return &e;
        }
    }
    return nullptr;
}

// The pointer is only compared, never followed, so a caller may pass one whose entry has been
// erased and gets null.
MliftOperator::Impl::Entry* MliftOperator::Impl::FindEntry(const ZelFWInstrument* instrument) {
    for (auto& e : m_Instruments) {
        if (e.Instrument.get() == instrument) {
            return &e;
        }
    }
    return nullptr;
}

// Turns a reference by names into the module object of the moment. It gives null for an unknown or
// disconnected instrument and for a module that is not there. The instrument's own modules are
// searched first and the boot module last, since that object is held by the entry and not by the
// instrument's list.
ZelFWModule* MliftOperator::Impl::FindModule(const MliftModuleRef& ref) const {
    // The search itself changes nothing, but SyncBootModule may create or drop the entry's boot
    // module, and with it rows of the update list.
    auto* self = const_cast<Impl*>(this);
    Entry* e = self->FindEntry(ref.Instrument);
    if (e == nullptr || !e->Instrument->GetInstrumentConnected()) {
        return nullptr;
    }
    ZelFWInstrument* instrument = e->Instrument.get();
    const int n = instrument->GetNumModules();
    std::string alt;
    ZelFWInstrument::GetAlternativeSystemName(ref.ModuleID, alt);
    for (int i = 0; i < n; ++i) {
        ZelFWModule* module = nullptr;
        if (instrument->GetModule(i, module) >= 0 && module != nullptr) {
            const std::string id = module->GetModuleID();
            // A module that switched between its systems goes by its other name now, so a
            // reference made before the switch still finds it. The check for an empty alternative
            // keeps a module without an identifier from matching.
            if (id == ref.ModuleID || (!alt.empty() && id == alt)) {
                return module;
            }
        }
    }
    ZelFWBootModule* boot = self->SyncBootModule(*e);
    return boot != nullptr && boot->GetModuleID() == ref.ModuleID ? boot : nullptr;
}

// Brings the entry's boot module object in line with what the access point already knows, without
// a new question to it. The pointer returned is owned by the entry and dies as soon as a later
// call finds another boot module or none, so it must not be kept across calls.
ZelFWBootModule* MliftOperator::Impl::SyncBootModule(Entry& entry) {
    ZelFWInstrument* instrument = entry.Instrument.get();
    if (m_Run.IsUpdating()) {
        // A slave that the run puts into its update mode waits in its boot system for a while; that is
        // no module for the operator to select.
        return entry.BootModule.get();
    }
    // Stays false for a disconnected instrument or one without access point, so that in these
    // cases too an old boot module object is dropped below.
    bool has = false;
    std::string type;
    std::string serial;
    ZelFWModule* cap = nullptr;
    if (instrument->GetInstrumentConnected() && instrument->GetCAP(cap) >= 0 && cap != nullptr) {
        cap->HasBootModule(has, type, serial, false);
    }
    const std::string id = type + ":" + serial;
    if (!has) {
        DropBootModule(entry);
        return nullptr;
    }
    // While type and serial number stay the same the object is kept, because rows of the update
    // list may point at it. If "K1311B:1" gives way to "K1311B:2", the old object and its rows go
    // before the new one is made.
    if (!entry.BootModule || entry.BootModule->GetModuleID() != id) {
        DropBootModule(entry);
        entry.BootModule = std::make_unique<MliftBootModule>(type, id, instrument);
    }
    return entry.BootModule.get();
}

// Lists the modules in an order that holds from call to call: a serial number gets its place when
// it is first seen and is not removed from the list here. With the order S1, S2 and a listing of
// S2, S3, S1 the places are 1, 2 and 0, which gives S1, S2, S3. A module that leaves and comes
// back gets its old place again.
std::vector<ZelFWModule*> MliftOperator::Impl::ModulesOf(Entry& entry) {
    std::vector<ZelFWModule*> modules;
    ZelFWInstrument* instrument = entry.Instrument.get();
    if (!instrument->GetInstrumentConnected()) {
        return modules;
    }
    instrument->GetModules(modules);
    // A module's serial number stays when it changes systems (its identifier does not).
    std::vector<std::string>& order = entry.ModuleOrder;
    std::vector<std::pair<std::size_t, ZelFWModule*>> placed;
    for (ZelFWModule* m : modules) {
        const std::string id = m->GetModuleID();
        const auto colon = id.find(':');
        // The part behind the colon, so "K1311B:S1" gives "S1". An identifier without a colon
        // counts as a whole.
        const std::string serial = colon == std::string::npos ? id : id.substr(colon + 1);
        auto at = std::find(order.begin(), order.end(), serial);
        if (at == order.end()) {
            // The insertion may move the list's storage, so the iterator must be taken from its
            // result and not from the search before.
            at = order.insert(order.end(), serial);
        }
        // Stored as an index and not as an iterator, because a later insertion in this loop may
        // move the list.
        placed.emplace_back(static_cast<std::size_t>(at - order.begin()), m);
    }
    // Modules with the same serial number share one place; the stable sort leaves them in the
    // order the instrument listed them.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < placed.size(); ++i) {
        modules[i] = placed[i].second;
    }
    // The boot module is put at the end and gets no place in the remembered order.
    if (ZelFWBootModule* boot = SyncBootModule(entry)) {
        modules.push_back(boot);
    }
    return modules;
}

// Removes the entry's boot module together with the rows that point at it. The rows go first and
// the listener is told last, so that a listener that reads the list at once meets no row of a
// deleted module.
void MliftOperator::Impl::DropBootModule(Entry& entry) {
    if (!entry.BootModule) {
        return;
    }
    ZelFWModule* boot = entry.BootModule.get();
    const auto before = m_Rows.size();
    std::erase_if(m_Rows, [boot](const TUpdateRow& r) { return r.Module == boot; });
    entry.BootModule.reset();
    if (m_Rows.size() != before && m_pListener != nullptr) {
        m_pListener->OnUpdateListChanged();
    }
}

// Finds the CAN slave that a boot module has become after it left its boot system. Only the serial
// numbers are compared, since the type in front of the colon may differ between the two. Null
// means that the slave is not back yet, that the instrument is not connected or that the
// identifier has no colon.
ZelFWModule* MliftOperator::Impl::SuccessorOf(ZelFWModule* bootModule) {
    ZelFWInstrument* instrument = bootModule->Instrument;
    const std::string id = bootModule->GetModuleID();
    const auto colon = id.find(':');
    if (instrument == nullptr || colon == std::string::npos || !instrument->GetInstrumentConnected()) {
        return nullptr;
    }
    const std::string serial = id.substr(colon + 1);
    const int n = instrument->GetNumModules();
    for (int i = 0; i < n; ++i) {
        ZelFWModule* module = nullptr;
        // Boot modules are passed over as well, so the search cannot return the very object it
        // started from.
        if (instrument->GetModule(i, module) < 0 || module == nullptr || !module->GetIsCanSlave() ||
            module->GetIsBootModule()) {
            continue;
        }
        const std::string other = module->GetModuleID();
        const auto at = other.find(':');
        // Compares everything behind the colon, so the serial number "12" does not match "123".
        if (at != std::string::npos && other.compare(at + 1, std::string::npos, serial) == 0) {
            return module;
        }
    }
    return nullptr;
}

// Status texts go to the listener only. Unlike the lines given to Report, they leave no trace in
// the report.
void MliftOperator::Impl::Status(const std::string& text) {
    if (m_pListener != nullptr) {
        m_pListener->OnStatus(text);
    }
}

void MliftOperator::Impl::Report(const std::string& text) {
    ZelFWReporter::Instance()->Report(text);
    if (m_pListener != nullptr) {
        m_pListener->OnReportLine(text);
    }
}

// The reporter gets every code and decides what to write. The listener gets a line only for a
// failure, that is for a negative code.
void MliftOperator::Impl::ReportError(const std::string& module, ZelFWResult code) {
    ZelFWReporter::Instance()->ReportError(module, code);
    if (m_pListener != nullptr && code < 0) {
        std::string text;
        ZelFWReporter::ErrorText(code, text);
        m_pListener->OnReportLine(ZelFWFormatMessage(msgModuleError, {module, text}));
    }
}

// Handles a connection that came or went, on one of two paths. During an update run the rows stay
// and the run decides what the change means. Otherwise a lost connection clears what pointed at
// its modules, and a new one has its firmware checked before the listener hears of it.
void MliftOperator::Impl::HandleConnectionChanged(ZelFWInstrument* instrument, bool connected) {
    const std::string name = instrument->GetInstrumentName();
    if (!connected && !m_Run.IsUpdating()) {
        // The access point's answer no longer holds; a new connection asks again.
        if (Entry* e = FindEntry(instrument)) {
            DropBootModule(*e);
        }
        // The instrument's modules are gone with it: their rows and selections go too.
        BuildUpdateList();
    }
    if (m_Run.IsUpdating()) {
        m_Run.ConnectionChanged(instrument, connected);
    } else if (connected) {
        // An entry exists only while ConnectAll still expects this instrument's answers. Its value
        // is false until the connection event has arrived; ConnectCheckAnswered reads it to see
        // whether a notice to the listener was held back.
        if (auto held = m_ConnectChecks.find(name); held != m_ConnectChecks.end()) {
            // ConnectAll's thread asks the firmware now and posts its answers after this event; the
            // listener hears of the connection with them, as it does after a check made here.
            held->second = true;
            return;
        }
        // Asks every module of the instrument on the thread that runs this handler and returns
        // only when all have answered or failed.
        CheckInstrumentFirmware(instrument);
    }
    if (m_pListener != nullptr) {
        m_pListener->OnConnectionChanged(name, connected);
    }
}

// Passes every error to the listener. Only code 100 during a run also gets a line in the report.
void MliftOperator::Impl::HandleInstrumentError(ZelFWInstrument* instrument, int errorCode) {
    const std::string name = instrument->GetInstrumentName();
    if (m_Run.IsUpdating() && errorCode == 100) {
        Report("Instrument " + name + " (" + instrument->GetAddress() + ") disconnected");
    }
    if (m_pListener != nullptr) {
        m_pListener->OnInstrumentError(name, errorCode);
    }
    // The model has already released the instrument and started reconnecting it; the tree (or the
    // update run) follows through the connection-changed event.
}

// Reason 0 is a module that came, any other value one that left. During a run the change is only
// reported before the listener hears of it; otherwise a new module is checked and the update list
// is built again.
void MliftOperator::Impl::HandleConfigChange(ZelFWInstrument* instrument, const std::string& moduleId,
                                             int reason) {
    if (m_Run.IsUpdating()) {
        Report(std::string(reason == 0 ? "Configuration changed, new module "
                                       : "Configuration changed, removed module ") +
               moduleId);
    } else {
        ZelFWModule* module = nullptr;
        // The module is looked up again by its identifier, because it may have left while the
        // event was waiting for the main thread.
        if (reason == 0 && instrument->GetModule(moduleId, module) >= 0 && module != nullptr) {
            CheckModuleFirmware(instrument, module);
        }
        // A CAN slave that leaves may be waiting in its boot system now, one that comes back no longer.
        CheckBootModule(instrument);
        // A module that left takes its rows and its selection with it.
        BuildUpdateList();
    }
    if (m_pListener != nullptr) {
        m_pListener->OnConfigChange(instrument->GetInstrumentName(), moduleId, reason);
    }
    // Comes last, so that the listener has heard of the change before the run acts on it.
    if (m_Run.IsUpdating()) {
        // A module came back or left: a waiting instrument may go on at once instead of at the next beat.
        m_Run.Drive();
    }
}

// Asks one module all the firmware questions and collects the outcome without telling anyone. It
// touches neither the listener nor the lists, which is why it can run on a worker thread;
// TellModuleFirmware makes the outcome known afterwards.
MliftOperator::Impl::ModuleAnswers MliftOperator::Impl::AskModuleFirmware(ZelFWModule* module,
                                                                          bool supportControlModule) {
    ModuleAnswers answers;
    answers.Module = module;
    answers.ID = module->GetModuleID();
    // Keeps the first failure and lets later results pass. A failure does not stop the questions
    // that follow, so the other revisions are still asked for.
    auto keep = [&answers](ZelFWResult r) {
        if (answers.First >= 0 && r < 0) {
            answers.First = r;
        }
    };
    if (module->IsCAP && supportControlModule) {
        answers.SearchedControlModule = true;
        std::string id;
        bool ok = false;
        // With false this gives only the identifier known from before. It serves to decide how
        // patiently to search.
        keep(module->TessaroID(MliftOperator::kControlModuleQueryMs, id, false, ok));
        const bool knownBefore = !id.empty();
        // A control module known from before gets up to 12 tries of 5000 ms, a minute if each
        // takes its full time. An unknown one gets a single try of 3000 ms, so that instruments
        // without one do not hold up the check for long.
        int attempts = knownBefore ? 12 : 1;
        const int timeout = knownBefore ? 5000 : 3000;
        bool has = false;
        // Ends when the control module is found, when the tries are used up or at the first
        // failure. A failure of the query above also counts, and then the search is not made at
        // all.
        while (answers.First >= 0 && !has && attempts-- > 0) {
            keep(module->HasTessaro(timeout, has, true));
        }
        if (has) {
            std::string rev;
            // Asked afresh this time, as the identifier read above may be that of a control module
            // which has been exchanged since.
            keep(module->TessaroID(MliftOperator::kControlModuleQueryMs, id, true, ok));
            keep(module->TessaroRevision(MliftOperator::kControlModuleQueryMs, rev, true, ok));
        }
    }
    // The texts are thrown away. What the answers carry on is whether one of these questions
    // failed.
    std::string v;
    keep(module->GetMainRev(v, true));
    keep(module->GetMainBuild(v, true));
    keep(module->GetResidentRev(v, true));
    keep(module->GetResidentBuild(v, true));
    return answers;
}

// Asks the access point which boot module it has now and notes the one it knew before. Without an
// access point Asked is not set, and the callers then leave TellBootModule out.
MliftOperator::Impl::BootAnswers MliftOperator::Impl::AskBootModule(ZelFWInstrument* instrument) {
    BootAnswers answers;
    ZelFWModule* cap = nullptr;
    if (instrument->GetCAP(cap) < 0 || cap == nullptr) {
        return answers;
    }
    answers.Asked = true;
    // Must stand before the fresh question in the next line: the comparison of old and new in
    // TellBootModule is what separates a boot module that has just appeared from one the operator
    // was already warned of.
    cap->HasBootModule(answers.Had, answers.OldType, answers.OldSerial, false);
    answers.Result = cap->HasBootModule(answers.Has, answers.Type, answers.Serial, true);
    return answers;
}

// Asks the modules of one instrument one after the other and the access point last. Work is shared
// out between instruments, not within one. An instrument that is not connected gives answers
// without modules.
MliftOperator::Impl::FirmwareAnswers MliftOperator::Impl::AskInstrumentFirmware(ZelFWInstrument* instrument,
                                                                                bool supportControlModule) {
    FirmwareAnswers answers;
    if (!instrument->GetInstrumentConnected()) {
        return answers;
    }
    std::vector<ZelFWModule*> modules;
    instrument->GetModules(modules);
    for (ZelFWModule* module : modules) {
        answers.Modules.push_back(AskModuleFirmware(module, supportControlModule));
    }
    answers.Boot = AskBootModule(instrument);
    return answers;
}

// The second half of a check: makes the collected answers known and so belongs on the main thread.
// Time may have passed since the questions, so the modules are listed anew and only those still
// there are told of.
ZelFWResult MliftOperator::Impl::TellInstrumentFirmware(ZelFWInstrument* instrument,
                                                        const FirmwareAnswers& answers) {
    if (!instrument->GetInstrumentConnected()) {
        return 0;
    }
    ZelFWResult result = 0;
    // Modules that left while the answers were on their way are not told of; one that came meanwhile
    // has its own check from its configuration event.
    std::vector<ZelFWModule*> modules;
    instrument->GetModules(modules);
    for (ZelFWModule* module : modules) {
        for (const auto& m : answers.Modules) {
            // Both must agree. A new module could have been created at the address of one that
            // left, and the same object can change its identifier. The pointer in the answers is
            // not followed before it has matched a module of the current list.
            if (m.Module == module && m.ID == module->GetModuleID()) {
                result = TellModuleFirmware(instrument, m);
                break;
            }
        }
    }
    if (answers.Boot.Asked) {
        TellBootModule(instrument, answers.Boot);
    }
    return result;
}

// Finishes on the main thread what a thread of ConnectAll began: warnings first, then the
// connection notice that HandleConnectionChanged held back. An instrument without an entry in
// m_ConnectChecks is ignored.
void MliftOperator::Impl::ConnectCheckAnswered(const std::string& name, const FirmwareAnswers& answers) {
    const auto held = m_ConnectChecks.find(name);
    if (held == m_ConnectChecks.end()) {
        return;
    }
    const bool eventHeld = held->second;
    // The entry goes in every case, also when no connection was made. If it stayed, the next
    // connection event of this instrument would be held back with no answers to follow. The value
    // is copied before, as erasing invalidates the iterator.
    m_ConnectChecks.erase(held);
    Entry* e = FindEntry(name);
    if (!eventHeld || e == nullptr || !e->Instrument->GetInstrumentConnected()) {
        // No connection came of it, the instrument is gone, or it went again (its own event said so).
        return;
    }
    TellInstrumentFirmware(e->Instrument.get(), answers);
    if (m_pListener != nullptr) {
        m_pListener->OnConnectionChanged(name, true);
    }
}

// Does both halves at once on the calling thread. CheckFirmwareOf and ConnectAll call the halves
// separately, to ask on many threads and tell on one.
ZelFWResult MliftOperator::Impl::CheckInstrumentFirmware(ZelFWInstrument* instrument) {
    return TellInstrumentFirmware(instrument, AskInstrumentFirmware(instrument, m_bSupportControlModule));
}

// Checks several instruments side by side. The threads only ask; all telling is done by the
// calling thread after the last one has ended.
void MliftOperator::Impl::CheckFirmwareOf(const std::vector<ZelFWInstrument*>& instruments) {
    // Sized before the threads start, so that each can write to its own element without a lock
    // while the vector itself stays as it is.
    std::vector<FirmwareAnswers> answers(instruments.size());
    std::atomic<std::size_t> next{0};
    const bool supportControlModule = m_bSupportControlModule;
    auto ask = [&] {
        // The atomic counter gives each index to exactly one thread. With three instruments and
        // two threads, one takes 0 and the other 1, and whichever is done first takes 2.
        for (std::size_t j = next++; j < instruments.size(); j = next++) {
            answers[j] = AskInstrumentFirmware(instruments[j], supportControlModule);
        }
    };
    // The main thread waits here without running its events: the questions need nothing of it, and
    // an event run now could remove an instrument that a thread is asking.
    std::vector<std::thread> threads;
    // The calling thread counts as one of the workers, so five instruments need four more threads.
    // With an empty list no thread is started and the call to ask returns at once.
    const std::size_t workers = std::min<std::size_t>(instruments.size(), 32);
    for (std::size_t w = 1; w < workers; ++w) {
        threads.emplace_back(ask);
    }
    ask();
    for (auto& t : threads) {
        t.join();
    }
    // The warnings come in the order of the list passed in, whichever instrument answered first.
    for (std::size_t j = 0; j < instruments.size(); ++j) {
        TellInstrumentFirmware(instruments[j], answers[j]);
    }
}

void MliftOperator::Impl::CheckBootModule(ZelFWInstrument* instrument) {
    const BootAnswers answers = AskBootModule(instrument);
    if (answers.Asked) {
        TellBootModule(instrument, answers);
    }
}

// Warns of a boot module only when it is new. If "K1311B:1" was known and is still there nothing
// is said; if the access point now names "K1311B:2" a warning goes to the listener and the report.
void MliftOperator::Impl::TellBootModule(ZelFWInstrument* instrument, const BootAnswers& answers) {
    if (Entry* e = FindEntry(instrument)) {
        // Done before the warning, so that outside a run a listener that looks up the identifier
        // it is given finds the module. It also runs when no warning follows, since a boot module
        // that has gone must be dropped.
        SyncBootModule(*e);
    }
    if (ZelFWFailed(answers.Result) || !answers.Has ||
        (answers.Had && answers.Type == answers.OldType && answers.Serial == answers.OldSerial)) {
        return;
    }
    const std::string id = answers.Type + ":" + answers.Serial;
    if (m_pListener != nullptr) {
        m_pListener->OnFirmwareWarning(instrument->GetInstrumentName(), id,
                                       ZelFWReporter::WarningText(id, rwNoFirmware));
    }
    ZelFWReporter::Instance()->Warning(id, rwNoFirmware);
}

// Gives the identifier of the boot module that the access point of this module's instrument
// already knows of, or an empty text. No new question is sent. For a module that is itself a boot
// module the answer is empty.
std::string MliftOperator::Impl::WaitingBootModule(ZelFWModule* module) {
    ZelFWModule* cap = nullptr;
    if (module->GetIsBootModule() || module->Instrument == nullptr || module->Instrument->GetCAP(cap) < 0 ||
        cap == nullptr) {
        return {};
    }
    bool has = false;
    std::string type;
    std::string serial;
    cap->HasBootModule(has, type, serial, false);
    return has ? type + ":" + serial : std::string();
}

ZelFWResult MliftOperator::Impl::CheckModuleFirmware(ZelFWInstrument* instrument, ZelFWModule* module) {
    return TellModuleFirmware(instrument, AskModuleFirmware(module, m_bSupportControlModule));
}

// Turns the answers for one module into status texts, warnings and report lines, and returns the
// first failure found while asking. The search it announces has already ended by now: the status
// is sent from here because asking may happen on a thread that does not call the listener.
ZelFWResult MliftOperator::Impl::TellModuleFirmware(ZelFWInstrument* instrument,
                                                    const ModuleAnswers& answers) {
    ZelFWModule* module = answers.Module;
    if (answers.SearchedControlModule) {
        Status(std::string(ZelFWMessageText(msgStatusSearchingCM)));
    }
    const std::string& id = answers.ID;
    Status(ZelFWFormatMessage(msgStatusChecking, {id}));
    // This is the state at the time of telling, not of asking. The warning does not depend on the
    // answers, so a module can get it and the failure message below.
    if (module->GetRunsResident()) {
        const std::string text = ZelFWReporter::WarningText(id, rwResidentSystem);
        if (m_pListener != nullptr) {
            m_pListener->OnFirmwareWarning(instrument->GetInstrumentName(), id, text);
        }
        ZelFWReporter::Instance()->Warning(id, rwResidentSystem);
    }
    if (answers.First < 0) {
        std::string text;
        ZelFWReporter::ErrorText(answers.First, text);
        if (m_pListener != nullptr) {
            m_pListener->OnFirmwareWarning(instrument->GetInstrumentName(), id,
                                           ZelFWFormatMessage(msgModuleError, {id, text}));
        }
        ZelFWReporter::Instance()->ErrorMessageForModule(id, answers.First);
    }
    return answers.First;
}

std::vector<ZelFWInstrument*> MliftOperator::Impl::RunInstrumentOrder() {
    std::vector<ZelFWInstrument*> order;
    order.reserve(m_Instruments.size());
    for (auto& e : m_Instruments) {
        order.push_back(e.Instrument.get());
    }
    return order;
}

// Gives the instrument's own listing. Unlike ModulesOf it neither applies the remembered order nor
// adds the boot module.
std::vector<ZelFWModule*> MliftOperator::Impl::ServerModules(ZelFWInstrument* instrument) {
    std::vector<ZelFWModule*> modules;
    instrument->GetModules(modules);
    return modules;
}

// Makes one text line for each connected module, for example "K1311B:S1 (Main A.01 001, Resident
// A.02 002)*", where the star marks the access point. A missing main revision shows as "?", and a
// missing resident revision leaves that whole part out.
std::vector<std::string> MliftOperator::Impl::ModuleLines(ZelFWInstrument* instrument) {
    ZelFWModule* cap = AccessPoint(instrument);
    // In the order of the instrument's own listing, by identifier.
    std::map<std::string, std::string> lines;
    for (ZelFWModule* module : ServerModules(instrument)) {
        if (!module->GetIsConnected()) {
            continue;
        }
        std::string rev[4];
        module->GetMainRev(rev[0], true);
        module->GetMainBuild(rev[1], true);
        module->GetResidentRev(rev[2], true);
        module->GetResidentBuild(rev[3], true);
        const std::string id = module->GetModuleID();
        std::string line = id + " (Main " + (rev[0].empty() ? "?" : rev[0]) + " " + rev[1];
        if (!rev[2].empty()) {
            line += ", Resident " + rev[2] + " " + rev[3];
        }
        lines[id] = line + ")" + (module == cap ? "*" : "");
    }
    std::vector<std::string> out;
    // Going through the map gives the lines sorted by identifier. They can be moved out because
    // the map is not used again.
    for (auto& [id, line] : lines) {
        out.push_back(std::move(line));
    }
    return out;
}

// The result code is not needed: the pointer starts as null, so a call that sets nothing gives
// null.
ZelFWModule* MliftOperator::Impl::AccessPoint(ZelFWInstrument* instrument) {
    ZelFWModule* cap = nullptr;
    instrument->GetCAP(cap);
    return cap;
}

// Milliseconds of the steady clock cut to their low 32 bits. The value starts over about every
// 49.7 days and is negative for half of that time: 2147483648 ms comes out as -2147483648. A
// single value therefore means nothing; only differences between two do.
int MliftOperator::Impl::TickCount() const {
    using namespace std::chrono;
    return static_cast<int>(static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()));
}

// ---------------------------------------------------------------------------------------------------
// MliftOperator

MliftOperator::MliftOperator(MliftOperatorListener* listener) : m_p(std::make_unique<Impl>(listener)) {}

// Defined here and not in the class, because the unique_ptr can delete an Impl only where that
// type is complete.
MliftOperator::~MliftOperator() = default;

// Null is allowed and turns the notices off, as the calls to the listener are guarded.
void MliftOperator::SetListener(MliftOperatorListener* listener) {
    m_p->m_pListener = listener;
}

// A poster takes precedence over the dispatcher, and an empty one gives the work back to it. Set
// it before instruments are connected, because Post reads it on the instruments' threads without a
// lock.
void MliftOperator::SetPoster(std::function<void(std::function<void()>)> poster) {
    m_p->m_Poster = std::move(poster);
}

namespace {

// Why path is no directory that can be used; empty when it is one.
std::string DirectoryProblem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, since any later library call may change errno.
        const int err = errno;
        char buf[256];
        // This form of strerror_r returns the text, which may be a fixed string outside buf. The
        // returned pointer must be used, not the buffer.
        return strerror_r(err, buf, sizeof buf);
    }
    return S_ISDIR(st.st_mode) ? std::string() : "not a directory";
}

} // namespace

// Reads the settings and prepares the operator for a run. It may be called again: warnings and the
// report fallback start afresh and the catalogue is replaced. Problems with a directory do not
// make it fail but end up in the setting warnings; the result is that of opening the report, if
// that was asked for.
ZelFWResult MliftOperator::Init(bool openReport) {
    ZelFWConfig* config = ZelFWConfig::Instance();
    const std::string stateDir = ZelFWStateDirectory();
    m_p->m_SettingWarnings.clear();
    m_p->m_BadReportSetting.clear();
    m_p->m_ReportFallback.clear();
    // A missing setting is repaired in the file. A setting that names a directory that is not there
    // (an unmounted share, a disk not plugged in) stays as the operator made it: this run uses the
    // state directory instead and says so.
    std::string report;
    if (config->ReadIniString(zelfwini::kSecGeneral, zelfwini::kKeyReportFile, report) != 0 ||
        report.empty()) {
        report = stateDir + zelfwini::kReportFileName;
        // Only this default is written to the settings. The fallback further down is kept in
        // memory, so the operator's own entry survives.
        config->WriteIniString(zelfwini::kSecGeneral, zelfwini::kKeyReportFile, report);
    } else if (!FileExists(report)) {
        // Reached only when the report is not there yet, which is normal before the first run.
        // What matters then is its directory: "/data/r.txt" gives "/data/", and a bare "r.txt"
        // gives ".".
        const std::size_t slash = report.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "." : report.substr(0, slash + 1);
        if (const std::string why = DirectoryProblem(dir); !why.empty()) {
            // The rejected setting is kept next to its replacement, because ReportFile uses the
            // replacement only while the setting still has this value.
            m_p->m_BadReportSetting = report;
            m_p->m_ReportFallback = stateDir + zelfwini::kReportFileName;
            m_p->m_SettingWarnings.push_back("report file " + report + ": directory " + dir + ": " + why +
                                             "; this run writes its report to " + m_p->m_ReportFallback);
        }
    }
    std::string fwPath;
    if (config->ReadIniString(zelfwini::kSecGeneral, zelfwini::kKeyFwFilesPath, fwPath) != 0 ||
        fwPath.empty()) {
        fwPath = stateDir;
        config->WriteIniString(zelfwini::kSecGeneral, zelfwini::kKeyFwFilesPath, fwPath);
    } else if (const std::string why = DirectoryProblem(fwPath); !why.empty()) {
        m_p->m_SettingWarnings.push_back("firmware directory " + fwPath + ": " + why +
                                         "; this run uses the firmware files in " + stateDir);
        fwPath = stateDir;
    }
    // Replaces any earlier catalogue, so a reference obtained from GetCatalogue before is no
    // longer valid.
    m_p->m_Catalogue = std::make_unique<ZelFWFilesInfo>(fwPath);
    m_p->m_bSimulate = ReadIniInt(zelfwini::kKeySimulateDL, zelfwini::kDefSimulateDL) != 0;
    // The settings are in seconds and the run takes milliseconds: 90 becomes 90000. A missing or
    // unreadable setting is passed on as 0.
    m_p->m_Run.SetWaitLimitsMs(ReadIniInt(kKeyTransferReturn, 0) * 1000,
                               ReadIniInt(kKeyControlModuleWait, 0) * 1000);
    return openReport ? m_p->OpenReport() : ZELFW_S_OK;
}

const std::vector<std::string>& MliftOperator::GetSettingWarnings() const {
    return m_p->m_SettingWarnings;
}

ZelFWResult MliftOperator::OpenReport() {
    return m_p->OpenReport();
}

const std::string& MliftOperator::GetReportProblem() const {
    return m_p->m_ReportProblem;
}

// Asks for the setting at every call, so a changed report file takes effect without another Init.
std::string MliftOperator::Impl::ReportFile() const {
    std::string file;
    ZelFWConfig::Instance()->GetReportFile(file);
    // The fallback stands in only for the setting it replaced; one changed since (the directories
    // dialog) is used as it is.
    return !m_ReportFallback.empty() && file == m_BadReportSetting ? m_ReportFallback : file;
}

// Opens the report under the file name that holds now. If that very file is open nothing happens,
// so repeated calls do no harm; after a change of the setting the reporter is set up for the new
// file.
ZelFWResult MliftOperator::Impl::OpenReport() {
    ZelFWReporter* reporter = ZelFWReporter::Instance();
    const std::string file = ReportFile();
    if (reporter->GetIsReportOpen() && reporter->GetReportFName() == file) {
        return ZELFW_S_OK;
    }
    const ZelFWResult rc = reporter->Init(file);
    // A success clears the problem text of an earlier attempt.
    m_ReportProblem = ZelFWFailed(rc) ? reporter->GetOpenError() : std::string();
    return rc;
}

bool MliftOperator::GetSimulate() const {
    return m_p->m_bSimulate;
}

void MliftOperator::SetSimulate(bool simulate) {
    m_p->m_bSimulate = simulate;
}

bool MliftOperator::GetSupportControlModule() const {
    return m_p->m_bSupportControlModule;
}

// Refused with false while an instrument is connected: the search for a control module belongs to
// the check after connecting, and that check has already been made under the old setting.
bool MliftOperator::SetSupportControlModule(bool support) {
    if (AnyConnected()) {
        return false;
    }
    m_p->m_bSupportControlModule = support;
    return true;
}

// Makes the instruments of the settings file. It fails when there are any already, so
// DeleteInstruments or TakeInstruments has to come first for a fresh start.
ZelFWResult MliftOperator::CreateInstruments() {
    if (!m_p->m_Instruments.empty()) {
        return ZELFW_E_INI;
    }
    // A catalogue shows that Init has run, since nothing else creates one.
    if (!m_p->m_Catalogue) {
        const ZelFWResult r = Init();
        if (r < 0 && r != ZELFW_E_REPORT_EXCLUSIVE) {
            // Without a report the run would lose its protocol; the caller decides whether to go on.
        }
    }
    std::vector<std::string> names;
    std::vector<std::string> addresses;
    const ZelFWResult result = ZelFWConfig::Instance()->GetInstruments(&names, &addresses);
    if (result < 0) {
        return result;
    }
    // Names and addresses belong together by position. The loop ends with the shorter list, so
    // neither is read past its end.
    for (std::size_t i = 0; i < names.size() && i < addresses.size(); ++i) {
        m_p->MakeInstrument(names[i], addresses[i]);
    }
    return result;
}

// Ends the tool threads and then makes the run let go before the rows and the instruments are
// deleted, as both may still be using modules.
void MliftOperator::DeleteInstruments() {
    m_p->EndTools({});
    // A command of the run still out on its thread would outlive its module.
    m_p->m_Run.ForgetInstruments();
    m_p->m_Rows.clear();
    m_p->m_Instruments.clear();
}

// Hands the instruments over to the caller, who then owns them and may destroy them on other
// threads. During a run nothing is handed over, so an empty result can also mean that a run is
// going on.
std::vector<std::unique_ptr<ZelFWInstrument>> MliftOperator::TakeInstruments() {
    std::vector<std::unique_ptr<ZelFWInstrument>> taken;
    if (m_p->m_Run.IsUpdating()) {
        return taken;
    }
    m_p->EndTools({});
    m_p->m_Rows.clear();
    // The download worker may still report its end through the main loop while the caller destroys
    // the instruments (on threads of its own): nothing of the last run may point at them any more.
    m_p->m_Run.ForgetInstruments();
    for (auto& e : m_p->m_Instruments) {
        // The instrument's threads may be calling these handlers right now. Events still on their
        // way find no instrument by this name and are dropped.
        e.Instrument->ClearEventHandlers();
        taken.push_back(std::move(e.Instrument));
    }
    // The entries left behind hold null instruments by now. They must go before any lookup, since
    // the methods follow that pointer without a check.
    m_p->m_Instruments.clear();
    return taken;
}

// Tries three forms in turn: serial port, dotted IPv4 address, host name. It looks only at the
// spelling and does not resolve or contact anything. The reason is set only when the result is
// false.
bool MliftOperator::CheckAddress(const std::string& address, std::string& why) {
    if (address.empty()) {
        why = "the address is empty";
        return false;
    }
    if (address.size() > 3 && (address.compare(0, 3, "COM") == 0 || address.compare(0, 3, "com") == 0)) {
        const std::string digits = address.substr(3);
        // The length is checked before the conversion, so that stoi cannot overflow, and the size
        // test above leaves at least one character. "COM7" and "COM255" pass, "COM0" and "COM256"
        // do not.
        if (digits.size() <= 3 &&
            std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
            const int n = std::stoi(digits);
            if (n >= 1 && n <= 255) {
                return true;
            }
        }
        why = "a serial port is COM1 to COM255";
        return false;
    }
    const bool dotted = std::all_of(address.begin(), address.end(),
                                    [](unsigned char c) { return std::isdigit(c) || c == '.'; });
    if (dotted) {
        in_addr a{};
        if (::inet_pton(AF_INET, address.c_str(), &a) == 1) {
            return true;
        }
        why = "not a dotted IPv4 address";
        return false;
    }
    // 253 characters is the longest name that DNS allows in text form. An empty address has been
    // refused above, which the calls to front below rely on.
    const bool hostChars =
        address.size() <= 253 && std::all_of(address.begin(), address.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '.' || c == '-';
        });
    if (!hostChars || address.front() == '-' || address.front() == '.' ||
        address.find("..") != std::string::npos) {
        why = "not an IPv4 address, host name or COM port";
        return false;
    }
    return true;
}

namespace {

// Refuses names that would not come back unchanged from a settings file in INI form: "[" opens a
// section, ";" a comment, "=" ends a key, and blanks at either end may be trimmed. The limit of 64
// counts bytes. Bytes from 0x80 up pass, so names in UTF-8 are possible.
ZelFWResult CheckName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name.front() == '[' || name.front() == ';' ||
        std::any_of(name.begin(), name.end(),
                    [](unsigned char c) { return c < 0x20 || c == '=' || c == 0x7F; }) ||
        name.front() == ' ' || name.back() == ' ') {
        return ZELFW_E_NAME_INVALID;
    }
    return 0;
}

} // namespace

// The settings file is changed first and the object made only when that worked, so a failure
// leaves the file and the list in step. Not possible during a run.
ZelFWResult MliftOperator::AddInstrument(const std::string& name, const std::string& address) {
    if (m_p->m_Run.IsUpdating()) {
        return ZELFW_E_FAIL;
    }
    std::string why;
    if (CheckName(name) < 0) {
        return ZELFW_E_NAME_INVALID;
    }
    if (!CheckAddress(address, why)) {
        return ZELFW_E_ADDRESS_INVALID;
    }
    const ZelFWResult result = ZelFWConfig::Instance()->AddInstrument(name, address);
    if (result < 0) {
        return result;
    }
    m_p->MakeInstrument(name, address);
    if (m_p->m_pListener != nullptr) {
        m_p->m_pListener->OnInstrumentsChanged();
    }
    return result;
}

// Checks both new values before anything is changed, then changes the settings file and last the
// object. A failure up to and including the file leaves the instrument as it was.
ZelFWResult MliftOperator::ModifyInstrument(const std::string& oldName, const std::string& newName,
                                            const std::string& newAddress) {
    if (m_p->m_Run.IsUpdating()) {
        return ZELFW_E_FAIL;
    }
    std::string why;
    if (CheckName(newName) < 0) {
        return ZELFW_E_NAME_INVALID;
    }
    if (!CheckAddress(newAddress, why)) {
        return ZELFW_E_ADDRESS_INVALID;
    }
    const ZelFWResult result = ZelFWConfig::Instance()->ModifyInstrument(oldName, newName, newAddress);
    if (result < 0) {
        return result;
    }
    // The object follows the file: a renamed instrument is made anew, keeping the list's order.
    auto& list = m_p->m_Instruments;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->Name == oldName || m_p->FindEntry(oldName) == &*it) {
            // Waits for the tool threads of this instrument, which use its modules, before the
            // object is destroyed below. Tools on other instruments go on.
            m_p->EndTools(it->Name);
            m_p->m_Rows.clear();
            // Erasing invalidates the iterator, so the loop must be left at once.
            list.erase(it);
            break;
        }
    }
    m_p->MakeInstrument(newName, newAddress);
    if (m_p->m_pListener != nullptr) {
        m_p->m_pListener->OnInstrumentsChanged();
    }
    return result;
}

ZelFWResult MliftOperator::RemoveInstrument(const std::string& name) {
    if (m_p->m_Run.IsUpdating()) {
        return ZELFW_E_FAIL;
    }
    const ZelFWResult result = ZelFWConfig::Instance()->RemoveInstrument(name);
    if (result < 0) {
        return result;
    }
    auto& list = m_p->m_Instruments;
    for (auto it = list.begin(); it != list.end(); ++it) {
        // Compares addresses of entries, so the one removed is exactly the one that FindEntry
        // finds, with its disregard of case.
        if (m_p->FindEntry(name) == &*it) {
            m_p->EndTools(it->Name);
            m_p->m_Rows.clear();
            list.erase(it);
            break;
        }
    }
    if (m_p->m_pListener != nullptr) {
        m_p->m_pListener->OnInstrumentsChanged();
    }
    return result;
}

std::vector<std::string> MliftOperator::GetInstrumentNames() const {
    std::vector<std::string> names;
    for (const auto& e : m_p->m_Instruments) {
        names.push_back(e.Name);
    }
    return names;
}

bool MliftOperator::HasInstrument(const std::string& name) const {
    return m_p->FindEntry(name) != nullptr;
}

ZelFWModule* MliftOperator::FindModule(const MliftModuleRef& ref) const {
    return m_p->FindModule(ref);
}

// Copies the state of an instrument into plain values, so that the caller holds no pointer to a
// module. With query false it takes what is known already; with true the modules are asked, which
// can take time. An unknown name gives an empty snapshot, a disconnected instrument one with its
// settings but without modules.
TInstrumentSnapshot MliftOperator::Snapshot(const std::string& name, bool query) const {
    TInstrumentSnapshot s;
    auto* e = m_p->FindEntry(name);
    if (e == nullptr) {
        return s;
    }
    ZelFWInstrument* instrument = e->Instrument.get();
    s.Name = e->Name;
    s.Address = instrument->GetAddress();
    s.UpdateState = instrument->UpdateState;
    s.TraceLevel = instrument->GetTraceLevel();
    s.InstrumentTimeoutS = instrument->GetInstrumentTimeout();
    s.Connected = instrument->GetInstrumentConnected();
    if (!s.Connected) {
        return s;
    }
    std::vector<ZelFWModule*> modules;
    instrument->GetModules(modules);
    for (ZelFWModule* module : modules) {
        TModuleSnapshot m;
        m.ID = module->GetModuleID();
        m.Name = module->GetModuleName();
        // The first six characters of the identifier, so "K1311B:S1" gives "K1311B".
        m.Type = m.ID.substr(0, 6);
        m.Target = module->GetTarget();
        m.OriginalType = module->GetOriginalType();
        m.Mode = module->GetMode();
        // The results are not looked at, so one module that does not answer does not keep the
        // others out of the snapshot.
        module->GetMainRev(m.MainRev, query);
        module->GetMainBuild(m.MainBuild, query);
        module->GetResidentRev(m.ResidentRev, query);
        module->GetResidentBuild(m.ResidentBuild, query);
        m.IsCanSlave = module->GetIsCanSlave();
        m.IsCAP = module->IsCAP;
        m.IsBootModule = module->GetIsBootModule();
        m.InResidentSystem = module->GetRunsResident();
        m.Connected = module->GetIsConnected();
        if (module->IsCAP) {
            bool has = false;
            module->HasBootModule(has, s.BootModuleType, s.BootModuleSerial, query);
            s.HasBootModule = has;
            // The control module is looked for only with the support turned on, and its identifier
            // and revision are read only when it is there.
            if (m_p->m_bSupportControlModule) {
                bool ok = false;
                bool present = false;
                module->HasTessaro(kControlModuleQueryMs, present, query);
                if (present) {
                    s.ControlModule.Present = true;
                    module->TessaroID(kControlModuleQueryMs, s.ControlModule.ID, query, ok);
                    module->TessaroRevision(kControlModuleQueryMs, s.ControlModule.Revision, query, ok);
                }
            }
        }
        s.Modules.push_back(std::move(m));
    }
    return s;
}

// Waits until the connection is made or has failed. The firmware check is not made here but
// follows from the connection event. An instrument that is connected already counts as a success.
ZelFWResult MliftOperator::Connect(const std::string& name) {
    auto* e = m_p->FindEntry(name);
    if (e == nullptr) {
        return ZELFW_E_CONNECT;
    }
    m_p->Status(ZelFWFormatMessage(msgStatusConnecting, {e->Name}));
    if (e->Instrument->GetInstrumentConnected()) {
        return 0;
    }
    tarvo::VARIANT_BOOL success = 0;
    ZelFWResult result = e->Instrument->Connect(success);
    // The call can return without an error and still not have connected; only the success flag
    // tells.
    if (result >= 0 && success == 0) {
        result = ZELFW_E_CONNECT;
    }
    return result;
}

// Connects the named instruments, or all of them for an empty list, side by side and returns when
// every attempt has ended. The result is the first failure in the order of the names, not in time.
// An instrument that is connected already is left alone and counts as no failure.
ZelFWResult MliftOperator::ConnectAll(const std::vector<std::string>& given,
                                      std::vector<MliftConnectResult>* each) {
    const std::vector<std::string> names = given.empty() ? GetInstrumentNames() : given;
    std::vector<MliftConnectResult> results(names.size());
    std::vector<std::pair<std::size_t, ZelFWInstrument*>> pending;
    for (std::size_t i = 0; i < names.size(); ++i) {
        results[i].Instrument = names[i];
        auto* e = m_p->FindEntry(names[i]);
        if (e == nullptr) {
            results[i].Result = ZELFW_E_CONNECT;
            results[i].Text = ZelFWCodeText(ZELFW_E_CONNECT);
        } else if (!e->Instrument->GetInstrumentConnected()) {
            m_p->Status(ZelFWFormatMessage(msgStatusConnecting, {e->Name}));
            // The index goes along, so that a thread can put its result where the name stands in
            // the list.
            pending.emplace_back(i, e->Instrument.get());
        }
    }
    // Each thread also asks the firmware of the instrument it connected (the check after connecting),
    // so that the checks go side by side as the connections do; what the answers lead to is posted to
    // the main thread behind the connection's event. Without a main thread to post to, the event's
    // handler checks on the connecting thread as before.
    const bool askHere = m_p->PostsToMainThread();
    // The marks must be set before the first thread starts, because a connection event can arrive
    // at any moment after that.
    if (askHere) {
        for (const auto& p : pending) {
            m_p->m_ConnectChecks[p.second->GetInstrumentName()] = false;
        }
    }
    // Read once here, so that the threads need not look at a member the main thread may change.
    const bool supportControlModule = m_p->m_bSupportControlModule;
    Impl* impl = m_p.get();
    auto alive = m_p->m_Alive;
    // A few dozen threads take the instruments in turn: a settings file of thousands of instruments must
    // not cost a thread each. The connection events they raise are posted to the main thread, which
    // never has to run anything for a connection to be made, so waiting here cannot block one.
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    // Null when the dispatcher is of another kind or there is none. Then this thread waits in join
    // and runs no events meanwhile.
    auto* loop = dynamic_cast<MliftEventLoop*>(ZelFWGetMainThreadDispatcher());
    std::vector<std::thread> threads;
    // At most 32 threads and no more than there are instruments to connect. With none, no thread
    // starts and the wait below ends at once, as 0 equals 0.
    const std::size_t workers = std::min<std::size_t>(pending.size(), 32);
    for (std::size_t w = 0; w < workers; ++w) {
        threads.emplace_back(
            [&pending, &results, &next, &done, loop, askHere, supportControlModule, impl, alive] {
                for (std::size_t j = next++; j < pending.size(); j = next++) {
                    ZelFWInstrument* instrument = pending[j].second;
                    tarvo::VARIANT_BOOL success = 0;
                    ZelFWResult r = instrument->Connect(success);
                    if (r >= 0 && success == 0) {
                        r = ZELFW_E_CONNECT;
                    }
                    // Done after a failed connection too. The answers are then empty, but
                    // ConnectCheckAnswered must still run to remove the mark set above.
                    if (askHere) {
                        // Shared, so that copies of the posted work do not copy all the answers.
                        auto answers = std::make_shared<Impl::FirmwareAnswers>(
                            Impl::AskInstrumentFirmware(instrument, supportControlModule));
                        impl->Post([impl, alive, name = instrument->GetInstrumentName(), answers] {
                            if (*alive) {
                                impl->ConnectCheckAnswered(name, *answers);
                            }
                        });
                    }
                    results[pending[j].first].Result = r;
                    if (r < 0) {
                        results[pending[j].first].Text = instrument->ConnectFailureText(r);
                    }
                    // Counted after the result is stored, so that a full count means complete
                    // results, and before the wake-up. The other way round the loop could test the
                    // old count and go back to sleep.
                    ++done;
                    if (loop != nullptr) {
                        loop->Post([] {}); // wakes the wait below
                    }
                }
            });
    }
    if (loop != nullptr) {
        // Runs events while waiting, so connection events and firmware answers are dealt with as
        // they come and not only at the end.
        loop->RunUntil([&] { return done.load() == pending.size(); });
    }
    // The threads use local variables by reference, so they must have ended before this function
    // returns, also when the count is already full.
    for (auto& t : threads) {
        t.join();
    }
    // Some posted work may still be queued when the wait ends. Running it here means that the
    // listener has heard of the connections before the caller gets the results.
    if (loop != nullptr) {
        loop->RunPending();
    }
    ZelFWResult first = 0;
    for (const auto& r : results) {
        // Once a failure is stored the value is negative, and later ones do not replace it.
        if (r.Result < 0 && first >= 0) {
            first = r.Result;
        }
    }
    if (each != nullptr) {
        *each = std::move(results);
    }
    return first;
}

ZelFWResult MliftOperator::Disconnect(const std::string& name) {
    if (m_p->m_Run.IsUpdating()) {
        // The run's rows and controllers point at the instrument's modules.
        return ZELFW_E_FAIL;
    }
    auto* e = m_p->FindEntry(name);
    // An unknown name or an instrument that is not connected counts as done, so DisconnectAll can
    // go through all names without asking first.
    if (e == nullptr || !e->Instrument->GetInstrumentConnected()) {
        return 0;
    }
    m_p->Status(ZelFWFormatMessage(msgStatusDisconnecting, {e->Name}));
    // The rows point at this instrument's modules, which a disconnected instrument releases; what was
    // selected on them is forgotten, so that a later connection starts with nothing selected.
    const auto dropped = std::erase_if(m_p->m_Rows, [&](const TUpdateRow& r) {
        if (r.Instrument != e->Instrument.get()) {
            return false;
        }
        // Has to happen while the module still exists, so before the disconnect below.
        m_p->ClearSelection(r.Module);
        return true;
    });
    // A program that shows the list must not go on offering rows whose modules are about to go.
    if (dropped != 0 && m_p->m_pListener != nullptr) {
        m_p->m_pListener->OnUpdateListChanged();
    }
    m_p->DropBootModule(*e);
    tarvo::VARIANT_BOOL success = 0;
    ZelFWResult result = e->Instrument->Disconnect(success);
    if (result >= 0 && success == 0) {
        result = ZELFW_E_DISCONNECT;
    }
    return result;
}

// Stops at the first failure and leaves the instruments after it connected. The names are a copy,
// so a change of the list by an event does not disturb the loop.
ZelFWResult MliftOperator::DisconnectAll() {
    for (const auto& name : GetInstrumentNames()) {
        const ZelFWResult r = Disconnect(name);
        if (r < 0) {
            return r;
        }
    }
    return 0;
}

bool MliftOperator::IsConnected(const std::string& name) const {
    auto* e = m_p->FindEntry(name);
    return e != nullptr && e->Instrument->GetInstrumentConnected();
}

bool MliftOperator::AnyConnected() const {
    return std::any_of(m_p->m_Instruments.begin(), m_p->m_Instruments.end(),
                       [](const Impl::Entry& e) { return e.Instrument->GetInstrumentConnected(); });
}

// Repeats the check on demand and waits for the answers. An unknown name is an error, but a known
// instrument that is not connected gives 0, as there is nothing to ask.
ZelFWResult MliftOperator::CheckInstrumentFirmware(const std::string& name) {
    auto* e = m_p->FindEntry(name);
    return e != nullptr ? m_p->CheckInstrumentFirmware(e->Instrument.get()) : ZELFW_E_CONNECT;
}

// Creates the catalogue through Init when it is first needed. The reference is good until Init
// runs again.
ZelFWFilesInfo& MliftOperator::GetCatalogue() {
    if (!m_p->m_Catalogue) {
        Init();
    }
    return *m_p->m_Catalogue;
}

ZelFWResult MliftOperator::RescanFiles() {
    return GetCatalogue().ScanAllFWFiles();
}

// One row with a file on a connected instrument is enough; rows without a file do not count. While
// a run is going on the answer is no.
bool MliftOperator::CanRunUpdate() const {
    return !m_p->m_Run.IsUpdating() &&
           std::any_of(m_p->m_Rows.begin(), m_p->m_Rows.end(), [](const TUpdateRow& r) {
               return !r.File.empty() && r.Instrument->GetInstrumentConnected();
           });
}

bool MliftOperator::IsUpdating() const {
    return m_p->m_Run.IsUpdating();
}

ZelFWResult MliftOperator::RunUpdate() {
    return m_p->m_Run.Run();
}

void MliftOperator::Tick() {
    m_p->m_Run.Tick();
}

bool MliftOperator::CancelUpdate(bool confirm) {
    return m_p->m_Run.Cancel(confirm);
}

bool MliftOperator::CanCancel() const {
    return m_p->m_Run.CanCancel();
}

bool MliftOperator::IsCancelled() const {
    return m_p->m_Run.IsCancelled();
}

const std::vector<TSummaryRow>& MliftOperator::GetSummary() const {
    return m_p->m_Run.Summary();
}

double MliftOperator::GetOverallProgress() const {
    return m_p->m_Run.OverallProgress();
}

// A start time equal to the clock's zero point means that no run has started, and without the
// check the result would be the age of the clock. Parts of a second are cut off, so 1999 ms give
// 1.
std::chrono::seconds MliftOperator::GetElapsed() const {
    const auto started = m_p->m_Run.StartTime();
    if (started == std::chrono::steady_clock::time_point{}) {
        return std::chrono::seconds(0);
    }
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
}

std::string MliftOperator::GetReportFile() const {
    return m_p->ReportFile();
}

// Follows the report file in use. When this run writes its report to the fallback, the history
// goes beside that one.
std::string MliftOperator::GetHistoryFile() const {
    return MliftHistory::PathForReport(GetReportFile());
}
