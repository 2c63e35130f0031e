#include "link/Tracer.hpp"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarvo::link {

namespace {
std::string FormatV(const char* format, va_list args) {
    char small[512];
    va_list copy;
    va_copy(copy, args);
    // The analyzer does not see the caller's va_start behind args.
    int n = std::vsnprintf(small, sizeof(small), format, copy); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(copy);
    if (n < 0) {
        return std::string();
    }
    if (static_cast<size_t>(n) < sizeof(small)) {
        return std::string(small, static_cast<size_t>(n));
    }
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), static_cast<size_t>(n));
}
} // namespace

CTracer& CTracer::Instance() {
    static CTracer tracer;
    return tracer;
}

void CTracer::SetFile(const std::string& name) {
    std::string stored = name;
    struct stat st {};
    if (!name.empty() && ::stat(name.c_str(), &st) == 0 &&
        (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        // A read-only file is the user's way to switch tracing off.
        stored.clear();
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    m_FileName = stored;
    m_bHasFile = !stored.empty();
}

std::string CTracer::GetFile() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_FileName;
}

void CTracer::SetLevel(int level) {
    if (level >= 0 && level <= 4) {
        m_Level = level;
    }
}

bool CTracer::IsEnabled(int level) const {
    int current = m_Level.load(std::memory_order_relaxed);
    return current != 0 && level <= current && m_bHasFile.load(std::memory_order_relaxed);
}

const char* CTracer::LevelWord(int level) {
    switch (level) {
    case 1:
        return "Error, ";
    case 2:
        return "Warning, ";
    case 3:
        return "Info, ";
    case 4:
        return "Dump, ";
    default:
        return "Undefined, ";
    }
}

void CTracer::Trace(int level, const char* source, const char* format, ...) {
    if (!IsEnabled(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::string message = FormatV(format, args);
    va_end(args);
    WriteLine(level, source, message, false, nullptr, 0);
}

void CTracer::TraceData(int level, const char* source, const void* data, int length, const char* format,
                        ...) {
    if (!IsEnabled(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::string message = FormatV(format, args);
    va_end(args);
    WriteLine(level, source, message, true, data, length);
}

void CTracer::AppendHexData(std::string& line, const void* data, int length) {
    if (data == nullptr || length < 0 || length > 4096) {
        return;
    }
    static const char digits[] = "0123456789ABCDEF";
    const auto* bytes = static_cast<const unsigned char*>(data);
    line.reserve(line.size() + 4 + static_cast<size_t>(length) * 3);
    line += "HEX ";
    for (int i = 0; i < length; ++i) {
        line += digits[bytes[i] >> 4];
        line += digits[bytes[i] & 0x0F];
        line += ' ';
    }
}

void CTracer::WriteLine(int level, const char* source, const std::string& message, bool dump,
                        const void* data, int length) {
    // The line is built before the lock is taken; only the file access is serialised.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[64] = "";
    char time[64] = "";
    std::strftime(date, sizeof(date), "%x", &local);
    std::strftime(time, sizeof(time), "%X", &local);

    std::string line;
    line.reserve(96 + message.size());
    line += date;
    line += ", ";
    line += time;
    line += ", ";
    line += std::to_string(level);
    line += ", ";
    line += LevelWord(level);
    line += source != nullptr ? source : "";
    line += ", ";
    line += message;
    if (dump) {
        line += ' ';
        AppendHexData(line, data, length);
    }
    line += "\r\n";

    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_FileName.empty()) {
        return;
    }
    // Mode 0666 as filtered by the umask; the file is never held open between lines.
    int fd = ::open(m_FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return;
    }
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) {
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

std::string CTracer::GetVersionString() {
    char text[64];
    // The project's patch number is the build; this system has no separate release number.
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", TARVO_VERSION_MAJOR, TARVO_VERSION_MINOR, 0,
                  TARVO_VERSION_PATCH);
    return text;
}

} // namespace tarvo::link
