#pragma once
// The per-user class registry: what the object broker's registry was for the server's classes.
//
// One directory per user ($TARVO_REGISTRY_DIR, else $XDG_DATA_HOME/tarvo/classes, else
// ~/.local/share/tarvo/classes) holds one file per class key ("CLSID/{guid}") and one per ProgID key
// ("ProgID/Tarvo.TarvoInstrument"), each a list of "Key=Value" lines with the values of the registry
// table. The broker starts whatever executable an entry names, so the directory and its files must
// belong to the user and must not be writable by anybody else; entries that fail that check are
// treated as not registered.
//
// Beside it lies the system registry of an installed system ($TARVO_SYSTEM_REGISTRY_DIR, else the
// installed data directory's tarvo/classes), which the packages write with the installed server's path,
// so that a new user needs no set-up step. A class the user's registry does not hold is looked up
// there; the user's entry wins. A system entry is trusted only when it, its folders and every folder
// above them belong to root and are writable by nobody else.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

struct ClassEntry {
    std::string clsid;
    std::string progId;
    std::string description;
    std::string localServer32; // the start command: quoted executable path, then " /Automation"
    std::string threadingModel;
    std::string version;
    std::string typeLib;
};

class ClassRegistry {
public:
    static constexpr const char* kDirVariable = "TARVO_REGISTRY_DIR";
    static constexpr const char* kSystemDirVariable = "TARVO_SYSTEM_REGISTRY_DIR";

    // Whose rules a registry follows: a user's own (owned by the user, private) or the system's
    // (owned by root, readable by everyone).
    enum class Scope { User, System };

    // The registry of the current user (the environment decides the directory).
    ClassRegistry();
    explicit ClassRegistry(std::string directory, Scope scope = Scope::User);

    // The system registry of this installation; its directory is empty when there is none.
    static ClassRegistry System();

    const std::string& Directory() const { return m_dir; }

    // Writes the class key and the ProgID key of one class; false with a reason on failure.
    bool Register(const ClassEntry& entry, std::string* error = nullptr);
    // Removes the class key and the ProgID key; removing what is not there is no failure.
    bool Unregister(const std::string& clsid, const std::string& progId, std::string* error = nullptr);

    // Looks a class up by its GUID ("{...}") or its ProgID. Nothing when it is not registered or the
    // entry fails the ownership check (`error` says which).
    std::optional<ClassEntry> Lookup(const std::string& clsidOrProgId, std::string* error = nullptr) const;

    // The start command of a LocalServer32 value as an argument vector: a quoted or a bare
    // executable path, then the white-space separated switches.
    static std::vector<std::string> SplitCommand(const std::string& command);
    // The LocalServer32 value for an executable: the path in double quotes when it holds white space
    // (so the command still starts), then " /Automation". Nothing for a path that cannot be written
    // that way (a double quote or a line break in it).
    static std::optional<std::string> ServerCommand(const std::string& executable);

private:
    std::optional<std::map<std::string, std::string>> ReadKey(const std::string& path, std::string* error,
                                                              bool* absent = nullptr) const;
    std::optional<ClassEntry> LookupHere(const std::string& clsidOrProgId, std::string* error,
                                         bool* absent) const;
    bool Trusted(const std::string& path, bool directory, std::string* error, bool* absent = nullptr) const;
    bool WriteKey(const std::string& path, const std::map<std::string, std::string>& values,
                  std::string* error) const;
    bool EnsureDirectory(const std::string& path, std::string* error) const;

    std::string m_dir;
    Scope m_scope = Scope::User;
    // Where the user's registry sends a class it does not hold (empty: nowhere).
    std::string m_systemDir;
};

} // namespace tarvo
