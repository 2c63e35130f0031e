#pragma once
// A program run on a real pseudo-terminal of a given size, and what a person would have seen of it:
// a small terminal that keeps its screen and its scrollback and knows the few sequences a progress
// view uses (carriage return, line feed, cursor up, erase line, erase below).

#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace mlift::test {

class Terminal {
public:
    Terminal(int columns, int lines)
        : m_Columns(columns), m_Lines(lines), m_Screen(static_cast<std::size_t>(lines)) {}

    void Feed(const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                std::size_t end = i + 2;
                while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7e)) {
                    ++end;
                }
                if (end < bytes.size()) {
                    Control(bytes.substr(i + 2, end - i - 2), bytes[end]);
                }
                i = end;
            } else if (c == '\r') {
                m_Column = 0;
            } else if (c == '\n') {
                LineFeed();
            } else if (static_cast<unsigned char>(c) >= 0x20) {
                if (m_Column >= m_Columns) {
                    // The terminal wraps: what was written no longer fits its line.
                    m_Wrapped = true;
                    m_Column = 0;
                    LineFeed();
                }
                std::string& line = m_Screen[static_cast<std::size_t>(m_Row)];
                if (line.size() <= static_cast<std::size_t>(m_Column)) {
                    line.resize(static_cast<std::size_t>(m_Column) + 1, ' ');
                }
                line[static_cast<std::size_t>(m_Column++)] = c;
            }
        }
    }

    // The scrollback and then the screen, each line without its trailing blanks.
    std::vector<std::string> Everything() const {
        std::vector<std::string> all = m_Scrollback;
        all.insert(all.end(), m_Screen.begin(), m_Screen.end());
        for (auto& line : all) {
            line.erase(line.find_last_not_of(' ') + 1);
        }
        return all;
    }
    bool Wrapped() const { return m_Wrapped; }

private:
    void LineFeed() {
        if (++m_Row == m_Lines) {
            m_Scrollback.push_back(m_Screen.front());
            m_Screen.erase(m_Screen.begin());
            m_Screen.emplace_back();
            m_Row = m_Lines - 1;
        }
    }

    void Control(const std::string& params, char final) {
        const int n = params.empty() ? 1 : std::atoi(params.c_str());
        std::string& line = m_Screen[static_cast<std::size_t>(m_Row)];
        switch (final) {
        case 'A':
            m_Row = std::max(0, m_Row - n);
            break;
        case 'K':
            line = params == "2" ? std::string() : line.substr(0, static_cast<std::size_t>(m_Column));
            break;
        case 'J':
            line = line.substr(0, std::min(line.size(), static_cast<std::size_t>(m_Column)));
            for (std::size_t r = static_cast<std::size_t>(m_Row) + 1; r < m_Screen.size(); ++r) {
                m_Screen[r].clear();
            }
            break;
        default:
            break;
        }
    }

    int m_Columns;
    int m_Lines;
    std::vector<std::string> m_Screen;
    std::vector<std::string> m_Scrollback;
    int m_Row = 0;
    int m_Column = 0;
    bool m_Wrapped = false;
};

struct TerminalRun {
    int Code = -1;
    std::string Bytes; // everything the program wrote to the terminal
};

// Runs argv on a new pseudo-terminal of columns x lines with TERM set to `term`; waits (bounded) for
// its end.
inline TerminalRun RunOnTerminal(const std::vector<std::string>& argv, int columns, int lines,
                                 const std::string& term) {
    TerminalRun run;
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(lines);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        ::setenv("TERM", term.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0) {
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{master, POLLIN, 0};
        if (::poll(&readable, 1, 200) <= 0) {
            continue;
        }
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break; // the program and everything it started closed the terminal
        }
        run.Bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace mlift::test
