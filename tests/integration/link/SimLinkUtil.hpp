// The test side of the link engine's integration tests: the simulator, a stand-in for the automation
// layer's main thread, and notification sinks that record what the engine reports.
#pragma once

#include "LabRig.hpp"
#include "link/Link.hpp"
#include "simulator/SimProcess.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace linktest {

using namespace tarvo::link;

// Polls a condition for up to timeoutMs; true as soon as it holds.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// The automation layer's main thread: calls from worker threads are carried to it and wait for it.
class Apartment {
public:
    Apartment() : m_Thread([this] { Run(); }) {}
    ~Apartment() {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_bStop = true;
        }
        m_Cond.notify_all();
        m_Thread.join();
    }
    void Call(std::function<void()> task) {
        std::mutex doneLock;
        std::condition_variable doneCond;
        bool done = false;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Tasks.push_back([&] {
                task();
                std::lock_guard<std::mutex> l(doneLock);
                done = true;
                doneCond.notify_all();
            });
        }
        m_Cond.notify_all();
        std::unique_lock<std::mutex> l(doneLock);
        doneCond.wait(l, [&] { return done; });
    }

private:
    void Run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(m_Lock);
                m_Cond.wait(lock, [this] { return m_bStop || !m_Tasks.empty(); });
                if (m_Tasks.empty()) {
                    return;
                }
                task = std::move(m_Tasks.front());
                m_Tasks.pop_front();
            }
            task();
        }
    }

    std::mutex m_Lock;
    std::condition_variable m_Cond;
    std::deque<std::function<void()>> m_Tasks;
    bool m_bStop = false;
    std::thread m_Thread;
};

// Stands in for the instrument object: events reach it on its apartment; on a time-out or out-of-sync
// error it disconnects first, as the object does.
class InstrumentSink : public IInstrumentNotify {
public:
    explicit InstrumentSink(CTarvoInstr* instr) : m_pInstr(instr) {}

    HRESULT FireError(int code) override {
        m_Apartment.Call([&] {
            if (code == teTimeout || code == teOutOfSync) {
                m_pInstr->Close();
            }
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Errors.push_back(code);
        });
        return m_Result;
    }
    HRESULT FireConfigChange(int reason, const std::string& moduleId) override {
        m_Apartment.Call([&] {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Changes.emplace_back(reason, moduleId);
        });
        return m_Result;
    }
    std::vector<int> Errors() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Errors;
    }
    std::vector<std::pair<int, std::string>> Changes() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Changes;
    }
    // A client that no longer accepts events.
    void Refuse() { m_Result = E_FAIL; }

private:
    CTarvoInstr* m_pInstr;
    Apartment m_Apartment;
    std::mutex m_Lock;
    std::vector<int> m_Errors;
    std::vector<std::pair<int, std::string>> m_Changes;
    std::atomic<HRESULT> m_Result{S_OK};
};

// Records every OnData payload.
class ChannelSink : public IChannelNotify {
public:
    HRESULT FireData(CVariant& data) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Data.emplace_back(data.array ? std::string(data.array->begin(), data.array->end()) : std::string());
        return m_Result.load();
    }
    void Refuse() { m_Result = E_FAIL; }
    std::vector<std::string> Data() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Data;
    }

private:
    std::mutex m_Lock;
    std::vector<std::string> m_Data;
    std::atomic<HRESULT> m_Result{S_OK};
};

inline std::unique_ptr<tarvo::sim::SimProcess> StartSim(const std::string& scenario) {
    std::string error;
    auto sim = testrig::StartLab(scenario, error);
    EXPECT_TRUE(sim) << error;
    return sim;
}

// Port and address for CTarvoInstr::Open from the simulator's ready line.
inline std::pair<int, std::string> Target(const tarvo::sim::SimProcess& sim, const std::string& name) {
    const tarvo::sim::SimEndpoint* e = sim.Find(name);
    if (e == nullptr) {
        return {0, ""};
    }
    if (e->lan) {
        return {0, e->address};
    }
    return {std::stoi(e->com.substr(3)), e->com};
}

} // namespace linktest
