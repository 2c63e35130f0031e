/*
 * Finds the firmware files in one directory, reads type, revision, build and target from their
 * headers, and lists the names that fit a request. ScanAllFWFiles fills m_Files through FileInfo,
 * which reads a text header between two "#" or falls back to the fixed binary header; files it
 * could not read are noted in m_ScanProblems. GetFileList scans when it has no entries or is told
 * to, then sorts and filters m_Files. Below the public methods, read errors travel as thrown errno
 * values, which FileInfo and FileInfoTessaro turn into result codes.
 */
#include "support/ZelFWFilesInfo.hpp"

#include "support/ZelFWAppDir.hpp"
#include "support/ZelFWSupportPackage.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using fileinfo::TFileInfo;

namespace {

// A header's type field is a run of codes of this length without separators; TypeCodes cuts it.
constexpr std::size_t kTypeCodeLength = 6;

// Closes a descriptor on every way out.
class Fd {
public:
    // Takes over the descriptor. A negative value is allowed and means there is nothing to close,
    // so the result of OpenFirmware can be passed in unchecked.
    explicit Fd(int fd) : m_Fd(fd) {}
    ~Fd() {
        if (m_Fd >= 0) {
            ::close(m_Fd);
        }
    }
    // A copy would close the same number twice, and by then the number may belong to another open
    // file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int Get() const { return m_Fd; }

private:
    int m_Fd;
};

// Relies on the GNU strerror_r, which returns the text; it is copied into the string before buf
// goes out of scope.
std::string SystemText(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof buf);
}

// Why a listed file could not be read, or nothing when it was read and is simply no firmware.
std::string ReadProblem(const std::string& path, ZelFWResult rc) {
    // OpenFirmware reports a failed open and a file that is not regular with the same code and
    // does not pass on errno, so the file is opened once more to learn the reason.
    if (rc == ZELFW_E_FILE_OPEN) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            return SystemText(errno);
        }
        ::close(fd);
        // It opens now, so there is no open error to name; a FIFO or device ends up here.
        return {};
    }
    // A read error that was thrown as errno and came back as a system code.
    if (ZelFWIsSystemCode(rc)) {
        return ZelFWCodeText(rc);
    }
    // The remaining codes, such as ZELFW_E_NO_TEXT_HEADER, say that the content is no firmware,
    // which is not a read problem.
    return {};
}

// Opens a firmware file for reading. Only regular files count: a FIFO or a device would block or never
// end.
int OpenFirmware(const std::string& path, struct stat& st) {
    // O_NONBLOCK keeps the open from waiting for the other end of a FIFO, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    // Checking the open descriptor instead of the path ensures that the file tested is the file
    // read. The size in st is later compared by BinaryHeader.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Byte-wise reading of a file start through a buffer; read errors are thrown as errno.
class ByteReader {
public:
    // Borrows the descriptor; the caller's Fd closes it.
    explicit ByteReader(int fd) : m_Fd(fd) {}

    // The next byte, or -1 at the end of the file or of the part that is looked at.
    int Next() {
        if (m_Pos == m_Len) {
            // Tested just before a refill, so the bytes read can pass the limit by up to 4095.
            if (m_Total >= ZelFWFilesInfo::kMaxHeaderScan) {
                return -1;
            }
            ssize_t n = 0;
            do {
                n = ::read(m_Fd, m_Buf, sizeof m_Buf);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                throw errno;
            }
            if (n == 0) {
                return -1;
            }
            m_Pos = 0;
            m_Len = static_cast<std::size_t>(n);
            m_Total += m_Len;
        }
        // Going through unsigned char returns a byte 0xFF as 255, which keeps it apart from the -1
        // for the end.
        return static_cast<unsigned char>(m_Buf[m_Pos++]);
    }

private:
    int m_Fd;
    char m_Buf[4096];
    std::size_t m_Pos = 0;
    std::size_t m_Len = 0;
    std::size_t m_Total = 0;
};

// Repeats short reads until the buffer is full. A result below size means that the file ended;
// errors are thrown as errno.
std::size_t ReadUpTo(int fd, unsigned char* buf, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buf + got, size - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw errno;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Reads the fixed header: module type from offset 0, header size at 259, file size at 261 and
// revision from 268. The output parameters are written after all checks have passed, so a refused
// file leaves them unchanged.
ZelFWResult BinaryHeader(int fd, const struct stat& st, TFWFileType& fileType, TFWFileSystem& fileSystem,
                         std::string& target, std::string& moduleType, std::string& rev, std::string& build) {
    unsigned char hdr[ZelFWFilesInfo::kBinaryHeaderSize];
    // FileInfo comes here after its ByteReader has already moved the file position by up to a
    // whole buffer.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        throw errno;
    }
    if (ReadUpTo(fd, hdr, sizeof hdr) != sizeof hdr) {
        return ZELFW_E_NO_BINARY_HEADER;
    }
    // Both sizes are stored with the low byte first: the bytes 0x00 0x04 give 0x0400 = 1024. The
    // casts before the shifts keep a high top byte out of the sign bit of an int.
    const unsigned headerSize = hdr[259] | (static_cast<unsigned>(hdr[260]) << 8);
    const std::uint32_t fileSize = hdr[261] | (static_cast<std::uint32_t>(hdr[262]) << 8) |
                                   (static_cast<std::uint32_t>(hdr[263]) << 16) |
                                   (static_cast<std::uint32_t>(hdr[264]) << 24);
    // These two sizes are what identifies the format, so a file that was cut short or extended is
    // refused as well.
    if (headerSize != ZelFWFilesInfo::kBinaryHeaderSize || static_cast<off_t>(fileSize) != st.st_size) {
        return ZELFW_E_NO_BINARY_HEADER;
    }
    const char* text = reinterpret_cast<const char*>(hdr);
    fileType = fwtControlModule;
    fileSystem = fwsMain;
    // The limits cover fields that fill their space without a terminator. The revision's 756 bytes
    // from 268 end at 1024, so kBinaryHeaderSize must not be smaller than that.
    moduleType.assign(text, ::strnlen(text, 259));
    rev.assign(text + 268, ::strnlen(text + 268, 756));
    // This header has no build or target, so values left over from the caller are removed.
    build.clear();
    target.clear();
    return ZELFW_S_OK;
}

// A missing token gives the same result as an empty value, because GetToken clears raw before it
// searches.
std::string Unquoted(const std::string& header, const char* token) {
    std::string raw;
    std::string value;
    ZelFWFilesInfo::GetToken(header, token, raw);
    ZelFWUnQuoteString(raw, value);
    return value;
}

} // namespace

