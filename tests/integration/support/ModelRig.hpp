// The rig of the model tests: a private class registry with TarvoServer registered in it, a private
// application directory and report, a simulated lab whose ports the servers inherit, and a main-thread
// dispatcher whose loop the test runs while it waits.
#pragma once

#include "LabRig.hpp"
#include "simulator/SimProcess.hpp"
#include "support/ZelFWReporter.hpp"
#include "support/ZelFWUI.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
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
        auto job = std::make_shared<Job>();
        job->Work = work;
        std::unique_lock lock(m_Mutex);
        m_Queue.push_back(job);
        m_Changed.notify_all();
        m_Changed.wait(lock, [&] { return job->Done; });
    }

    void Post(std::function<void()> work) override {
        auto job = std::make_shared<Job>();
        job->Work = std::move(work);
        std::lock_guard lock(m_Mutex);
        m_Queue.push_back(job);
        m_Changed.notify_all();
    }

    // Runs queued work on this (the main) thread until done() holds or `seconds` have passed.
    bool PumpUntil(const std::function<bool()>& done, int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            if (done()) {
                return true;
            }
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(m_Mutex);
                m_Changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return !m_Queue.empty(); });
                if (!m_Queue.empty()) {
                    job = m_Queue.front();
                    m_Queue.pop_front();
                }
            }
            if (job) {
                job->Work();
                std::lock_guard lock(m_Mutex);
                job->Done = true;
                m_Changed.notify_all();
            }
            if (std::chrono::steady_clock::now() > end) {
                return done();
            }
        }
    }

private:
    struct Job {
        std::function<void()> Work;
        bool Done = false;
    };
    TestDispatcher() : m_Main(std::this_thread::get_id()) {}

    std::thread::id m_Main;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::deque<std::shared_ptr<Job>> m_Queue;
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
