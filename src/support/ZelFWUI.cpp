/*
 * Holds the process-wide provider and dispatcher in atomic pointers, so threads can read them
 * while another replaces one, and writes console lines directly, bypassing stdio's buffer.
 */
#include "support/ZelFWUI.hpp"

#include <atomic>
#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
std::atomic<ZelFWUIProvider*> g_Provider{nullptr};
std::atomic<ZelFWMainThreadDispatcher*> g_Dispatcher{nullptr};
} // namespace

void ZelFWSetUIProvider(ZelFWUIProvider* provider) {
    g_Provider.store(provider);
}
ZelFWUIProvider* ZelFWGetUIProvider() {
    return g_Provider.load();
}
void ZelFWSetMainThreadDispatcher(ZelFWMainThreadDispatcher* dispatcher) {
    g_Dispatcher.store(dispatcher);
}
ZelFWMainThreadDispatcher* ZelFWGetMainThreadDispatcher() {
    return g_Dispatcher.load();
}

void ZelFWConsoleLine(const std::string& text) {
    std::string line = text;
    line.push_back('\n');
    std::size_t done = 0;
    // A write may take only part: after 3 of 10 bytes the next call asks for the remaining 7.
    while (done < line.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) {
            // Only an interrupted call is retried; other errors drop the rest unreported.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

bool ZelFWIsMainThread() {
    if (ZelFWMainThreadDispatcher* d = g_Dispatcher.load()) {
        return d->IsMainThread();
    }
    // On Linux the initial thread's id equals the process id.
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}
