// ZelFWModule: identity, revisions and builds, the boot module behind an access point, selection and
// file lists.

#include "support/ZelFWModule.hpp"
#include "support/ZelFWSupportPackage.hpp"

#include <charconv>

using tarvo::EOleSysError;
using tarvo::VARIANT_BOOL;
using tarvo::VARIANT_FALSE;

namespace {

// Identity and revision queries wait this long for a reply.
constexpr int kQueryTimeout = 30000;

// Strips only the space character, so tabs and line ends stay. Text made of blanks alone comes
// back empty.
std::string TrimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

// Accepts a number only when it fills the whole text between the blanks: " +12 " gives 12, while
// "12x", an empty text and a value too large for int all give 0. A caller therefore cannot tell a
// reported 0 from an unreadable answer.
int ToIntOrZero(const std::string& text) {
    const std::string t = TrimBlanks(text);
    int value = 0;
    const char* begin = t.data();
    const char* end = t.data() + t.size();
    // std::from_chars takes a leading minus but no plus, so a plus is stepped over first. A lone
    // "+" then leaves begin equal to end and yields 0.
    if (!t.empty() && t.front() == '+') {
        ++begin;
    }
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    return (ec == std::errc() && ptr == end && begin != end) ? value : 0;
}

// The text that begins `offset` characters after `word` and ends before the next double quote; empty
// when the word is missing or no quote follows.
std::string FieldAfter(const std::string& reply, const char* word, std::size_t offset, bool& found) {
    const auto at = reply.find(word);
    // This reports the word alone. A reply with the word but no closing quote still sets it, and
    // the returned text is then empty.
    found = at != std::string::npos;
    if (!found || at + offset > reply.size()) {
        return {};
    }
    // For the reply TYPE "AB-C" with offset 6, the word is at 0, so the text starts at 6, just
    // behind the opening quote, and AB-C is returned.
    const auto start = at + offset;
    const auto quote = reply.find('"', start);
    return quote == std::string::npos ? std::string() : reply.substr(start, quote - start);
}

} // namespace

// ---- identity ----------------------------------------------------------------------------------------

std::string ZelFWModule::SetModuleName() {
    // The server is asked under m_Lock alone, and m_StateLock is taken only to store the answer,
    // so readers of the cached name never wait for the server call. Without a module interface, or
    // when the call throws, the cached name becomes empty.
    std::lock_guard lock(m_Lock);
    std::string name;
    try {
        if (m_Module) {
            m_Module->get_Name(name);
        }
    } catch (const EOleSysError&) {
        name.clear();
    }
    std::lock_guard state(m_StateLock);
    m_ModuleName = name;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    if (m_ModuleName.rfind("K7730", 0) == 0) {
        m_IsVarnel = true;
    }
    return m_ModuleName;
}

// Must run before SetMode, which may replace the name part of the identifier stored here. The
// resident marker has to be taken from the identifier as the server gives it.
std::string ZelFWModule::SetModuleID() {
    std::lock_guard lock(m_Lock);
    std::string id;
    try {
        if (m_Module) {
            m_Module->get_ID(id);
        }
    } catch (const EOleSysError&) {
        id.clear();
    }
    // Only the name part carries the resident marker; a serial that happens to contain "-R" does not.
    const auto colon = id.find(':');
    const auto marker = id.find("-R");
    std::lock_guard state(m_StateLock);
    m_ModuleID = id;
    // "AB-R:123" has the marker at 2 and the colon at 5, so it counts; "AB:12-R" has them at 5 and
    // 2, so it does not. Without a colon, npos is the largest value and the whole identifier is
    // treated as the name part.
    m_RunsResident = marker != std::string::npos && marker < colon;
    return m_ModuleID;
}

bool ZelFWModule::SetIsCanSlave() {
    std::lock_guard lock(m_Lock);
    bool isSlave = false;
    try {
        VARIANT_BOOL slave = VARIANT_FALSE;
        if (m_Module && !ZelFWFailed(m_Module->get_Slave(slave))) {
            // A true VARIANT_BOOL is -1, not 1, so the test is against VARIANT_FALSE.
            isSlave = slave != VARIANT_FALSE;
        }
    } catch (const EOleSysError&) {
        isSlave = false;
    }
    std::lock_guard state(m_StateLock);
    m_IsCanSlave = isSlave;
    return m_IsCanSlave;
}

// Cuts at the first blank only, so later blanks stay in the value. A reply without a blank, or one
// that starts with a blank, has no header and is refused; on every false return Value keeps what
// it held.
bool ZelFWModule::QueryValue(const std::string& Command, std::string& Value) {
    sRC rc;
    std::string reply;
    if (!InCommand(Command, reply, rc, kQueryTimeout, true)) {
        return false;
    }
    const auto blank = reply.find(' ');
    if (blank == std::string::npos || blank == 0) {
        return false;
    }
    Value = reply.substr(blank + 1);
    return true;
}

