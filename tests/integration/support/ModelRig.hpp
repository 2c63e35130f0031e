// The rig of the model tests: a private class registry with TarvoServer registered in it, a private
// application directory and report, a simulated lab whose ports the servers inherit, and a main-thread
// dispatcher whose loop the test runs while it waits.
#pragma once

#include "LabRig.hpp"
#include "simulator/SimProcess.hpp"
#include "support/ZelFWReporter.hpp"
#include "support/ZelFWUI.hpp"
#include "support/ZelFWWorkQueue.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace model::test {

using testproc::BinDir;
using testproc::RunProgram;
using testproc::ServerChildren;

// The main-thread dispatcher of the tests: work handed to it waits in a queue until the test's thread
// pumps it. It lives for the whole process, since a hand-over may still be in its queue when a test
// ends.
class TestDispatcher : public ZelFWMainThreadDispatcher {
public:
    static TestDispatcher& Instance() {
        static auto* dispatcher = new TestDispatcher(); // never destroyed: see above
        return *dispatcher;
    }

    [[nodiscard]] bool IsMainThread() const override { return std::this_thread::get_id() == m_Main; }

    void Synchronize(const std::function<void()>& work) override {
        bool done = false;
        m_Work.Post([&] {
            // The caller is released also when the work throws.
            try {
                work();
            } catch (...) {
            }
            std::lock_guard lock(m_Mutex);
            done = true;
            m_Done.notify_all();
        });
        std::unique_lock lock(m_Mutex);
        m_Done.wait(lock, [&] { return done; });
    }

    void Post(std::function<void()> work) override { m_Work.Post(std::move(work)); }

    // Runs queued work on this (the main) thread until done() holds or `seconds` have passed.
    bool PumpUntil(const std::function<bool()>& done, int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            if (done()) {
                return true;
            }
            m_Work.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
            m_Work.RunOne();
            if (std::chrono::steady_clock::now() > end) {
                return done();
            }
        }
    }

private:
    TestDispatcher() : m_Main(std::this_thread::get_id()) {}

    std::thread::id m_Main;
    ZelFWWorkQueue m_Work;
    std::mutex m_Mutex;
    std::condition_variable m_Done;
};

// Polls until `done` holds or the deadline passes, running main-thread work meanwhile.
inline bool WaitFor(const std::function<bool()>& done, int seconds = 30) {
    return TestDispatcher::Instance().PumpUntil(done, seconds);
}

class Rig {
public:
    // Sets up the registry, application directory and report for this process and starts the lab.
    static std::unique_ptr<tarvo::sim::SimProcess> Start(const std::string& scenario, std::string& error) {
        if (Root().empty()) {
            Root() = testrig::MakePrivateRegistry("zelfw-model", error);
            if (Root().empty()) {
                return nullptr;
            }
            ZelFWReporter::Instance()->Init(ReportPath());
            ZelFWSetMainThreadDispatcher(&TestDispatcher::Instance());
        }
        return testrig::StartLab(scenario, error);
    }

    static std::string& Root() {
        static std::string root;
        return root;
    }
    static std::string ReportPath() { return Root() + "/report.txt"; }
    static std::string ReportText() {
        std::ifstream in(ReportPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

} // namespace model::test
