// Small helpers shared by the link engine's tests: temporary trace files and byte literals.
#pragma once

#include "link/Tracer.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace linktest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

// A trace file of its own for one test, at the given level; tracing is off again afterwards, and the
// file size limit is the default one.
class ScopedTrace {
public:
    explicit ScopedTrace(int level = 4) {
        char pattern[] = "/tmp/tarvo-link-test-XXXXXX";
        m_Dir = ::mkdtemp(pattern);
        m_File = m_Dir + "/Tarvo.log";
        tarvo::link::Tracer().SetFile(m_File);
        tarvo::link::Tracer().SetLevel(level);
    }
    ~ScopedTrace() {
        tarvo::link::Tracer().SetLevel(0);
        tarvo::link::Tracer().SetFile("");
        tarvo::link::Tracer().SetSizeLimit(tarvo::link::CTracer::kDefaultSizeLimit);
        std::error_code ec;
        std::filesystem::remove_all(m_Dir, ec);
    }
    ScopedTrace(const ScopedTrace&) = delete;
    ScopedTrace& operator=(const ScopedTrace&) = delete;

    const std::string& File() const { return m_File; }
    const std::string& Dir() const { return m_Dir; }
    std::string Text() const { return ReadText(m_File); }
    bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }
    int Count(const std::string& needle) const { return CountOf(Text(), needle); }

private:
    std::string m_Dir;
    std::string m_File;
};

} // namespace linktest
