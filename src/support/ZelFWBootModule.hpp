#pragma once
// A boot module: a CAN slave waiting in its boot system behind an instrument's access point. It has no
// server object and no channels; the operator program makes one when the access point reports it, to
// show it and to choose firmware for it. Commands for it go to the access point, so every exchange on
// this object is refused without touching the instrument.

#include "support/ZelFWModule.hpp"

#include <string>

class ZelFWBootModule : public ZelFWModule {
public:
    // Name is the boot module's type, Identifier type + ":" + serial. It counts as a connected CAN
    // slave and boot module; it is not entered into the instrument's module map.
    ZelFWBootModule(const std::string& Name, const std::string& Identifier, ZelFWInstrument* Owner);
    ~ZelFWBootModule() override;

    void ProcessBufferedEvent(tarvo::TComponent* Sender, const tarvo::Variant& Data) override;
    bool DownLoadBytes(const unsigned char* Bytes, int Length, sRC& rc, int& Sent) override;
    bool QueueDownLoad(const unsigned char* Bytes, int Length, sRC& rc) override;
    bool DownLoadTessaroBytes(int Timeout, const unsigned char* Bytes, int Length, sRC& rc,
                              int& Sent) override;
    bool InCommand(const std::string& Command, std::string& Reply, sRC& rc, int Timeout,
                   bool Evaluate) override;
    ZelFWResult Disconnect() override;
    ZelFWResult Connect(const tarvo::ITarvoModulePtr& Module) override;
    ZelFWResult GetMainRev(std::string& Rev, bool Query) override;
    ZelFWResult GetMainBuild(std::string& Build, bool Query) override;
    ZelFWResult GetResidentRev(std::string& Rev, bool Query) override;
    ZelFWResult GetResidentBuild(std::string& Build, bool Query) override;
    std::string SetModuleName() override;
    std::string SetModuleID() override;
    bool GetIsConnected() override;
    bool SetIsCanSlave() override;

private:
    std::atomic<bool> m_BootConnected{true};
};
