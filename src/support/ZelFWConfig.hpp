#pragma once
// The settings file "Mlift.ini": the configured instruments, the history of instruments used, the
// general settings and the main window's geometry. One process-wide instance.

#include "support/ZelFWError.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZelFWIniFile;
class ZelFWIniDocument;
class ZelFWConfig;

namespace zelfwini {
inline constexpr const char* kFileName = "Mlift.ini";
inline constexpr const char* kSecInstruments = "Instruments";
inline constexpr const char* kSecHistory = "History";
inline constexpr const char* kSecGeneral = "General";
inline constexpr const char* kSecWindow = "Window";
inline constexpr const char* kKeyHistorySize = "HistorySize";
inline constexpr const char* kKeyReportFile = "ReportFile";
inline constexpr const char* kKeyFwFilesPath = "FwFilesPath";
inline constexpr const char* kKeySimulateDL = "SimulateDL";
inline constexpr const char* kKeyTraceLevel = "TraceLevel";
inline constexpr const char* kKeyInstrumentTimeout = "InstrumentTimeout";
inline constexpr const char* kKeyCanWaitXFER = "CanWaitXFER";
inline constexpr const char* kKeyLoaderStallLimit = "LoaderStallS";
inline constexpr const char* kKeyTop = "Top";
inline constexpr const char* kKeyLeft = "Left";
inline constexpr const char* kKeyHeight = "Height";
inline constexpr const char* kKeyWidth = "Width";
inline constexpr const char* kKeyActiveTab = "ActiveTab";
inline constexpr const char* kKeyGridPos = "GridPos";
inline constexpr const char* kReportFileName = "FWReport.txt";

inline constexpr int kDefHistorySize = 10;
inline constexpr int kDefSimulateDL = 0;
inline constexpr int kDefTraceLevel = 3;
inline constexpr int kDefInstrumentTimeout = 5;
inline constexpr int kDefCanWaitXFER = 7000;
inline constexpr int kDefLoaderStallLimit = 120;
inline constexpr int kDefTop = 150;
inline constexpr int kDefLeft = 150;
inline constexpr int kDefHeight = 580;
inline constexpr int kDefWidth = 680;
inline constexpr int kDefActiveTab = 0;
inline constexpr int kDefGridPos = 180;

// ReadIniString's marker for a missing key.
inline constexpr const char* kKeyNotFound = "CFGKEYNOTFOUND";
} // namespace zelfwini

// Deletes the instance when the library unloads.
class ZelFWConfigDestroyer {
public:
    ZelFWConfigDestroyer() = default;
    ~ZelFWConfigDestroyer();
    ZelFWConfigDestroyer(const ZelFWConfigDestroyer&) = delete;
    ZelFWConfigDestroyer& operator=(const ZelFWConfigDestroyer&) = delete;
    void SetConfig(ZelFWConfig* config) { m_pConfig = config; }

private:
    ZelFWConfig* m_pConfig = nullptr;
};

class ZelFWConfig {
public:
    // The instance on "Mlift.ini" in the settings directory, created on the first call. Throws
    // std::runtime_error with the text of message 4118 when the file cannot be initialised; no instance
    // is kept then.
    static ZelFWConfig* Instance();
    // The same, but a first call creates the instance on path; later calls ignore the argument.
    static ZelFWConfig* Instance(const std::string& path);
    // The instance if a call above has made it, else null; never creates the file. For parts of the
    // library that take a setting when the program has its settings open, and keep their default in a
    // process (a test) that has none.
    static ZelFWConfig* GetOpenInstance();

    // Opens (and initialises) the settings file at fileName. Throws like Instance.
    explicit ZelFWConfig(const std::string& fileName);
    virtual ~ZelFWConfig();
    ZelFWConfig(const ZelFWConfig&) = delete;
    ZelFWConfig& operator=(const ZelFWConfig&) = delete;

    ZelFWResult InitIniFile();
    ZelFWResult ReadIniFile();
    ZelFWResult ReadIniSection(const std::string& section, std::vector<std::string>* keys,
                               std::vector<std::string>* values);
    ZelFWResult ReadIniString(const std::string& section, const std::string& key, std::string& value);
    ZelFWResult WriteIniString(const std::string& section, const std::string& key, const std::string& value);

    ZelFWResult GetInstruments(std::vector<std::string>* names, std::vector<std::string>* addresses);
    ZelFWResult GetHistory(std::vector<std::string>* names, std::vector<std::string>* addresses);
    ZelFWResult AddInstrument(const std::string& name, const std::string& address);
    ZelFWResult RemoveInstrument(const std::string& name);
    ZelFWResult ModifyInstrument(const std::string& oldName, const std::string& newName,
                                 const std::string& newAddress);
    ZelFWResult UpdateHistory(const std::string& name, const std::string& address);

    ZelFWResult GetFWFilesPath(std::string& path);
    ZelFWResult SetFWFilesPath(const std::string& path);
    ZelFWResult GetReportFile(std::string& file);
    ZelFWResult SetReportFile(const std::string& file);

    [[nodiscard]] const std::string& GetFileName() const { return m_FileName; }
    // Why the last operation that failed with 0xA00710C1 failed: the file, and what was wrong with it.
    [[nodiscard]] std::string GetLastError() const;
    // "HistorySize" as the last list operation read it.
    [[nodiscard]] int GetHistorySize() const { return m_HistorySize; }

private:
    friend class ZelFWConfigDestroyer;
    static ZelFWConfig* m_pInstance;
    static ZelFWConfigDestroyer m_Destroyer;

    // Keeps the cause of the INI failure being handled and returns 0xA00710C1.
    ZelFWResult IniFailure();
    void LoadLists(const ZelFWIniDocument& doc);
    // One read-check-change of the file; the lists are loaded from it first.
    ZelFWResult Change(const std::function<ZelFWResult(ZelFWIniDocument&)>& change);
    void PutAtHistoryHead(ZelFWIniDocument& doc, const std::string& name, const std::string& address);
    ZelFWResult Add(ZelFWIniDocument& doc, const std::string& name, const std::string& address);
    void Remove(ZelFWIniDocument& doc, int at);

    std::string m_FileName;
    std::unique_ptr<ZelFWIniFile> m_pIniFile;
    std::vector<std::string> m_InstrNames;
    std::vector<std::string> m_InstrAddresses;
    std::vector<std::string> m_HistNames;
    std::vector<std::string> m_HistAddresses;
    int m_HistorySize = 0;
    mutable std::mutex m_ErrorMutex;
    std::string m_LastError;
};
