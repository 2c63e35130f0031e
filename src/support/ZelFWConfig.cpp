/*
 * Keeps the instrument list, the history of recently used instruments and a few general settings
 * in one INI file, through a single shared object. Changes to the lists go through Change, which
 * reloads the lists from the file, lets a callback check and edit them together with the document,
 * and writes the result in one replacement. Single settings are read and written directly by key.
 * Exceptions from the file layer end in IniFailure, which turns them into a result code and keeps
 * the text for GetLastError.
 */
#include "support/ZelFWConfig.hpp"

#include "support/ZelFWAppDir.hpp"
#include "support/ZelFWIniFile.hpp"
#include "support/ZelFWMessages.hpp"

#include <cctype>
#include <functional>
#include <mutex>
#include <stdexcept>

using namespace zelfwini;

// Guarded by g_InstanceMutex in the Instance functions. The static destroyer beside it owns the
// object and deletes it when the program's statics are destroyed.
ZelFWConfig* ZelFWConfig::m_pInstance = nullptr;
ZelFWConfigDestroyer ZelFWConfig::m_Destroyer;

namespace {

std::mutex g_InstanceMutex;

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts are needed because tolower is undefined for negative char values.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Index of text in list compared case-insensitively; -1 when absent. skip is an index not counted.
int IndexOf(const std::vector<std::string>& list, const std::string& text, int skip = -1) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (static_cast<int>(i) != skip && EqualNoCase(list[i], text)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Creates an empty section the way the profile functions allow: write a key and delete it again, which
// leaves the bare section line.
void EnsureSection(ZelFWIniDocument& doc, const char* section) {
    if (!doc.SectionExists(section)) {
        doc.Write(section, "dummy", "dummy");
        doc.DeleteKey(section, "dummy");
    }
}

// Takes the entries by value so that their strings can be moved out. Keys and values stay matched
// by index, which the list code relies on.
void Unzip(std::vector<std::pair<std::string, std::string>> entries, std::vector<std::string>& keys,
           std::vector<std::string>& values) {
    keys.clear();
    values.clear();
    keys.reserve(entries.size());
    values.reserve(entries.size());
    for (auto& [k, v] : entries) {
        keys.push_back(std::move(k));
        values.push_back(std::move(v));
    }
}

} // namespace

// The pointer is reset so that GetOpenInstance returns null afterwards instead of a deleted
// object.
ZelFWConfigDestroyer::~ZelFWConfigDestroyer() {
    delete m_pConfig;
    ZelFWConfig::m_pInstance = nullptr;
}

// The first call of either overload decides the file; later calls return the same object. If the
// constructor throws, the pointer stays null and the next call tries again.
ZelFWConfig* ZelFWConfig::Instance() {
    std::lock_guard lock(g_InstanceMutex);
    if (m_pInstance == nullptr) {
        m_pInstance = new ZelFWConfig(ZelFWSettingsDirectory() + kFileName);
        m_Destroyer.SetConfig(m_pInstance);
    }
    return m_pInstance;
}

// The path counts only while no instance exists; after that it is ignored.
ZelFWConfig* ZelFWConfig::Instance(const std::string& path) {
    std::lock_guard lock(g_InstanceMutex);
    if (m_pInstance == nullptr) {
        m_pInstance = new ZelFWConfig(path);
        m_Destroyer.SetConfig(m_pInstance);
    }
    return m_pInstance;
}

// Never creates the object, so the result is null until an Instance call has succeeded.
ZelFWConfig* ZelFWConfig::GetOpenInstance() {
    std::lock_guard lock(g_InstanceMutex);
    return m_pInstance;
}

ZelFWConfig::ZelFWConfig(const std::string& fileName)
    : m_FileName(fileName), m_pIniFile(std::make_unique<ZelFWIniFile>(fileName)) {
    // InitIniFile has stored the reason by now, so it can go into the exception; the caller never
    // gets an object to ask for it.
    if (ZelFWFailed(InitIniFile())) {
        throw std::runtime_error(std::string(ZelFWMessageText(msgIniAccess)) + ": " + GetLastError());
    }
}

// To be called only from inside a catch block: the bare throw picks up the exception being
// handled, and without one it would end the program.
ZelFWResult ZelFWConfig::IniFailure() {
    std::string why;
    try {
        throw;
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
        why = "unexpected failure";
    }
    std::lock_guard lock(m_ErrorMutex);
    m_LastError = std::move(why);
    return ZELFW_E_INI;
}

// Returns a copy made under the lock, as another thread may be replacing the text. The methods
// here do not clear it on success, so it means something only after a failure.
std::string ZelFWConfig::GetLastError() const {
    std::lock_guard lock(m_ErrorMutex);
    return m_LastError;
}

ZelFWConfig::~ZelFWConfig() = default;

ZelFWResult ZelFWConfig::InitIniFile() {
    if (!m_pIniFile) {
        return ZELFW_E_INI;
    }
    try {
        const std::string stateDir = ZelFWStateDirectory();
        // One replacement of the file for all defaults; a complete file is not touched at all.
        m_pIniFile->Update([&](ZelFWIniDocument& doc) {
            EnsureSection(doc, kSecInstruments);
            EnsureSection(doc, kSecGeneral);
            // Defaults are written key by key and only where the key is missing, so values already
            // set survive.
            if (!doc.Read(kSecGeneral, kKeyHistorySize)) {
                doc.Write(kSecGeneral, kKeyHistorySize, std::to_string(kDefHistorySize));
            }
            if (!doc.Read(kSecGeneral, kKeyReportFile)) {
                doc.Write(kSecGeneral, kKeyReportFile, stateDir + kReportFileName);
            }
            if (!doc.Read(kSecGeneral, kKeyFwFilesPath)) {
                doc.Write(kSecGeneral, kKeyFwFilesPath, stateDir);
            }
            EnsureSection(doc, kSecHistory);
            EnsureSection(doc, kSecWindow);
        });
        return ZELFW_S_OK;
    } catch (...) {
        return IniFailure();
    }
}

// The lists are emptied first, so that an unreadable file does not leave the results of an earlier
// reading behind.
ZelFWResult ZelFWConfig::ReadIniFile() {
    m_InstrNames.clear();
    m_InstrAddresses.clear();
    m_HistNames.clear();
    m_HistAddresses.clear();
    m_HistorySize = 0;
    if (!m_pIniFile) {
        return ZELFW_E_INI;
    }
    try {
        LoadLists(m_pIniFile->Snapshot());
        return ZELFW_S_OK;
    } catch (...) {
        return IniFailure();
    }
}

void ZelFWConfig::LoadLists(const ZelFWIniDocument& doc) {
    // One reading of the file for all four lists and the size, so that they agree with each other.
    Unzip(doc.SectionEntries(kSecInstruments), m_InstrNames, m_InstrAddresses);
    Unzip(doc.SectionEntries(kSecHistory), m_HistNames, m_HistAddresses);
    m_HistorySize =
        ZelFWIniFile::ParseInteger(doc.Read(kSecGeneral, kKeyHistorySize).value_or(""), kDefHistorySize);
}

// The callback reports a refusal by its result code, which does not undo edits. It must therefore
// finish all its checks before it first changes the document. Exceptions become ZELFW_E_INI.
ZelFWResult ZelFWConfig::Change(const std::function<ZelFWResult(ZelFWIniDocument&)>& change) {
    if (!m_pIniFile) {
        return ZELFW_E_INI;
    }
    ZelFWResult rc = ZELFW_S_OK;
    try {
        // Read, check and change in one replacement of the file under its lock: the lists are what the
        // file held, and a change of several keys (an instrument and the history) is written whole or
        // not at all. A refused change has changed nothing, so nothing is written.
        m_pIniFile->Update([&](ZelFWIniDocument& doc) {
            LoadLists(doc);
            rc = change(doc);
        });
    } catch (...) {
        return IniFailure();
    }
    return rc;
}

// Needs the lists loaded, so it runs inside Change. Entries match by name without regard to case,
// and the new spelling and address replace the old. With a limit of 3 and the history A, B, C,
// adding D gives D, A, B, while adding b gives b, A, C.
void ZelFWConfig::PutAtHistoryHead(ZelFWIniDocument& doc, const std::string& name,
                                   const std::string& address) {
    const int at = IndexOf(m_HistNames, name);
    if (at >= 0) {
        m_HistNames.erase(m_HistNames.begin() + at);
        m_HistAddresses.erase(m_HistAddresses.begin() + at);
    }
    m_HistNames.insert(m_HistNames.begin(), name);
    m_HistAddresses.insert(m_HistAddresses.begin(), address);
    // One entry per update, so a history longer than a lowered limit shrinks gradually.
    if (static_cast<int>(m_HistNames.size()) > m_HistorySize) {
        // The insertion above guarantees an entry to remove, even with a limit of 0, where the new
        // entry itself goes again.
        m_HistNames.pop_back();
        m_HistAddresses.pop_back();
    }
    // The order of the keys in the section is the order of the history, so the section is written
    // anew from the head down.
    doc.EraseSection(kSecHistory);
    for (std::size_t i = 0; i < m_HistNames.size(); ++i) {
        doc.Write(kSecHistory, m_HistNames[i], m_HistAddresses[i]);
    }
}

ZelFWResult ZelFWConfig::ReadIniSection(const std::string& section, std::vector<std::string>* keys,
                                        std::vector<std::string>* values) {
    if (keys == nullptr) {
        return ZELFW_S_OK;
    }
    if (!m_pIniFile) {
        return ZELFW_E_INI;
    }
    try {
        const auto entries = m_pIniFile->Snapshot().SectionEntries(section);
        keys->clear();
        keys->reserve(entries.size());
        for (const auto& [k, v] : entries) {
            keys->push_back(k);
            if (values != nullptr) {
                values->push_back(v);
            }
        }
        return ZELFW_S_OK;
    } catch (...) {
        return IniFailure();
    }
}

ZelFWResult ZelFWConfig::ReadIniString(const std::string& section, const std::string& key,
                                       std::string& value) {
    if (!m_pIniFile) {
        return ZELFW_E_INI;
    }
    try {
        // The marker text is passed as the default so that a missing key can be told from one with
        // an empty value. A missing key clears value; a file failure leaves it as it was.
        std::string read = m_pIniFile->ReadString(section, key, kKeyNotFound);
        if (read == kKeyNotFound) {
            value.clear();
            return ZELFW_E_KEY_MISSING;
        }
        value = std::move(read);
        return ZELFW_S_OK;
    } catch (...) {
        return IniFailure();
    }
}

// Writes one key without touching the lists in memory; they pick up the change at the next
// ReadIniFile or Change.
ZelFWResult ZelFWConfig::WriteIniString(const std::string& section, const std::string& key,
                                        const std::string& value) {
    if (!m_pIniFile) {
        return ZELFW_E_INI;
    }
    try {
        m_pIniFile->WriteString(section, key, value);
        return ZELFW_S_OK;
    } catch (...) {
        return IniFailure();
    }
}

// Either pointer may be null. The outputs are filled even when reading fails, so the result must
// be checked to tell an empty list from an unreadable file.
ZelFWResult ZelFWConfig::GetInstruments(std::vector<std::string>* names,
                                        std::vector<std::string>* addresses) {
    const ZelFWResult rc = ReadIniFile();
    if (names != nullptr) {
        *names = m_InstrNames;
    }
    if (addresses != nullptr) {
        *addresses = m_InstrAddresses;
    }
    return rc;
}

// The most recent entry comes first; names and addresses match by index.
ZelFWResult ZelFWConfig::GetHistory(std::vector<std::string>* names, std::vector<std::string>* addresses) {
    const ZelFWResult rc = ReadIniFile();
    if (names != nullptr) {
        *names = m_HistNames;
    }
    if (addresses != nullptr) {
        *addresses = m_HistAddresses;
    }
    return rc;
}

// The name need not belong to a configured instrument.
ZelFWResult ZelFWConfig::UpdateHistory(const std::string& name, const std::string& address) {
    return Change([&](ZelFWIniDocument& doc) {
        PutAtHistoryHead(doc, name, address);
        return ZELFW_S_OK;
    });
}

// Both checks come before the first write, as Change requires. The address is tested first, so its
// code is returned when both are taken.
ZelFWResult ZelFWConfig::Add(ZelFWIniDocument& doc, const std::string& name, const std::string& address) {
    if (IndexOf(m_InstrAddresses, address) >= 0) {
        return ZELFW_E_ADDRESS_EXISTS;
    }
    if (IndexOf(m_InstrNames, name) >= 0) {
        return ZELFW_E_NAME_EXISTS;
    }
    doc.Write(kSecInstruments, name, address);
    m_InstrNames.push_back(name);
    m_InstrAddresses.push_back(address);
    PutAtHistoryHead(doc, name, address);
    return ZELFW_S_OK;
}

// at must be a valid index. Document and lists are changed together, because ModifyInstrument
// calls Add on the same lists right afterwards.
void ZelFWConfig::Remove(ZelFWIniDocument& doc, int at) {
    const auto i = static_cast<std::size_t>(at);
    // Copies, since the erasures below would leave references pointing at the wrong entry. The
    // spelling from the file is used, not the caller's.
    const std::string storedName = m_InstrNames[i];
    const std::string address = m_InstrAddresses[i];
    doc.DeleteKey(kSecInstruments, storedName);
    m_InstrNames.erase(m_InstrNames.begin() + at);
    m_InstrAddresses.erase(m_InstrAddresses.begin() + at);
    // A removed instrument can be picked from the history again.
    PutAtHistoryHead(doc, storedName, address);
}

ZelFWResult ZelFWConfig::AddInstrument(const std::string& name, const std::string& address) {
    return Change([&](ZelFWIniDocument& doc) { return Add(doc, name, address); });
}

ZelFWResult ZelFWConfig::RemoveInstrument(const std::string& name) {
    return Change([&](ZelFWIniDocument& doc) {
        const int at = IndexOf(m_InstrNames, name);
        // An unknown name is not an error: nothing changes and the result is still success.
        if (at >= 0) {
            Remove(doc, at);
        }
        return ZELFW_S_OK;
    });
}

ZelFWResult ZelFWConfig::ModifyInstrument(const std::string& oldName, const std::string& newName,
                                          const std::string& newAddress) {
    // A rename is a Remove and an Add within one Change, so the file never holds just half of it.
    // Both touch the history: renaming A to B puts A at the head and then B before it, giving B,
    // A.
    return Change([&](ZelFWIniDocument& doc) {
        const int oldAt = IndexOf(m_InstrNames, oldName);
        if (!EqualNoCase(oldName, newName)) {
            // A new name: both name and address must be free among the other instruments.
            if (IndexOf(m_InstrAddresses, newAddress, oldAt) >= 0) {
                return ZELFW_E_ADDRESS_EXISTS;
            }
            if (IndexOf(m_InstrNames, newName, oldAt) >= 0) {
                return ZELFW_E_NAME_EXISTS;
            }
            // An unknown old name makes this a plain addition. Add repeats both checks but cannot
            // refuse here: the other entries were just tested and the old one is gone.
            if (oldAt >= 0) {
                Remove(doc, oldAt);
            }
            return Add(doc, newName, newAddress);
        }
        if (oldAt < 0) {
            // No exception is involved here, so the text for GetLastError has to be set by hand.
            std::lock_guard lock(m_ErrorMutex);
            m_LastError = "instrument \"" + oldName + "\" is not configured";
            return ZELFW_E_INI;
        }
        if (IndexOf(m_InstrAddresses, newAddress) >= 0) {
            return ZELFW_E_ADDRESS_EXISTS;
        }
        m_InstrAddresses[static_cast<std::size_t>(oldAt)] = newAddress;
        doc.Write(kSecInstruments, newName, newAddress);
        PutAtHistoryHead(doc, newName, newAddress);
        return ZELFW_S_OK;
    });
}

ZelFWResult ZelFWConfig::GetFWFilesPath(std::string& path) {
    std::string value;
    // A missing key, an unreadable file and a directory that no longer exists all give the same
    // code, and path is left unchanged.
    if (ZelFWFailed(ReadIniString(kSecGeneral, kKeyFwFilesPath, value)) || !ZelFWDirectoryExists(value)) {
        return ZELFW_E_FW_PATH;
    }
    path = value;
    return ZELFW_S_OK;
}

ZelFWResult ZelFWConfig::SetFWFilesPath(const std::string& path) {
    if (!ZelFWDirectoryExists(path)) {
        return ZELFW_E_FW_PATH;
    }
    std::string value = path;
    // An empty path was refused above, so back() is valid. "/data/fw" is stored as "/data/fw/".
    if (value.back() != '/') {
        value.push_back('/');
    }
    return WriteIniString(kSecGeneral, kKeyFwFilesPath, value);
}

ZelFWResult ZelFWConfig::GetReportFile(std::string& file) {
    std::string value;
    const ZelFWResult rc = ReadIniString(kSecGeneral, kKeyReportFile, value);
    // On failure the caller's file keeps its value.
    if (!ZelFWFailed(rc)) {
        file = value;
    }
    return rc;
}

// The name is stored as given, without checking that the file exists.
ZelFWResult ZelFWConfig::SetReportFile(const std::string& file) {
    return WriteIniString(kSecGeneral, kKeyReportFile, file);
}
