// The module and unit directory: reading it, re-reading it on a configuration change.
#include "link/CuDesc.hpp"
#include "link/CuIO.hpp"
#include "link/InstrThreads.hpp"
#include "link/Module.hpp"
#include "link/TarvoInstr.hpp"
#include "link/Tracer.hpp"

#include <algorithm>
#include <cstring>

namespace tarvo::link {

namespace {
// One request on CfgIO and its reply (the whole frame). False when nothing came back in time.
bool Exchange(CCuIO* cfg, const std::uint8_t* request, int length, std::vector<std::uint8_t>& reply,
              int& replyLength) {
    // There is no configuration unit until the fixed units exist, so a directory read on a closed
    // connection fails here.
    if (cfg == nullptr) {
        return false;
    }
    // An answer to an earlier request that arrived after its timeout would otherwise be taken as
    // the answer to this one.
    cfg->DiscardStale();
    if (cfg->Send(request, length) != LinkResult::Done) {
        return false;
    }
    // replyLength goes in as the room available and comes back as the frame's length, while the
    // vector keeps its full size. Callers must therefore measure with replyLength, not
    // reply.size().
    reply.resize(LINK_BUFFER_SIZE);
    replyLength = LINK_BUFFER_SIZE;
    if (cfg->Receive(reply.data(), replyLength, CTarvoInstr::DIRECTORY_WAIT) != LinkResult::Done) {
        return false;
    }
    // At least one payload byte is required, which is why every caller may read the type at
    // reply[FRAME_HEADER] without a check of its own.
    return replyLength > FRAME_HEADER;
}

// The low byte of an error reply's code, or -1 when the reply is too short to carry one.
int ErrorLowByte(const std::vector<std::uint8_t>& reply, int length) {
    // An error payload is the type byte followed by a two-byte code whose second byte is the low
    // one, so three bytes are needed. A real result is 0 to 255 and cannot be confused with -1.
    return length >= FRAME_HEADER + 3 ? reply[FRAME_HEADER + 2] : -1;
}
} // namespace

// Fills one table in two passes, the slave entries after the others. On -1 the table may already
// hold some records, so the caller has to discard it.
int CTarvoInstr::ReadModules(TModuleTable& table) {
    if (ReadModuleDescription(false, table) != 0) {
        return -1;
    }
    // The slave pass adds a record before it tests the limit; entered with 32 records it could end
    // with 33.
    if (static_cast<int>(table.size()) >= MAX_MODULES) {
        return 0;
    }
    return ReadModuleDescription(true, table);
}

// Walks the instrument's list as a chain: the first request is a bare type byte, and each later
// one sends back the descriptor just received, with its type byte changed to ask for the next. The
// walk succeeds when the end-of-list error arrives or the table is full; records are appended to
// what the table already holds.
int CTarvoInstr::ReadModuleDescription(bool slave, TModuleTable& table) {
    const char* src = "CTarvoInstr::ReadModuleDescription";
    CCuIO* cfg = m_pCfgIO.get();
    std::uint8_t request[CModule::MAX_DESCRIPTOR] = {
        static_cast<std::uint8_t>(slave ? MSG_SLAVE_FIRST : MSG_MODULE_FIRST)};
    int requestLength = 1;
    std::vector<std::uint8_t> reply;
    int replyLength = 0;
    if (!Exchange(cfg, request, requestLength, reply, replyLength)) {
        Tracer().Trace(tlError, src, "cannot get first module descriptor");
        return -1;
    }
    for (;;) {
        const std::uint8_t* payload = reply.data() + FRAME_HEADER;
        int payloadLength = replyLength - FRAME_HEADER;
        int type = payload[0];
        if (type == MSG_ERROR) {
            int code = ErrorLowByte(reply, replyLength);
            // The end of the list arrives as an error reply, so it counts as success. In the slave
            // pass, an instrument without a slave list simply adds nothing.
            if (code == ERR_END_OF_MODULES || (slave && code == ERR_NO_SLAVE_LIST)) {
                return 0;
            }
            Tracer().TraceData(tlError, src, reply.data(), replyLength, "error reply, data =");
            return -1;
        }
        if (type != MSG_MODULE_FIRST && type != MSG_MODULE_NEXT && type != MSG_SLAVE_FIRST &&
            type != MSG_SLAVE_NEXT) {
            Tracer().TraceData(tlError, src, reply.data(), replyLength, "unexpected reply, data =");
            return -1;
        }
        // The upper bound also protects the copy into request further down, which has room for
        // exactly MAX_DESCRIPTOR bytes.
        if (payloadLength < 3 || payloadLength > CModule::MAX_DESCRIPTOR ||
            FindTextsEnd(payload, payloadLength, 2) == 0) {
            Tracer().TraceData(tlError, src, reply.data(), replyLength,
                               "bad module descriptor, len = %d, data =", payloadLength);
            return -1;
        }
        auto module = std::make_shared<CModule>(this, payload, payloadLength, slave);
        table.push_back(module);
        if (static_cast<int>(table.size()) >= MAX_MODULES) {
            return 0;
        }
        // payload points into reply, which the next Exchange overwrites, so the descriptor is
        // copied out first. A 10-byte descriptor becomes a 10-byte request that differs in byte 0
        // alone.
        std::memcpy(request, payload, static_cast<size_t>(payloadLength));
        request[0] = slave ? MSG_SLAVE_NEXT : MSG_MODULE_NEXT;
        requestLength = payloadLength;
        if (!Exchange(cfg, request, requestLength, reply, replyLength)) {
            Tracer().TraceData(tlError, src, request, requestLength,
                               "cannot get next module descriptor, data =");
            return -1;
        }
    }
}

int CTarvoInstr::ReadAllCuDesc() {
    // Iterates over a copy of the table, so m_ModLock is not held during exchanges that can each
    // wait up to DIRECTORY_WAIT. The first failure ends the walk and leaves later modules unread.
    for (const auto& module : GetModules()) {
        if (GetModCuDesc(module.get()) != 0) {
            return -1;
        }
    }
    return 0;
}

// Rebuilds the module's unit list with the same chain as ReadModuleDescription: the module's own
// descriptor asks for the first unit, and each unit's record asks for the one after it. The old
// list is cleared first, so after -1 the module holds just the units read before the failure.
int CTarvoInstr::GetModCuDesc(CModule* module) {
    const char* src = "CTarvoInstr::GetModCuDesc";
    CCuIO* cfg = m_pCfgIO.get();
    module->ClearCuDescs();
    std::uint8_t request[CCuDesc::MAX_RAW];
    int requestLength = module->GetDescriptorLength();
    std::memcpy(request, module->GetDescriptor(), static_cast<size_t>(requestLength));
    request[0] = MSG_CU_FIRST;
    std::vector<std::uint8_t> reply;
    int replyLength = 0;
    if (!Exchange(cfg, request, requestLength, reply, replyLength)) {
        Tracer().TraceData(tlError, src, request, requestLength, "cannot get first cu descriptor, data=");
        return -1;
    }
    for (;;) {
        int type = reply[FRAME_HEADER];
        if (type == MSG_CU_FIRST || type == MSG_CU_NEXT) {
            // HandleCuDesc works out the payload length from the frame's size, so the frame is cut
            // to replyLength; the whole reply vector would look like a payload of nearly
            // LINK_BUFFER_SIZE.
            TFrame frame(reply.begin(), reply.begin() + replyLength);
            if (HandleCuDesc(frame, module) != 0) {
                return -1;
            }
        } else if (type == MSG_ERROR) {
            if (ErrorLowByte(reply, replyLength) == ERR_END_OF_UNITS) {
                return 0;
            }
            Tracer().TraceData(tlError, src, reply.data(), replyLength, "error reply, data =");
            return -1;
        } else {
            Tracer().TraceData(tlError, src, reply.data(), replyLength, "unexpected reply, data =");
            return -1;
        }
        // A full module ends the walk as a success, and further units are not asked for.
        if (module->GetCuCount() >= CModule::MAX_UNITS) {
            return 0;
        }
        // This relies on AddCuDesc appending, so that the last entry is the unit just received.
        // The request is the first GetTextLength bytes of its raw record.
        std::shared_ptr<CCuDesc> last = module->GetCuDesc(module->GetCuCount() - 1);
        requestLength = last->GetTextLength();
        std::memcpy(request, last->GetRaw(), static_cast<size_t>(requestLength));
        request[0] = MSG_CU_NEXT;
        if (!Exchange(cfg, request, requestLength, reply, replyLength)) {
            Tracer().TraceData(tlError, src, request, requestLength, "cannot get next cu descriptor, data=");
            return -1;
        }
    }
}

int CTarvoInstr::HandleCuDesc(const TFrame& reply, CModule* module) {
    int payloadLength = static_cast<int>(reply.size()) - FRAME_HEADER;
    auto desc = std::make_shared<CCuDesc>(this, module);
    // Parse runs only on payloads of 9 to 55 bytes, because the length tests come first. A record
    // that fails either test is not added to the module.
    if (payloadLength < 9 || payloadLength > 55 || !desc->Parse(reply.data() + FRAME_HEADER, payloadLength)) {
        Tracer().TraceData(tlError, "CTarvoInstr::HandleCuDesc", reply.data(), static_cast<int>(reply.size()),
                           "bad cu descriptor, len = %d, data =", payloadLength);
        return -1;
    }
    module->AddCuDesc(std::move(desc));
    return 0;
}

// Asks with MSG_SOCKETS and, if that is refused with ERR_NO_SLAVE_LIST, once more with
// MSG_SOCKETS_OLD. The caller's list is left untouched on failure, since it is cleared after the
// last check.
int CTarvoInstr::ReadOpenSockets(std::vector<int>& list) {
    const char* src = "CTarvoInstr::ReadOpenSockets";
    CCuIO* cfg = m_pCfgIO.get();
    std::uint8_t request = MSG_SOCKETS;
    std::vector<std::uint8_t> reply;
    int replyLength = 0;
    if (!Exchange(cfg, &request, 1, reply, replyLength)) {
        Tracer().Trace(tlError, src, "cannot get open socket list");
        return -1;
    }
    // Captures by reference, so after the second exchange it reads the code of the new reply. It
    // compares the full 16-bit code, unlike ErrorLowByte.
    auto errorCode = [&]() {
        return replyLength >= FRAME_HEADER + 3 ? Get16(reply.data() + FRAME_HEADER + 1) : -1;
    };
    if (reply[FRAME_HEADER] == MSG_ERROR) {
        if (errorCode() != ERR_NO_SLAVE_LIST) {
            Tracer().Trace(tlError, src, "reading open socket list failed, error=%d", errorCode());
            return -1;
        }
        request = MSG_SOCKETS_OLD;
        if (!Exchange(cfg, &request, 1, reply, replyLength)) {
            Tracer().Trace(tlError, src, "cannot get open socket list");
            return -1;
        }
        if (reply[FRAME_HEADER] == MSG_ERROR) {
            Tracer().Trace(tlError, src, "reading open socket list failed, error=%d", errorCode());
            return -1;
        }
    }
    list.clear();
    // Socket numbers are byte pairs after the type byte. A 6-byte payload gives two sockets, from
    // offsets 1 and 3, and its odd last byte is ignored.
    for (int pos = FRAME_HEADER + 1; pos + 2 <= replyLength; pos += 2) {
        list.push_back(Get16(reply.data() + pos));
    }
    return 0;
}

// Compares the units open here with the sockets the instrument reports and appends the modules of
// missing ones. The caller gets plain pointers that do not keep the modules alive. On -1 the list
// is unchanged.
int CTarvoInstr::GetBrokenModules(std::vector<CModule*>& list) {
    // Only a unit that was open before the list was asked for can be missing from it for a reason. One
    // whose open reply comes in while the list is on its way is not in the list yet, and would make its
    // module look broken: removed and at once new again, under a download that had just begun.
    std::vector<CCuIO*> before;
    {
        // The lock is released before the socket list is requested; held across that wait, it
        // would block everyone who uses the open-unit list.
        std::lock_guard<std::mutex> lock(m_UnitLock);
        before = m_OpenUnits;
    }
    std::vector<int> open;
    if (ReadOpenSockets(open) != 0) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_UnitLock);
    // Units in the earlier copy may have been removed meanwhile, so its pointers are compared by
    // address and not followed. Those followed below come from m_OpenUnits under the lock.
    const auto known = [&](CCuIO* unit) {
        return std::find(before.begin(), before.end(), unit) != before.end();
    };
    std::vector<int> sockets;
    for (CCuIO* fixed : {static_cast<CCuIO*>(m_pCfgIO.get()), static_cast<CCuIO*>(m_pEvtIO.get()),
                         static_cast<CCuIO*>(m_pOpnIO.get())}) {
        if (fixed != nullptr) {
            sockets.push_back(fixed->GetSocket());
        }
    }
    for (CCuIO* unit : m_OpenUnits) {
        if (known(unit)) {
            sockets.push_back(unit->GetSocket());
        }
    }
    for (int socket : sockets) {
        // A socket is passed over if the instrument still lists it or if its number lies above
        // SOCKET_MAX_UNIT.
        if (std::find(open.begin(), open.end(), socket) != open.end() || socket > SOCKET_MAX_UNIT) {
            continue;
        }
        for (CCuIO* unit : m_OpenUnits) {
            if (unit->GetSocket() != socket || !known(unit)) {
                continue;
            }
            CModule* module = unit->GetDesc().GetModule();
            // A module with several closed units is listed, and traced, just once.
            if (module != nullptr && std::find(list.begin(), list.end(), module) == list.end()) {
                list.push_back(module);
                Tracer().Trace(tlInfo, "CTarvoInstr::GetBrokenModules",
                               "socket closed by instrument, socket = %d, cu = %s, mod = %s", socket,
                               unit->GetName().c_str(), module->GetID().c_str());
            }
            break;
        }
    }
    return 0;
}