// Six strings in a row are not checked against a mix-up by the compiler. ScanAllFWFiles passes the
// bare file name as name and the directory as path.
TFileInfo::TFileInfo(std::string target, std::string moduleType, std::string rev, std::string name,
                     std::string path, std::string build, TFWFileType fileType, TFWFileSystem fileSystem)
    : FileType(fileType), FileSystem(fileSystem), m_ModuleType(std::move(moduleType)), m_Rev(std::move(rev)),
      m_Name(std::move(name)), m_Path(std::move(path)), m_Build(std::move(build)),
      m_Target(std::move(target)) {}

// Just keeps the directory; it is first read by a scan.
ZelFWFilesInfo::ZelFWFilesInfo(std::string directory) : m_FWDirectory(std::move(directory)) {}

// Finds "token=value" or a bare flag. A hit counts at the point where the search starts or behind
// a blank, and if "=", "," or the end follows. For TYPE in "TYPE2=X, TYPE=Y" the hit at 0 is
// passed over because "2" follows; the hit at 9 stands behind a blank and gives Y.
bool ZelFWFilesInfo::GetToken(const std::string& header, const std::string& token, std::string& value) {
    value.clear();
    // An empty token would be found at the same place again and again, and the loop would not end.
    if (token.empty()) {
        return false;
    }
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = header.find(token, from);
        if (at == std::string::npos) {
            return false;
        }
        const std::size_t behind = at + token.size();
        const bool beforeOk = at == from || header[at - 1] == ' ';
        const int after = behind < header.size() ? static_cast<unsigned char>(header[behind]) : -1;
        if (beforeOk && after == '=') {
            const std::size_t start = behind + 1;
            const std::size_t comma = header.find(',', start);
            // The value runs to the next comma, quoted or not, and keeps its quotes; Unquoted
            // handles those.
            value = header.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            return true;
        }
        // A flag without a value counts as found and leaves value empty.
        if (beforeOk && (after == -1 || after == ',')) {
            return true;
        }
        from = behind;
    }
}

// Reads the binary header directly, without looking for a text header first.
ZelFWResult ZelFWFilesInfo::FileInfoTessaro(const std::string& path, TFWFileType& fileType,
                                            TFWFileSystem& fileSystem, std::string& target,
                                            std::string& moduleType, std::string& rev, std::string& build) {
    struct stat st {};
    const Fd fd(OpenFirmware(path, st));
    if (fd.Get() < 0) {
        return ZELFW_E_FILE_OPEN;
    }
    try {
        return BinaryHeader(fd.Get(), st, fileType, fileSystem, target, moduleType, rev, build);
    } catch (int err) {
        return ZelFWSystemError(err);
    } catch (...) {
        return ZelFWLastSystemError();
    }
}

