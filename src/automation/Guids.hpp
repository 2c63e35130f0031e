#pragma once
// The fixed identifiers of the type library "Tarvo", its interfaces and classes. Server, proxy and
// registry all take them from here; once published they never change.

#include <string_view>

namespace tarvo::guids {

constexpr std::string_view LIBID_Tarvo = "{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B01}";
constexpr int TarvoMajorVersion = 1;
constexpr int TarvoMinorVersion = 0;
constexpr std::string_view TarvoHelpString = "Tarvo Library 3.0";

constexpr std::string_view IID_ITarvoInstrument = "{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B10}";
constexpr std::string_view IID_ITarvoInstrument2 = "{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B11}";
constexpr std::string_view IID_ITarvoModule = "{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B12}";
constexpr std::string_view IID_ITarvoChannel = "{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B13}";
constexpr std::string_view DIID_ITarvoInstrumentEvents = "{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B14}";
constexpr std::string_view DIID_ITarvoChannelEvents = "{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B15}";
constexpr std::string_view IID_IInstrumentNotify = "{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B16}";
constexpr std::string_view IID_IChannelNotify = "{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B17}";
constexpr std::string_view GUID_NULL = "{00000000-0000-0000-0000-000000000000}";

constexpr std::string_view CLSID_TarvoInstrument = "{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B20}";
constexpr std::string_view CLSID_TarvoModule = "{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B21}";
constexpr std::string_view CLSID_TarvoChannel = "{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B22}";

// One registered class: what REGSERVER writes and the broker reads.
struct ClassInfo {
    std::string_view clsid;
    std::string_view progId;
    std::string_view description;
};

// The server module's classes in their order.
constexpr ClassInfo TarvoClasses[] = {
    {CLSID_TarvoInstrument, "Tarvo.TarvoInstrument", "Tarvo Instrument"},
    {CLSID_TarvoModule, "Tarvo.TarvoModule", "Tarvo Module"},
    {CLSID_TarvoChannel, "Tarvo.TarvoChannel", "Tarvo Channel"},
};

} // namespace tarvo::guids
