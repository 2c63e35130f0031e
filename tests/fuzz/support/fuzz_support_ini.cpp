// Settings files are outside input (edited by hand, copied between machines): any text must parse,
// it must be written back unchanged when nothing was changed, and a value written into it must read back
// after the file is written and read again.

#include "support/ZelFWIniFile.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ZelFWIniDocument doc = ZelFWIniDocument::Parse(text);
    // A file that is not changed is written back byte for byte.
    if (doc.Serialize() != text) {
        std::abort();
    }
    for (const auto& section : doc.Sections()) {
        if (!doc.SectionExists(section)) {
            std::abort();
        }
        for (const auto& key : doc.SectionKeys(section)) {
            (void)doc.Read(section, key);
        }
    }

    // A write of names taken from the input: refused, or readable afterwards.
    const std::size_t cut = size / 3;
    const std::string section(text.substr(0, cut / 2));
    const std::string key(text.substr(cut / 2, cut - cut / 2));
    try {
        doc.Write(section, key, "fuzz value");
        const ZelFWIniDocument again = ZelFWIniDocument::Parse(doc.Serialize());
        if (again.Read(section, key) != std::optional<std::string>("fuzz value")) {
            std::abort();
        }
        doc.DeleteKey(section, key);
        doc.EraseSection(section);
    } catch (const ZelFWIniError&) {
    }

    // Well-formed names always work.
    doc.Write("Instruments", "Lab 1", "10.0.0.1");
    const ZelFWIniDocument again = ZelFWIniDocument::Parse(doc.Serialize());
    if (again.Read("instruments", "lab 1") != std::optional<std::string>("10.0.0.1")) {
        std::abort();
    }
    return 0;
}
