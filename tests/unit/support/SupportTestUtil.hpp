#pragma once
// Small helpers for the support library's tests: a private temporary directory, whole-file reading and
// writing.

#include "TestProcess.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

namespace supporttest {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zelfw-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_Path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_Path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::string& Path() const { return m_Path; }
    [[nodiscard]] std::string operator/(const std::string& name) const { return m_Path + "/" + name; }

private:
    std::string m_Path;
};

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using testproc::ScopedEnv;

// Points the application directory at a private temporary directory for the lifetime of the object.
class AppHome {
public:
    AppHome() { ::setenv("MLIFT_HOME", m_Dir.Path().c_str(), 1); }
    ~AppHome() { ::unsetenv("MLIFT_HOME"); }
    AppHome(const AppHome&) = delete;
    AppHome& operator=(const AppHome&) = delete;
    [[nodiscard]] std::string Dir() const { return m_Dir.Path() + "/"; }

private:
    TempDir m_Dir;
};

} // namespace supporttest

namespace supporttest {
// A readable, stable test name from a case's text: quotes and blanks become letters.
inline std::string CaseName(const std::string& text) {
    if (text.empty()) {
        return "empty";
    }
    std::string out;
    for (char c : text) {
        out += c == '"' ? 'q' : (c == ' ' ? '_' : (c == '\n' || c == '\r' ? 'n' : c));
    }
    return out;
}
} // namespace supporttest