// Reads byte by byte with two states, inComment and inHeader. The first "#" outside a comment
// opens the header and the second closes it; then the collected text is evaluated and the outputs
// are set. On failure the outputs keep their values.
ZelFWResult ZelFWFilesInfo::FileInfo(const std::string& path, TFWFileType& fileType,
                                     TFWFileSystem& fileSystem, std::string& target, std::string& moduleType,
                                     std::string& rev, std::string& build) {
    struct stat st {};
    const Fd fd(OpenFirmware(path, st));
    if (fd.Get() < 0) {
        return ZELFW_E_FILE_OPEN;
    }
    try {
        ByteReader in(fd.Get());
        std::string header;
        bool inHeader = false;
        bool inComment = false;
        for (int c = in.Next(); c >= 0; c = in.Next()) {
            switch (c) {
            // Line ends are dropped inside the header too, so a header may span lines, whose parts
            // are joined without a blank.
            case '\r':
            case '\n':
                break;
            case '#':
                if (inComment) {
                    break;
                }
                if (!inHeader) {
                    inHeader = true;
                    break;
                }
                // Blanks before the closing "#" belong to no value: left on, they would hide a flag
                // at the end or stay in the last value behind its quote.
                while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) {
                    header.pop_back();
                }
                fileType = fwtModule;
                // Stays when none of the four flags is present; the file still counts as firmware.
                fileSystem = fwsUnknown;
                {
                    std::string flag;
                    // The order decides when a header has several flags: MAIN wins over RESIDENT,
                    // then SLAVE, then BOOT.
                    if (GetToken(header, "MAIN", flag)) {
                        fileSystem = fwsMain;
                    } else if (GetToken(header, "RESIDENT", flag)) {
                        fileSystem = fwsResident;
                    } else if (GetToken(header, "SLAVE", flag)) {
                        fileSystem = fwsCanSlave;
                    } else if (GetToken(header, "BOOT", flag)) {
                        fileSystem = fwsBoot;
                    }
                }
                // Both fields form one run of codes, so a TYPE whose length is not a multiple of
                // six would shift the cuts in TYPE2.
                moduleType = Unquoted(header, "TYPE") + Unquoted(header, "TYPE2");
                rev = Unquoted(header, "REV");
                build = Unquoted(header, "BLDN");
                target = Unquoted(header, "TARGET");
                return ZELFW_S_OK;
            case '/':
                if (in.Next() != '*') {
                    return ZELFW_E_NO_TEXT_HEADER;
                }
                inComment = true;
                break;
            case '*':
                if (!inComment) {
                    return ZELFW_E_NO_TEXT_HEADER;
                }
                if (in.Next() == '/') {
                    inComment = false;
                }
                break;
            default:
                if (inComment) {
                    break;
                }
                if (inHeader) {
                    header.push_back(static_cast<char>(c));
                    break;
                }
                // No text header: perhaps a control-module file.
                return BinaryHeader(fd.Get(), st, fileType, fileSystem, target, moduleType, rev, build);
            }
        }
        // The file or the scanned part ended before a closing "#"; an empty file ends here too.
        return ZELFW_E_NO_TEXT_HEADER;
    } catch (int err) {
        return ZelFWSystemError(err);
    } catch (...) {
        return ZelFWLastSystemError();
    }
}

