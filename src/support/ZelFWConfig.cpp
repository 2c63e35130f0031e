#include "support/ZelFWConfig.hpp"

#include "support/ZelFWAppDir.hpp"
#include "support/ZelFWIniFile.hpp"
#include "support/ZelFWMessages.hpp"

#include <cctype>
#include <mutex>
#include <stdexcept>

using namespace zelfwini;

ZelFWConfig* ZelFWConfig::m_pInstance = nullptr;
ZelFWConfigDestroyer ZelFWConfig::m_Destroyer;

namespace {

std::mutex g_InstanceMutex;

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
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

} // namespace

ZelFWConfigDestroyer::~ZelFWConfigDestroyer() {
    delete m_pConfig;
    ZelFWConfig::m_pInstance = nullptr;
}

ZelFWConfig* ZelFWConfig::Instance() {
    std::lock_guard lock(g_InstanceMutex);
    if (m_pInstance == nullptr) {
        m_pInstance = new ZelFWConfig(ZelFWAppDirectory() + kFileName);
        m_Destroyer.SetConfig(m_pInstance);
    }
    return m_pInstance;
}

ZelFWConfig* ZelFWConfig::Instance(const std::string& path) {
    std::lock_guard lock(g_InstanceMutex);
    if (m_pInstance == nullptr) {
        m_pInstance = new ZelFWConfig(path);
        m_Destroyer.SetConfig(m_pInstance);
    }
    return m_pInstance;
}

ZelFWConfig* ZelFWConfig::GetOpenInstance() {
    std::lock_guard lock(g_InstanceMutex);
    return m_pInstance;
}

ZelFWConfig::ZelFWConfig(const std::string& fileName)
    : m_FileName(fileName), m_pIniFile(std::make_unique<ZelFWIniFile>(fileName)) {
    if (ZelFWFailed(InitIniFile())) {
        throw std::runtime_error(std::string(ZelFWMessageText(msgIniAccess)));
    }
}

ZelFWConfig::~ZelFWConfig() = default;

ZelFWResult ZelFWConfig::InitIniFile() {
    if (!m_pIniFile) {
        return ZELFW_E_INI;
    }
    try {
        const std::string appDir = ZelFWAppDirectory();
        // One replacement of the file for all defaults; a complete file is not touched at all.
        m_pIniFile->Update([&](ZelFWIniDocument& doc) {
            EnsureSection(doc, kSecInstruments);
            EnsureSection(doc, kSecGeneral);
            if (!doc.Read(kSecGeneral, kKeyHistorySize)) {
                doc.Write(kSecGeneral, kKeyHistorySize, std::to_string(kDefHistorySize));
            }
            if (!doc.Read(kSecGeneral, kKeyReportFile)) {
                doc.Write(kSecGeneral, kKeyReportFile, appDir + kReportFileName);
            }
            if (!doc.Read(kSecGeneral, kKeyFwFilesPath)) {
                doc.Write(kSecGeneral, kKeyFwFilesPath, appDir);
            }
            EnsureSection(doc, kSecHistory);
            EnsureSection(doc, kSecWindow);
        });
        return ZELFW_S_OK;
    } catch (...) {
        return ZELFW_E_INI;
    }
}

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
        const ZelFWResult rc = ReadIniSection(kSecInstruments, &m_InstrNames, &m_InstrAddresses);
        if (ZelFWFailed(rc)) {
            return rc;
        }
        ReadIniSection(kSecHistory, &m_HistNames, &m_HistAddresses);
        m_HistorySize = m_pIniFile->ReadInteger(kSecGeneral, kKeyHistorySize, kDefHistorySize);
        return ZELFW_S_OK;
    } catch (...) {
        return ZELFW_E_INI;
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
        const ZelFWIniDocument doc = m_pIniFile->Snapshot();
        *keys = doc.SectionKeys(section);
        if (values != nullptr) {
            for (const auto& k : *keys) {
                values->push_back(doc.Read(section, k).value_or(std::string()));
            }
        }
        return ZELFW_S_OK;
    } catch (...) {
        return ZELFW_E_INI;
    }
}

ZelFWResult ZelFWConfig::ReadIniString(const std::string& section, const std::string& key,
                                       std::string& value) {
    if (!m_pIniFile) {
        return ZELFW_E_INI;
    }
    try {
        std::string read = m_pIniFile->ReadString(section, key, kKeyNotFound);
        if (read == kKeyNotFound) {
            value.clear();
            return ZELFW_E_KEY_MISSING;
        }
        value = std::move(read);
        return ZELFW_S_OK;
    } catch (...) {
        return ZELFW_E_INI;
    }
}

ZelFWResult ZelFWConfig::WriteIniString(const std::string& section, const std::string& key,
                                        const std::string& value) {
    if (!m_pIniFile) {
        return ZELFW_E_INI;
    }
    try {
        m_pIniFile->WriteString(section, key, value);
        return ZELFW_S_OK;
    } catch (...) {
        return ZELFW_E_INI;
    }
}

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

