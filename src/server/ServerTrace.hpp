/*
 * Forwards trace calls and the trace file and level settings to one shared tracer, checking the
 * level before any formatting.
 */
#pragma once
// The server's trace calls go to the link engine's process-wide tracer.

#include "link/Tracer.hpp"

#include <string>

namespace tarvo::server {

// The arguments are copied into a printf-style call, so callers pass C strings and plain numbers
// matching the format.
template <typename... Args> void Trace(int level, const char* source, const char* format, Args... args) {
    if (::tarvo::link::Tracer().IsEnabled(level)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        ::tarvo::link::Tracer().Trace(level, source, format, args...);
#pragma GCC diagnostic pop
    }
}

inline void SetTraceFile(const std::string& name) {
    ::tarvo::link::Tracer().SetFile(name);
}
inline void SetTraceLevel(int level) {
    ::tarvo::link::Tracer().SetLevel(level);
}

} // namespace tarvo::server
