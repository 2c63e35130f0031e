// What the link engine tells the automation layer above it, and the values it reports.
#pragma once

#include "base/Enumerations.hpp"
#include "base/HResult.hpp"
#include "link/Variant.hpp"

#include <cstdint>
#include <string>

namespace tarvo::link {

// The automation interface's enumerations, defined once below every layer: connect results of
// CTarvoInstr::Open and the transports (ConnectError, with 1 for success), error events of a connection
// (TarvoError; there is no 5) and configuration-change reasons.
using enum ::tarvo::ConnectError;
using enum ::tarvo::TarvoError;
using enum ::tarvo::ConfigChangeReason;
using ::tarvo::ConfigChangeReason;
using ::tarvo::ConnectError;
using ::tarvo::TarvoError;
inline constexpr ConnectError ceSuccess = ceUnspecified;

// Results in the HRESULT convention (negative is failure), the values every layer shares.
using ::tarvo::E_FAIL;
using ::tarvo::HRESULT;
using ::tarvo::S_OK;
inline bool Failed(HRESULT hr) {
    return hr < 0;
}

// Implemented by the instrument object. Called on the connection's event worker, one call at a time;
// each call returns when the object has passed the event to its clients. A failure result means no
// client accepted the event, and the server process then ends itself.
class IInstrumentNotify {
public:
    virtual ~IInstrumentNotify() = default;
    virtual HRESULT FireError(int errorCode) = 0;
    virtual HRESULT FireConfigChange(int reason, const std::string& moduleId) = 0;
};

// Implemented by the channel object. Called on a channel's delivery thread for every received message
// when data events are on; data is in and out (the client may replace it).
class IChannelNotify {
public:
    virtual ~IChannelNotify() = default;
    virtual HRESULT FireData(CVariant& data) = 0;
};

// The automation object that shows a module or channel; told when its record is destroyed, on the thread
// that destroys it, so that it answers with empty values from then on.
class IModuleObject {
public:
    virtual ~IModuleObject() = default;
    virtual void DetachModule() = 0;
};

class IChannelObject {
public:
    virtual ~IChannelObject() = default;
    virtual void DetachChannel() = 0;
};

// Wakes a caller that waits on an event loop instead of blocking in a queue (the non-waiting attempts of
// CCuIO and CChannel). Called by whatever thread adds to the queue, abandons or destroys it, after the
// queue's lock is released; it must not block, and it may come when nobody waits any more.
class IArrival {
public:
    virtual ~IArrival() = default;
    virtual void Signal() = 0;
};

} // namespace tarvo::link