// Takes one module out of the table and destroys it, noting its ID for the later event. The index
// must still be valid, as it is not checked here. The local shared_ptr keeps the record alive
// after the erase, so Destroy can run without m_ModLock.
void CTarvoInstr::RemoveModule(size_t index, std::vector<std::string>& removedIds) {
    std::shared_ptr<CModule> module;
    {
        std::lock_guard<std::mutex> lock(m_ModLock);
        module = m_Modules[index];
        m_Modules.erase(m_Modules.begin() + static_cast<std::ptrdiff_t>(index));
    }
    removedIds.push_back(module->GetID());
    module->SetRemoved(true);
    module->Destroy();
}

// Brings the module table in line with the instrument: reads a fresh table, drops vanished
// modules, drops those with closed units, reports the removals, then adds and reports the new
// ones. A failed first read changes nothing.
void CTarvoInstr::ConfigChanged() {
    const char* src = "CTarvoInstr::ConfigChanged";
    std::shared_ptr<TTarvoEvent> event = GetEvents();
    TModuleTable fresh;
    if (ReadModules(fresh) != 0) {
        return;
    }
    std::vector<std::string> removed;
    // Removed modules: no new descriptor denotes them any more.
    for (size_t i = 0;;) {
        // The index advances only past a module that stays, because an erase moves the next one
        // into its place. With A, B, C and B gone, C slides to index 1 and is tested there next.
        std::shared_ptr<CModule> module;
        {
            std::lock_guard<std::mutex> lock(m_ModLock);
            if (i >= m_Modules.size()) {
                break;
            }
            module = m_Modules[i];
        }
        bool present =
            std::any_of(fresh.begin(), fresh.end(), [&](const std::shared_ptr<CModule>& candidate) {
                return module->SameModule(candidate->GetDescriptor(), candidate->GetDescriptorLength());
            });
        if (present) {
            ++i;
        } else {
            RemoveModule(i, removed);
        }
    }
    // Modules whose open units the instrument no longer knows.
    std::vector<CModule*> broken;
    // If the socket list cannot be read, this step is skipped and the update goes on. A broken
    // module that the instrument still describes is removed here and, no longer being found in the
    // table, added again below: its ID is reported as removed, then as new.
    if (GetBrokenModules(broken) == 0) {
        for (CModule* brokenModule : broken) {
            size_t index = 0;
            bool found = false;
            {
                std::lock_guard<std::mutex> lock(m_ModLock);
                for (; index < m_Modules.size(); ++index) {
                    // The pointer is used for an address comparison alone, so a module that has
                    // already left the table is simply not found.
                    if (m_Modules[index].get() == brokenModule) {
                        found = true;
                        break;
                    }
                }
            }
            if (found) {
                RemoveModule(index, removed);
            }
        }
    }
    // The events carry ID strings, since the records themselves are already destroyed by now.
    for (const std::string& id : removed) {
        Tracer().Trace(tlInfo, src, "enter event 'removed module', mod = %s", id.c_str());
        if (!event || !event->ConfigChange(crRemovedModule, id)) {
            return; // the connection is closing: nothing of it may be touched any more
        }
        Tracer().Trace(tlInfo, src, "exit event 'removed module', mod = %s", id.c_str());
    }
    for (auto& record : fresh) {
        // A module already in the table keeps its existing record and the fresh one is dropped.
        // This also catches a descriptor that occurs twice in the fresh table, as the first copy
        // has been added by then.
        if (FindModuleByDescriptor(record->GetDescriptor(), record->GetDescriptorLength())) {
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_ModLock);
            m_Modules.push_back(record);
        }
        // The units are read before the event is raised, so whoever handles 'new module' finds the
        // module's unit list filled in.
        if (GetModCuDesc(record.get()) != 0) {
            RaiseEvent(teTimeout);
            return;
        }
        std::string id = record->GetID();
        Tracer().Trace(tlInfo, src, "enter event 'new module', mod = %s", id.c_str());
        if (!event || !event->ConfigChange(crNewModule, id)) {
            return;
        }
        Tracer().Trace(tlInfo, src, "exit event 'new module', mod = %s", id.c_str());
    }
}