std::string ZelFWModule::SetTarget() {
    std::lock_guard lock(m_Lock);
    std::string target;
    std::string value;
    // The exchange runs before m_StateLock is taken, because it can last as long as the query
    // timeout. A failed query stores an empty target instead of keeping the old one.
    if (m_Module && QueryValue("TRGT?", value)) {
        ZelFWUnQuoteString(value, target);
    }
    std::lock_guard state(m_StateLock);
    m_Target = target;
    return m_Target;
}

std::string ZelFWModule::SetOriginalType() {
    std::lock_guard lock(m_Lock);
    std::string type;
    std::string value;
    if (m_Module && QueryValue("OTYP?", value)) {
        ZelFWUnQuoteString(value, type);
    }
    std::lock_guard state(m_StateLock);
    m_OriginalType = type;
    return m_OriginalType;
}

// Runs after SetModuleName and SetModuleID, since for mode 1 it overwrites both of their results.
// A failed or unreadable answer counts as mode 0.
int ZelFWModule::SetMode() {
    std::lock_guard lock(m_Lock);
    int mode = 0;
    std::string value;
    if (m_Module && QueryValue("MOMO?", value)) {
        mode = ToIntOrZero(value);
    }
    {
        // The inner block releases m_StateLock before the next query. The mutex is not re-entrant,
        // and the same thread locks it again further down.
        std::lock_guard state(m_StateLock);
        m_Mode = mode;
    }
    // No separate check for m_Module is needed, because without it the mode is still 0. If this
    // query fails, the name and identifier from the server remain.
    if (mode == mmInstalledType && QueryValue("ITYP?", value)) {
        std::string name;
        ZelFWUnQuoteString(value, name);
        std::lock_guard state(m_StateLock);
        const auto colon = m_ModuleID.find(':');
        // With the installed type K2, "K1:100" becomes "K2:100". An identifier without a colon is
        // kept whole behind the new name, so "100" also becomes "K2:100".
        const std::string rest = colon == std::string::npos ? m_ModuleID : m_ModuleID.substr(colon + 1);
        m_ModuleName = name;
        m_ModuleID = name + ":" + rest;
    }
    return mode;
}

std::string ZelFWModule::GetModuleName() {
    std::lock_guard state(m_StateLock);
    return m_ModuleName;
}

std::string ZelFWModule::GetModuleID() {
    std::lock_guard state(m_StateLock);
    return m_ModuleID;
}

std::string ZelFWModule::GetTarget() {
    std::lock_guard state(m_StateLock);
    return m_Target;
}

std::string ZelFWModule::GetOriginalType() {
    std::lock_guard state(m_StateLock);
    return m_OriginalType;
}

int ZelFWModule::GetMode() {
    std::lock_guard state(m_StateLock);
    return m_Mode;
}

bool ZelFWModule::GetIsCanSlave() {
    std::lock_guard state(m_StateLock);
    return m_IsCanSlave;
}

bool ZelFWModule::GetIsBootModule() {
    std::lock_guard state(m_StateLock);
    return m_IsBootModule;
}

bool ZelFWModule::GetIsVarnel() {
    std::lock_guard state(m_StateLock);
    return m_IsVarnel;
}

bool ZelFWModule::GetRunsResident() {
    std::lock_guard state(m_StateLock);
    return m_RunsResident;
}

int ZelFWModule::GetINBufferSize() {
    std::lock_guard state(m_StateLock);
    return m_INBufferSize;
}

int ZelFWModule::GetLDBufferSize() {
    std::lock_guard state(m_StateLock);
    return m_LDBufferSize;
}

// ---- revisions and builds --------------------------------------------------------------------------

ZelFWResult ZelFWModule::QueryRevision(const char* Command, std::string& Cache, std::string& Out) {
    // The cache is cleared before the command, so a failed query leaves it empty.
    {
        // Cache refers to a member, so it is touched only under m_StateLock. While the exchange
        // runs, a reader asking for the cached value gets an empty text.
        std::lock_guard state(m_StateLock);
        Cache.clear();
    }
    sRC rc;
    std::string reply;
    std::string value;
    if (Command != nullptr) {
        if (InCommand(Command, reply, rc, kQueryTimeout, true)) {
            // Everything before the first double quote is the reply's header. An accepted reply
            // without a quote leaves the value empty.
            const auto quote = reply.find('"');
            if (quote != std::string::npos) {
                ZelFWUnQuoteString(TrimBlanks(reply.substr(quote)), value);
            }
        }
    } else {
        // A null command means there is nothing to ask. The preset result is a failure, so success
        // has to be set explicitly.
        rc.Result = 0;
    }
    std::lock_guard state(m_StateLock);
    Cache = value;
    Out = Cache;
    // This is the outcome of the exchange, not the module's acceptance. A refused command can
    // return a result that is no failure, with Out empty.
    return rc.Result;
}

ZelFWResult ZelFWModule::GetMainRev(std::string& Rev, bool Query) {
    if (!Query) {
        std::lock_guard state(m_StateLock);
        Rev = m_MainRev;
        return 0;
    }
    std::lock_guard lock(m_Lock);
    // Read under m_Lock, which SetModuleID also holds when it changes the flag, so the choice
    // still fits when the command goes out. "REV?" asks for the running system and "AREV?" for the
    // other one, so GetMainRev and GetResidentRev pick opposite commands.
    const bool resident = GetRunsResident();
    return QueryRevision(resident ? "AREV?" : "REV?", m_MainRev, Rev);
}

