#pragma once
// Settings files in the Windows INI (private profile) form with the profile functions' semantics:
// section and key names compare case-insensitively, the first section and the first key of a name
// win, blanks around names and values are dropped and a value enclosed in matching quotes loses them,
// deleting a key leaves the bare section line, every write reaches the file at once. Every change
// replaces the whole file atomically (temporary file, fsync, rename), so that a crash or a full disk
// leaves either the old or the new file, never a torn one.
//
// Errors are thrown as ZelFWIniError; callers of the library see only result codes.

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class ZelFWIniError : public std::runtime_error {
public:
    ZelFWIniError(const std::string& what, int err) : std::runtime_error(what), m_Errno(err) {}
    [[nodiscard]] int Errno() const { return m_Errno; }

private:
    int m_Errno;
};

// The text of an INI file in memory. Keeps every line that it does not change as it was, comments and
// blank lines included.
class ZelFWIniDocument {
public:
    ZelFWIniDocument() = default;
    static ZelFWIniDocument Parse(std::string_view text);
    [[nodiscard]] std::string Serialize() const;

    [[nodiscard]] std::vector<std::string> Sections() const;
    [[nodiscard]] bool SectionExists(std::string_view section) const;
    // Key names of the section in file order, each name once.
    [[nodiscard]] std::vector<std::string> SectionKeys(std::string_view section) const;
    [[nodiscard]] std::optional<std::string> Read(std::string_view section, std::string_view key) const;

    // Sets a value, creating the section (at the end) and the key (behind the section's last entry).
    // Throws ZelFWIniError for a name or value that the file form cannot hold.
    void Write(std::string_view section, std::string_view key, std::string_view value);
    // Removes the key's line; the section line stays. False when there was no such key.
    bool DeleteKey(std::string_view section, std::string_view key);
    // Removes the section line and all its lines. False when there was no such section.
    bool EraseSection(std::string_view section);

private:
    struct Span {
        std::size_t Header; // index of the section line
        std::size_t End;    // one past the section's last line
    };
    [[nodiscard]] std::optional<Span> FindSection(std::string_view section) const;
    [[nodiscard]] std::optional<std::size_t> FindKey(const Span& span, std::string_view key) const;

    std::vector<std::string> m_Lines;
    std::string m_LineEnd = "\n";
};

class ZelFWIniFile {
public:
    explicit ZelFWIniFile(std::string fileName);

    [[nodiscard]] const std::string& FileName() const { return m_FileName; }

    bool SectionExists(std::string_view section);
    bool ValueExists(std::string_view section, std::string_view key);
    std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultValue);
    // A value that is not a decimal integer in the 32-bit range gives the default.
    int ReadInteger(std::string_view section, std::string_view key, int defaultValue);
    // Replaces keys with the section's key names.
    void ReadSection(std::string_view section, std::vector<std::string>& keys);
    std::vector<std::string> ReadSections();

    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int value);
    void DeleteKey(std::string_view section, std::string_view key);
    void EraseSection(std::string_view section);

    // The whole file as it is now, for reading several values consistently.
    ZelFWIniDocument Snapshot();

    // Applies several changes as one replacement of the file.
    void Update(const std::function<void(ZelFWIniDocument&)>& change);

    // Files larger than this are refused as settings files.
    static constexpr std::size_t kMaxFileSize = 16U * 1024U * 1024U;

private:
    ZelFWIniDocument Load() const;
    void Store(const std::string& text) const;

    std::string m_FileName;
    std::mutex m_Mutex;
};