void CTarvoInstr::DeleteModules() {
    TModuleTable modules;
    {
        std::lock_guard<std::mutex> lock(m_ModLock);
        // The swap empties the table in one step under the lock, and Destroy then runs on the
        // local copy without it.
        modules.swap(m_Modules);
    }
    for (auto& module : modules) {
        module->Destroy();
    }
}

TModuleTable CTarvoInstr::GetModules() const {
    std::lock_guard<std::mutex> lock(m_ModLock);
    return m_Modules;
}

int CTarvoInstr::GetModuleCount() const {
    std::lock_guard<std::mutex> lock(m_ModLock);
    return static_cast<int>(m_Modules.size());
}

std::shared_ptr<CModule> CTarvoInstr::GetModuleAt(int index) const {
    std::lock_guard<std::mutex> lock(m_ModLock);
    // A caller counting up to an earlier GetModuleCount may find the table shorter by now; it gets
    // a null pointer, which it has to check for.
    if (index < 0 || index >= static_cast<int>(m_Modules.size())) {
        return nullptr;
    }
    return m_Modules[static_cast<size_t>(index)];
}

std::shared_ptr<CModule> CTarvoInstr::FindModuleByDescriptor(const std::uint8_t* descriptor,
                                                             int length) const {
    std::lock_guard<std::mutex> lock(m_ModLock);
    for (const auto& module : m_Modules) {
        // SameModule runs with m_ModLock held, and the mutex is not recursive, so it must not call
        // back into the table's methods.
        if (module->SameModule(descriptor, length)) {
            return module;
        }
    }
    return nullptr;
}

} // namespace tarvo::link
