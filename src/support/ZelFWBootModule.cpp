/*
 * Stands in for a module that cannot be talked to: transfers and commands are refused, revision
 * queries succeed with empty text, and connecting or disconnecting only flips a flag. Name,
 * identifier and slave state are stored once by the constructor and read back through the base
 * class getters.
 */
#include "support/ZelFWBootModule.hpp"

ZelFWBootModule::ZelFWBootModule(const std::string& Name, const std::string& Identifier,
                                 ZelFWInstrument* Owner) {
    {
        // The inner block limits the state lock to the base class's fields; Instrument is set
        // after its release.
        std::lock_guard state(m_StateLock);
        m_ModuleName = Name;
        m_ModuleID = Identifier;
        m_IsCanSlave = true;
        m_IsBootModule = true;
        m_IsVarnel = false;
    }
    Instrument = Owner;
}

ZelFWBootModule::~ZelFWBootModule() = default;

void ZelFWBootModule::ProcessBufferedEvent(tarvo::TComponent* /*Sender*/, const tarvo::Variant& /*Data*/) {}

// Sent is zeroed and Accepted cleared, so a caller that reads only the outputs also sees that
// nothing went out.
bool ZelFWBootModule::DownLoadBytes(const unsigned char* /*Bytes*/, int /*Length*/, sRC& rc, int& Sent) {
    Sent = 0;
    rc.Accepted = false;
    return false;
}

bool ZelFWBootModule::QueueDownLoad(const unsigned char* /*Bytes*/, int /*Length*/, sRC& rc) {
    rc.Accepted = false;
    return false;
}

bool ZelFWBootModule::DownLoadTessaroBytes(int /*Timeout*/, const unsigned char* /*Bytes*/, int /*Length*/,
                                           sRC& rc, int& Sent) {
    Sent = 0;
    rc.Accepted = false;
    return false;
}

bool ZelFWBootModule::InCommand(const std::string& /*Command*/, std::string& /*Reply*/, sRC& rc,
                                int /*Timeout*/, bool /*Evaluate*/) {
    rc.Accepted = false;
    return false;
}

ZelFWResult ZelFWBootModule::Disconnect() {
    m_BootConnected = false;
    return 0;
}

ZelFWResult ZelFWBootModule::Connect(const tarvo::ITarvoModulePtr& /*Module*/) {
    m_BootConnected = true;
    return 0;
}

// Empty text with result 0 means "no revision to show", not a failure; Query makes no difference.
ZelFWResult ZelFWBootModule::GetMainRev(std::string& Rev, bool /*Query*/) {
    Rev.clear();
    return 0;
}

ZelFWResult ZelFWBootModule::GetMainBuild(std::string& Build, bool /*Query*/) {
    Build.clear();
    return 0;
}

ZelFWResult ZelFWBootModule::GetResidentRev(std::string& Rev, bool /*Query*/) {
    Rev.clear();
    return 0;
}

ZelFWResult ZelFWBootModule::GetResidentBuild(std::string& Build, bool /*Query*/) {
    Build.clear();
    return 0;
}

// Changes nothing despite its name: it returns the stored name.
std::string ZelFWBootModule::SetModuleName() {
    return GetModuleName();
}

std::string ZelFWBootModule::SetModuleID() {
    return GetModuleID();
}

bool ZelFWBootModule::GetIsConnected() {
    return m_BootConnected;
}

bool ZelFWBootModule::SetIsCanSlave() {
    return GetIsCanSlave();
}
