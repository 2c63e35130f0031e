// The simulated lab for an operator core that runs in the test's own process.
#pragma once

#include "OperatorRig.hpp"
#include "operator/MliftEventLoop.hpp"
#include "operator/MliftOperator.hpp"
#include "support/ZelFWConfig.hpp"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace mlift::test {

// Starts the lab with its addresses in the environment, no instrument configured and `firmware` as the
// firmware directory; empty, with `error` saying why, when it cannot.
inline std::unique_ptr<tarvo::sim::SimProcess> StartCoreLab(const std::string& lab,
                                                            const std::string& firmware, std::string& error) {
    auto sim = testrig::StartLab(lab, error);
    if (!sim) {
        return sim;
    }
    ZelFWConfig* config = ZelFWConfig::Instance();
    std::vector<std::string> names;
    config->GetInstruments(&names, nullptr);
    for (const auto& n : names) {
        config->RemoveInstrument(n);
    }
    if (config->SetFWFilesPath(firmware) != 0) {
        error = "cannot make " + firmware + " the firmware directory";
        sim.reset();
    }
    return sim;
}

// A test with a lab, a core and the core's main loop in this process.
class CoreLab : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(Rig::Setup(error)) << error;
    }

    // The lab, then an initialised core that tells `listener`; no instrument is configured yet.
    void StartCore(const std::string& lab, MliftOperatorListener* listener,
                   const std::string& firmware = Rig::Firmware()) {
        std::string error;
        m_Sim = StartCoreLab(lab, firmware, error);
        ASSERT_TRUE(m_Sim) << error;
        m_Loop = std::make_unique<MliftEventLoop>();
        m_Core = std::make_unique<MliftOperator>(listener);
        ASSERT_GE(m_Core->Init(), 0);
    }

    void TearDown() override {
        m_Core.reset();
        m_Loop.reset();
        m_Sim.reset();
    }

    // Runs the main thread's events until done or the time is up.
    bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        m_Loop->RunUntil([&] { return done() || std::chrono::steady_clock::now() > end; });
        return done();
    }

    std::unique_ptr<tarvo::sim::SimProcess> m_Sim;
    std::unique_ptr<MliftEventLoop> m_Loop;
    std::unique_ptr<MliftOperator> m_Core;
};

} // namespace mlift::test
