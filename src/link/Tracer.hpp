// The trace log: one diagnostic text file per server process, one line per event.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#if defined(__GNUC__)
#define TARVO_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TARVO_PRINTF(fmt, args)
#endif

namespace tarvo::link {

// Trace levels; 0 switches tracing off.
enum : int { tlOff = 0, tlError = 1, tlWarning = 2, tlInfo = 3, tlDump = 4 };

class CTracer {
public:
    // The process's tracer (level 0, no file until configured).
    static CTracer& Instance();

    CTracer() = default;
    CTracer(const CTracer&) = delete;
    CTracer& operator=(const CTracer&) = delete;

    // An existing file without any write permission turns tracing off (the name becomes empty).
    void SetFile(const std::string& name);
    std::string GetFile() const;
    // The trace file is kept to this size: before a line that would take it past the limit, the file is
    // renamed to "<name>.1" (replacing an older one) and the line starts a new file. A line is never
    // split; a single line longer than the limit fills a file of its own.
    static constexpr std::uint64_t kDefaultSizeLimit = std::uint64_t{16} << 20;
    void SetSizeLimit(std::uint64_t bytes) { m_SizeLimit = bytes; }
    // Only 0..4 are taken; anything else leaves the level as it is.
    void SetLevel(int level);
    int GetLevel() const { return m_Level.load(std::memory_order_relaxed); }
    // True if a line of this level would be written (lets callers skip expensive arguments).
    bool IsEnabled(int level) const;

    void Trace(int level, const char* source, const char* format, ...) TARVO_PRINTF(4, 5);
    // As Trace, followed by a space and the hex dump of length bytes (nothing beyond 4096 bytes).
    void TraceData(int level, const char* source, const void* data, int length, const char* format, ...)
        TARVO_PRINTF(6, 7);
    static void AppendHexData(std::string& line, const void* data, int length);
    // "major.minor.release.build" of this build.
    static std::string GetVersionString();
    // The word of a level, ending in ", ".
    static const char* LevelWord(int level);

private:
    void WriteLine(int level, const char* source, const std::string& message, bool dump, const void* data,
                   int length);

    std::atomic<int> m_Level{0};
    std::atomic<bool> m_bHasFile{false};
    std::atomic<std::uint64_t> m_SizeLimit{kDefaultSizeLimit};
    mutable std::mutex m_Lock;
    std::string m_FileName;
};

// Shorthand for the process's tracer.
inline CTracer& Tracer() {
    return CTracer::Instance();
}

} // namespace tarvo::link