ZelFWResult ZelFWConfig::UpdateHistory(const std::string& name, const std::string& address) {
    ZelFWResult rc = ReadIniFile();
    if (ZelFWFailed(rc)) {
        return rc;
    }
    try {
        const int at = IndexOf(m_HistNames, name);
        if (at >= 0) {
            m_HistNames.erase(m_HistNames.begin() + at);
            m_HistAddresses.erase(m_HistAddresses.begin() + at);
        }
        m_HistNames.insert(m_HistNames.begin(), name);
        m_HistAddresses.insert(m_HistAddresses.begin(), address);
        // One entry per update, so a history longer than a lowered limit shrinks gradually.
        if (static_cast<int>(m_HistNames.size()) > m_HistorySize) {
            m_HistNames.pop_back();
            m_HistAddresses.pop_back();
        }
        // The section is rewritten in one replacement of the file, so an interruption cannot leave a
        // history with entries missing.
        m_pIniFile->Update([&](ZelFWIniDocument& doc) {
            doc.EraseSection(kSecHistory);
            for (std::size_t i = 0; i < m_HistNames.size(); ++i) {
                doc.Write(kSecHistory, m_HistNames[i], m_HistAddresses[i]);
            }
        });
        return ZELFW_S_OK;
    } catch (...) {
        return ZELFW_E_INI;
    }
}

ZelFWResult ZelFWConfig::AddInstrument(const std::string& name, const std::string& address) {
    ZelFWResult rc = ReadIniFile();
    if (ZelFWFailed(rc)) {
        return rc;
    }
    try {
        const bool nameTaken = IndexOf(m_InstrNames, name) >= 0;
        const bool addressTaken = IndexOf(m_InstrAddresses, address) >= 0;
        if (addressTaken) {
            return ZELFW_E_ADDRESS_EXISTS;
        }
        if (nameTaken) {
            return ZELFW_E_NAME_EXISTS;
        }
        m_pIniFile->WriteString(kSecInstruments, name, address);
        m_InstrNames.push_back(name);
        m_InstrAddresses.push_back(address);
    } catch (...) {
        return ZELFW_E_INI;
    }
    return UpdateHistory(name, address);
}

ZelFWResult ZelFWConfig::RemoveInstrument(const std::string& name) {
    ZelFWResult rc = ReadIniFile();
    if (ZelFWFailed(rc)) {
        return rc;
    }
    const int at = IndexOf(m_InstrNames, name);
    if (at < 0) {
        return ZELFW_S_OK;
    }
    const std::string storedName = m_InstrNames[static_cast<std::size_t>(at)];
    const std::string address = m_InstrAddresses[static_cast<std::size_t>(at)];
    try {
        m_pIniFile->DeleteKey(kSecInstruments, storedName);
    } catch (...) {
        return ZELFW_E_INI;
    }
    return UpdateHistory(storedName, address);
}

ZelFWResult ZelFWConfig::ModifyInstrument(const std::string& oldName, const std::string& newName,
                                          const std::string& newAddress) {
    ZelFWResult rc = ReadIniFile();
    if (ZelFWFailed(rc)) {
        return rc;
    }
    const int oldAt = IndexOf(m_InstrNames, oldName);
    if (!EqualNoCase(oldName, newName)) {
        // A new name: both name and address must be free among the other instruments.
        const bool nameTaken = IndexOf(m_InstrNames, newName, oldAt) >= 0;
        const bool addressTaken = IndexOf(m_InstrAddresses, newAddress, oldAt) >= 0;
        if (addressTaken) {
            return ZELFW_E_ADDRESS_EXISTS;
        }
        if (nameTaken) {
            return ZELFW_E_NAME_EXISTS;
        }
        rc = RemoveInstrument(oldName);
        if (ZelFWFailed(rc)) {
            return rc;
        }
        return AddInstrument(newName, newAddress);
    }
    if (oldAt < 0) {
        return ZELFW_E_INI;
    }
    if (IndexOf(m_InstrAddresses, newAddress) >= 0) {
        return ZELFW_E_ADDRESS_EXISTS;
    }
    try {
        m_InstrAddresses[static_cast<std::size_t>(oldAt)] = newAddress;
        m_pIniFile->WriteString(kSecInstruments, newName, newAddress);
    } catch (...) {
        return ZELFW_E_INI;
    }
    return UpdateHistory(newName, newAddress);
}

ZelFWResult ZelFWConfig::GetFWFilesPath(std::string& path) {
    std::string value;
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
    if (value.back() != '/') {
        value.push_back('/');
    }
    return WriteIniString(kSecGeneral, kKeyFwFilesPath, value);
}

ZelFWResult ZelFWConfig::GetReportFile(std::string& file) {
    std::string value;
    const ZelFWResult rc = ReadIniString(kSecGeneral, kKeyReportFile, value);
    if (!ZelFWFailed(rc)) {
        file = value;
    }
    return rc;
}

ZelFWResult ZelFWConfig::SetReportFile(const std::string& file) {
    return WriteIniString(kSecGeneral, kKeyReportFile, file);
}
