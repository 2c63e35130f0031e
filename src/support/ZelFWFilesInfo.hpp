#pragma once
// The catalogue of firmware files in the firmware directory: what each file is for (module type,
// firmware system, target, revision, build), read from its header, and the question which files fit a
// module, answered as a sorted list of file names.
//
// Two file forms exist. Module firmware starts with optional "/* ... */" comments and a text header
// between two "#": tokens such as MAIN, TYPE="ABCDEF", REV="A.01.02", BLDN="12", TARGET="X". Control-
// module firmware has a 1024-byte binary header: product number (NUL-terminated, 259 bytes), header
// size (16 bit LE, 1024), file size (32 bit LE, the file's length), 3 bytes, revision (NUL-terminated,
// 756 bytes).

#include "support/ZelFWError.hpp"

#include <cstdint>
#include <string>
#include <vector>

enum TFWFileType : std::int32_t {
    fwtUnknown = 0,
    fwtModule = 1,
    fwtControlModule = 2,
};

enum TFWFileSystem : std::int32_t {
    fwsUnknown = 0,
    fwsResident = 1,
    fwsMain = 2,
    fwsCanSlave = 3,
    fwsBoot = 4,
};

namespace fileinfo {

// One catalogue entry.
class TFileInfo {
public:
    TFileInfo() = default;
    TFileInfo(std::string target, std::string moduleType, std::string rev, std::string name, std::string path,
              std::string build, TFWFileType fileType, TFWFileSystem fileSystem);
    virtual ~TFileInfo() = default;
    TFileInfo(const TFileInfo&) = default;
    TFileInfo& operator=(const TFileInfo&) = default;
    TFileInfo(TFileInfo&&) = default;
    TFileInfo& operator=(TFileInfo&&) = default;

    [[nodiscard]] const std::string& GetFileType() const { return m_ModuleType; }
    void SetFileType(const std::string& v) { Assign(m_ModuleType, v); }
    [[nodiscard]] const std::string& GetFileRev() const { return m_Rev; }
    void SetFileRev(const std::string& v) { Assign(m_Rev, v); }
    [[nodiscard]] const std::string& GetFileName() const { return m_Name; }
    void SetFileName(const std::string& v) { Assign(m_Name, v); }
    [[nodiscard]] const std::string& GetFilePath() const { return m_Path; }
    void SetFilePath(const std::string& v) { Assign(m_Path, v); }
    [[nodiscard]] const std::string& GetFileBuild() const { return m_Build; }
    void SetFileBuild(const std::string& v) { Assign(m_Build, v); }
    [[nodiscard]] const std::string& GetFileTarget() const { return m_Target; }
    void SetFileTarget(const std::string& v) { Assign(m_Target, v); }

    TFWFileType FileType = fwtUnknown;
    TFWFileSystem FileSystem = fwsUnknown;

private:
    static void Assign(std::string& field, const std::string& v) {
        if (field != v) {
            field = v;
        }
    }

    std::string m_ModuleType;
    std::string m_Rev;
    std::string m_Name;
    std::string m_Path;
    std::string m_Build;
    std::string m_Target;
};

} // namespace fileinfo

class ZelFWFilesInfo {
public:
    explicit ZelFWFilesInfo(std::string directory);
    virtual ~ZelFWFilesInfo() = default;

    [[nodiscard]] const std::string& GetFWDirectory() const { return m_FWDirectory; }
    // Takes effect with the next scan.
    void SetFWDirectory(const std::string& directory) { m_FWDirectory = directory; }

    // The catalogue in its current order.
    [[nodiscard]] const std::vector<fileinfo::TFileInfo>& GetEntries() const { return m_Files; }

    // Rebuilds the catalogue from the directory: 0, or 0xA0071018 when it is empty afterwards, or the
    // system error when the directory cannot be listed.
    ZelFWResult ScanAllFWFiles();
    // What the last scan could not read: the directory, or files that are there but cannot be opened
    // or read, each with the path and the reason. Files that are no firmware are not listed.
    [[nodiscard]] const std::vector<std::string>& GetScanProblems() const { return m_ScanProblems; }

    // Reads one file's header, either form. The out-values are set only on 0.
    static ZelFWResult FileInfo(const std::string& path, TFWFileType& fileType, TFWFileSystem& fileSystem,
                                std::string& target, std::string& moduleType, std::string& rev,
                                std::string& build);
    // Reads one binary-header file. The out-values are set only on 0.
    static ZelFWResult FileInfoTessaro(const std::string& path, TFWFileType& fileType,
                                       TFWFileSystem& fileSystem, std::string& target,
                                       std::string& moduleType, std::string& rev, std::string& build);
    // Finds a token of a text header; value is the raw (still quoted) value, empty for a flag.
    static bool GetToken(const std::string& header, const std::string& token, std::string& value);

    // The catalogue's order of two firmware versions: by revision, then by build, each compared byte by
    // byte (no numeric reading, so "A.01.10" comes before "A.01.9"). Negative, zero or positive as the
    // first comes before, with or after the second.
    static int CompareRevisions(const std::string& revA, const std::string& buildA, const std::string& revB,
                                const std::string& buildB);

    // The module type codes a header's joined "TYPE" value names: one per six characters, a shorter
    // remainder names no module.
    static std::vector<std::string> TypeCodes(const std::string& types);
    // Why FileInfo could not read a file that is there (the system's reason), or empty when the file
    // was read and is simply no firmware.
    static std::string ReadProblemOf(const std::string& path, ZelFWResult rc);

    // Appends to list the names of the files for a module, in the catalogue's order after sorting it by
    // (module type, revision, build) byte-wise, ascending or descending. Scans first when asked to or
    // when the catalogue is empty.
    ZelFWResult GetFileList(TFWFileType fileType, TFWFileSystem fileSystem, const std::string& target,
                            const std::string& moduleType, std::vector<std::string>* list, bool rescan,
                            bool descending);

    // No header is looked for beyond this many bytes from the start of a file.
    static constexpr std::size_t kMaxHeaderScan = 1024U * 1024U;
    static constexpr std::size_t kBinaryHeaderSize = 1024;

private:
    std::string m_FWDirectory;
    std::vector<fileinfo::TFileInfo> m_Files;
    std::vector<std::string> m_ScanProblems;
};
