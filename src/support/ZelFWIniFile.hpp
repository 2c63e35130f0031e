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
#include <unordered_map>
#include <utility>
#include <vector>

class ZelFWIniError : public std::runtime_error {
public:
    ZelFWIniError(const std::string& what, int err) : std::runtime_error(what), m_Errno(err) {}
    [[nodiscard]] int Errno() const { return m_Errno; }

private:
    int m_Errno;
};

// The text of an INI file in memory. Keeps every line that it does not change as it was, byte for byte
// (comments, blank lines and line ends included). Sections and keys are indexed, so that reading a whole
// section or writing one key costs time in proportion to the file's size, however many keys it holds.
class ZelFWIniDocument {
public:
    ZelFWIniDocument() = default;
    static ZelFWIniDocument Parse(std::string_view text);
    [[nodiscard]] std::string Serialize() const;

    [[nodiscard]] std::vector<std::string> Sections() const;
    [[nodiscard]] bool SectionExists(std::string_view section) const;
    // Key names of the section in file order, each name once.
    [[nodiscard]] std::vector<std::string> SectionKeys(std::string_view section) const;
    // Keys and values of the section in file order, each key once (its first entry).
    [[nodiscard]] std::vector<std::pair<std::string, std::string>>
    SectionEntries(std::string_view section) const;
    [[nodiscard]] std::optional<std::string> Read(std::string_view section, std::string_view key) const;
    // Whether a change was made since the text was parsed.
    [[nodiscard]] bool Modified() const { return m_Modified; }

    // Sets a value, creating the section (at the end) and the key (behind the section's last entry).
    // Throws ZelFWIniError for a name or value that the file form cannot hold.
    void Write(std::string_view section, std::string_view key, std::string_view value);
    // Removes the key's line; the section line stays. False when there was no such key.
    bool DeleteKey(std::string_view section, std::string_view key);
    // Removes the section line and all its lines. False when there was no such section.
    bool EraseSection(std::string_view section);

private:
    // One line of the file: its text and the bytes that ended it ("\n", "\r\n", ...; empty for a last
    // line without a line break), so that a rewrite keeps every line it does not change byte for byte.
    struct Line {
        std::string Text;
        std::string End;
    };
    struct Section {
        Line Header;
        std::string Name;
        std::vector<Line> Lines;
        // Folded key name -> index in Lines of the first entry of that name.
        std::unordered_map<std::string, std::size_t> Keys;
        // Indices in Lines of the first entry of each key, in file order.
        std::vector<std::size_t> KeyLines;
        void IndexKeys();
    };
    // Names compare case-insensitively and without their blanks: this is the form they are looked up in.
    static std::string Fold(std::string_view name);
    void IndexSections();
    [[nodiscard]] const Section* FindSection(std::string_view section) const;
    [[nodiscard]] Section* FindSection(std::string_view section);

    std::vector<Line> m_Preamble; // lines before the first section
    std::vector<Section> m_Sections;
    // Folded section name -> index in m_Sections of the first section of that name.
    std::unordered_map<std::string, std::size_t> m_SectionIndex;
    std::string m_LineEnd = "\n";
    bool m_Modified = false;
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
    // The same rule for a text already read.
    static int ParseInteger(std::string_view text, int defaultValue);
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
    [[nodiscard]] std::string TooBig() const;
    ZelFWIniDocument Load() const;
    std::string LoadText() const;
    void Store(const std::string& text) const;

    std::string m_FileName;
    std::mutex m_Mutex;
};