ZelFWResult ZelFWModule::GetMainBuild(std::string& Build, bool Query) {
    if (!Query) {
        std::lock_guard state(m_StateLock);
        Build = m_MainBuild;
        return 0;
    }
    std::lock_guard lock(m_Lock);
    const bool resident = GetRunsResident();
    // The same swap as for the revisions: "BLDN?" for the running system, "ABLD?" for the other.
    return QueryRevision(resident ? "ABLD?" : "BLDN?", m_MainBuild, Build);
}

ZelFWResult ZelFWModule::GetResidentRev(std::string& Rev, bool Query) {
    if (!Query) {
        std::lock_guard state(m_StateLock);
        Rev = m_ResidentRev;
        return 0;
    }
    std::lock_guard lock(m_Lock);
    // A CAN slave has no resident revision to report.
    const bool resident = GetRunsResident();
    // m_IsCanSlave can be read without m_StateLock here because SetIsCanSlave writes it with
    // m_Lock held. For a slave the result is 0 and Rev is empty.
    return QueryRevision(m_IsCanSlave ? nullptr : (resident ? "REV?" : "AREV?"), m_ResidentRev, Rev);
}

ZelFWResult ZelFWModule::GetResidentBuild(std::string& Build, bool Query) {
    if (!Query) {
        std::lock_guard state(m_StateLock);
        Build = m_ResidentBuild;
        return 0;
    }
    std::lock_guard lock(m_Lock);
    const bool resident = GetRunsResident();
    return QueryRevision(resident ? "BLDN?" : "ABLD?", m_ResidentBuild, Build);
}

// ---- boot module -------------------------------------------------------------------------------------

ZelFWResult ZelFWModule::HasBootModule(bool& Has, std::string& Type, std::string& Serial, bool Query) {
    Has = false;
    Type.clear();
    Serial.clear();
    if (!Query) {
        std::lock_guard state(m_StateLock);
        // Either text is enough, since a reply may have carried only one of them.
        if (!m_BootModuleType.empty() || !m_BootModuleSerial.empty()) {
            Has = true;
            Type = m_BootModuleType;
            Serial = m_BootModuleSerial;
        }
        return 0;
    }
    std::lock_guard lock(m_Lock);
    {
        // Cleared before the command is sent, so after a failed query the cached answer is "no
        // boot module" and not the previous one.
        std::lock_guard state(m_StateLock);
        m_BootModuleType.clear();
        m_BootModuleSerial.clear();
    }
    sRC rc;
    std::string reply;
    InCommand("LOAD:BBID?", reply, rc, kQueryTimeout, true);
    // Acceptance alone sets Has. Type and serial are filled independently, and each stays empty
    // when its word is missing from the reply.
    if (!ZelFWFailed(rc.Result) && rc.Accepted) {
        Has = true;
        bool found = false;
        // After the word, a blank and the opening quote.
        std::string type = FieldAfter(reply, "TYPE", 6, found);
        if (found) {
            const auto dash = type.find('-');
            if (dash != std::string::npos) {
                // A boot system reports its board variant; the firmware is chosen for the "A" type.
                type = type.substr(0, dash) + "A";
            }
            std::lock_guard state(m_StateLock);
            m_BootModuleType = type;
            Type = type;
        }
        // The offset 5 covers the three letters, the blank and the opening quote.
        const std::string serial = FieldAfter(reply, "SER", 5, found);
        if (found) {
            std::lock_guard state(m_StateLock);
            m_BootModuleSerial = serial;
            Serial = serial;
        }
    }
    return rc.Result;
}

// ---- selection and file lists ------------------------------------------------------------------------

void ZelFWModule::SetDoMainUpdate(bool Value) {
    std::lock_guard state(m_StateLock);
    m_DoMainUpdate = Value;
}

bool ZelFWModule::GetDoMainUpdate() {
    std::lock_guard state(m_StateLock);
    return m_DoMainUpdate;
}

void ZelFWModule::SetDoResidentUpdate(bool Value) {
    std::lock_guard state(m_StateLock);
    m_DoResidentUpdate = Value;
}

bool ZelFWModule::GetDoResidentUpdate() {
    std::lock_guard state(m_StateLock);
    return m_DoResidentUpdate;
}

// The pointer leads into this object, so it is valid only as long as the module lives and must not
// be deleted. No lock is taken, and m_StateLock does not cover what callers do with the list; the
// same holds for the two lists below.
std::vector<std::string>* ZelFWModule::GetMainFileList() {
    return &m_MainFileList;
}

std::vector<std::string>* ZelFWModule::GetResidentFileList() {
    return &m_ResidentFileList;
}

std::vector<std::string>* ZelFWModule::GetTessaroFileList() {
    return &m_TessaroFileList;
}
