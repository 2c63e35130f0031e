#include "link/Tracer.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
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

// Opens the trace file for one line of `length` bytes. Several server processes (one per instrument)
// trace to the same file, so the file's size is looked at, and the file rotated, only under an flock
// of the file that every writer takes before it writes. A writer that waited for the lock while another
// renamed the file away finds that the name now stands for another file and opens that one, so nothing
// is written to "<name>.1" after its rotation and a line never straddles two files. Returns the locked
// descriptor, or -1 (the line is then dropped, as any line the tracer cannot write).
int OpenForLine(const std::string& name, std::uint64_t length, std::uint64_t limit) {
    // More rounds than this only if other processes rotate the file again and again in between.
    for (int round = 0; round < 8; ++round) {
        // Mode 0666 as filtered by the umask; the file is never held open between lines.
        const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            return -1;
        }
        int locked = ::flock(fd, LOCK_EX);
        while (locked != 0 && errno == EINTR) {
            locked = ::flock(fd, LOCK_EX);
        }
        struct stat held {};
        if (locked != 0 || ::fstat(fd, &held) != 0) {
            // No locks on this file system: O_APPEND still keeps lines whole, only the size goes unwatched.
            return fd;
        }
        struct stat named {};
        if (::stat(name.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
            // Rotated (or deleted) between the open and the lock.
            ::close(fd);
            continue;
        }
        const auto size = static_cast<std::uint64_t>(held.st_size);
        if (size == 0 || size + length <= limit) {
            return fd;
        }
        if (::rename(name.c_str(), (name + ".1").c_str()) != 0) {
            // A directory that does not let us rename: the trace grows rather than losing lines.
            return fd;
        }
        ::close(fd);
    }
    return -1;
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
    const int fd = OpenForLine(m_FileName, line.size(), m_SizeLimit.load(std::memory_order_relaxed));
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