// Builds both lists anew. The names are collected first, so the directory is closed before the
// files are opened.
ZelFWResult ZelFWFilesInfo::ScanAllFWFiles() {
    m_Files.clear();
    m_ScanProblems.clear();
    std::vector<std::string> names;
    DIR* dir = ::opendir(m_FWDirectory.c_str());
    if (dir == nullptr) {
        // Not the same as an empty directory: the operator must learn that the files are there but out
        // of reach (permissions, a share that is gone).
        const int err = errno;
        m_ScanProblems.push_back("firmware directory " + m_FWDirectory + ": " + SystemText(err));
        return ZelFWSystemError(err);
    }
    {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own
        while (const dirent* e = ::readdir(dir)) {
            // Hidden files and directories are not firmware files; links count when they lead to a
            // regular file.
            if (e->d_name[0] == '.') {
                continue;
            }
            if (e->d_type == DT_REG) {
                names.emplace_back(e->d_name);
            } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
                // Some file systems do not fill in d_type, so the type is asked for here; stat
                // follows links, and a dangling one fails and is left out.
                struct stat st {};
                if (::stat(ZelFWJoinPath(m_FWDirectory, e->d_name).c_str(), &st) == 0 &&
                    S_ISREG(st.st_mode)) {
                    names.emplace_back(e->d_name);
                }
            }
        }
        ::closedir(dir);
    }
    // A file that fails does not stop the scan, and the variables are new for each file, so
    // nothing carries over from the one before.
    for (const auto& name : names) {
        TFWFileType type = fwtUnknown;
        TFWFileSystem system = fwsUnknown;
        std::string target;
        std::string moduleType;
        std::string rev;
        std::string build;
        const std::string path = ZelFWJoinPath(m_FWDirectory, name);
        const ZelFWResult rc = FileInfo(path, type, system, target, moduleType, rev, build);
        if (ZelFWFailed(rc)) {
            // Files that are no firmware are skipped silently; one that cannot be read is named.
            if (const std::string why = ReadProblem(path, rc); !why.empty()) {
                m_ScanProblems.push_back("firmware file " + path + ": " + why);
            }
            continue;
        }
        // An entry without a type code fits any module type in GetFileList.
        if (moduleType.empty()) {
            m_Files.emplace_back(target, "", rev, name, m_FWDirectory, build, type, system);
            continue;
        }
        // A file for two module types gets two entries with the same name.
        for (const std::string& code : TypeCodes(moduleType)) {
            m_Files.emplace_back(target, code, rev, name, m_FWDirectory, build, type, system);
        }
    }
    // Files that could not be read do not change this result; they show in m_ScanProblems.
    return m_Files.empty() ? ZELFW_E_NO_FW_FILE : ZELFW_S_OK;
}

// A rest shorter than six characters is dropped: 14 characters give two codes, and five give none.
std::vector<std::string> ZelFWFilesInfo::TypeCodes(const std::string& types) {
    std::vector<std::string> codes;
    for (std::size_t at = 0; at + kTypeCodeLength <= types.size(); at += kTypeCodeLength) {
        codes.push_back(types.substr(at, kTypeCodeLength));
    }
    return codes;
}

std::string ZelFWFilesInfo::ReadProblemOf(const std::string& path, ZelFWResult rc) {
    return ReadProblem(path, rc);
}

// Compares as text, character by character, so numbers sort by value if they have the same width,
// as in "1.09" before "1.10". The build decides between equal revisions.
int ZelFWFilesInfo::CompareRevisions(const std::string& revA, const std::string& buildA,
                                     const std::string& revB, const std::string& buildB) {
    if (const int byRev = revA.compare(revB); byRev != 0) {
        return byRev;
    }
    return buildA.compare(buildB);
}

ZelFWResult ZelFWFilesInfo::GetFileList(TFWFileType fileType, TFWFileSystem fileSystem,
                                        const std::string& target, const std::string& moduleType,
                                        std::vector<std::string>* list, bool rescan, bool descending) {
    // An empty list is scanned again on the next call, so a directory that had no firmware is
    // looked at anew.
    if (rescan || m_Files.empty()) {
        const ZelFWResult rc = ScanAllFWFiles();
        if (ZelFWFailed(rc)) {
            return rc;
        }
    }
    // Without a list the call just makes sure that the files have been scanned.
    if (list == nullptr) {
        return ZELFW_S_OK;
    }
    // Sorts m_Files itself, by type code and then by revision. Entries without a type code come
    // first, so in descending order the newest file for the exact type leads and the general ones
    // follow at the end.
    std::stable_sort(m_Files.begin(), m_Files.end(), [](const TFileInfo& a, const TFileInfo& b) {
        if (a.GetFileType() != b.GetFileType()) {
            return a.GetFileType() < b.GetFileType();
        }
        return CompareRevisions(a.GetFileRev(), a.GetFileBuild(), b.GetFileRev(), b.GetFileBuild()) < 0;
    });
    // Descending order also reverses the order of equal keys.
    if (descending) {
        std::reverse(m_Files.begin(), m_Files.end());
    }
    // Names are appended without their directory and list is not cleared. If nothing fits, it
    // stays as it was and the result is still ZELFW_S_OK.
    for (const auto& f : m_Files) {
        if ((f.GetFileType().empty() || f.GetFileType() == moduleType) && f.FileType == fileType &&
            f.FileSystem == fileSystem && f.GetFileTarget() == target) {
            list->push_back(f.GetFileName());
        }
    }
    return ZELFW_S_OK;
}
