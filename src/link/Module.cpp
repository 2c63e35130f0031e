/*
 * Keeps one module's descriptor bytes and the name and serial cut from them, a table of unit
 * descriptors, and the channels made from that table. The table, the channel list and the module
 * object pointer share m_Lock, while the removal and destruction states are atomics that can be
 * read without it. Channels are added by NewChannel and leave through RemoveChannel or Destroy,
 * and both take them off the list under the lock but destroy them after releasing it.
 */
#include "link/Module.hpp"

#include "link/Channel.hpp"
#include "link/CuDesc.hpp"
#include "link/Tracer.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

namespace tarvo::link {

CModule::CModule(CTarvoInstr* instr, const std::uint8_t* descriptor, int length, bool slave)
    : m_pInstr(instr), m_bSlave(slave) {
    // Clamping keeps the copy inside m_Descriptor: a length of 40 is stored as 33, a negative one
    // as 0.
    m_DescriptorLength = std::clamp(length, 0, MAX_DESCRIPTOR);
    if (descriptor != nullptr && m_DescriptorLength > 0) {
        std::memcpy(m_Descriptor, descriptor, static_cast<size_t>(m_DescriptorLength));
    }
    // Texts that are not terminated inside the descriptor end at its end.
    int pos = 1;
    // Starts at pos and leaves pos behind the terminator. With the six bytes 01 'A' 'B' 00 '7' 00,
    // the name runs from 1 to 3 ("AB") and pos becomes 4; the serial then runs from 4 to 5 ("7").
    auto takeText = [&](std::string& out) {
        int start = pos;
        while (pos < m_DescriptorLength && m_Descriptor[pos] != 0) {
            ++pos;
        }
        out.assign(reinterpret_cast<const char*>(m_Descriptor) + start, static_cast<size_t>(pos - start));
        ++pos;
    };
    takeText(m_Name);
    // A name that runs to the descriptor's end leaves pos beyond it, so the serial stays empty.
    if (pos < m_DescriptorLength) {
        takeText(m_Serial);
    }
}

CModule::~CModule() {
    // Does nothing when Destroy was called earlier. Here the weak references handed to the
    // channels no longer lock, whereas in an explicit Destroy they still can.
    Destroy();
}

int CModule::GetCuCount() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return static_cast<int>(m_CuDescs.size());
}

std::string CModule::GetCuName(int index) const {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (index < 0 || index >= static_cast<int>(m_CuDescs.size())) {
        return std::string();
    }
    return m_CuDescs[static_cast<size_t>(index)]->GetName();
}

std::shared_ptr<CCuDesc> CModule::GetCuDesc(int index) const {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (index < 0 || index >= static_cast<int>(m_CuDescs.size())) {
        return nullptr;
    }
    // The caller shares ownership, so the descriptor outlives a ClearCuDescs on another thread.
    return m_CuDescs[static_cast<size_t>(index)];
}

void CModule::ClearCuDescs() {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_CuDescs.clear();
}

void CModule::AddCuDesc(std::shared_ptr<CCuDesc> desc) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_CuDescs.push_back(std::move(desc));
}

std::shared_ptr<CChannel> CModule::NewChannel(int index) {
    std::lock_guard<std::mutex> lock(m_Lock);
    // The flag is tested under the lock that Destroy takes after setting it: a new channel is
    // either in the list before Destroy swaps it out, or refused here.
    if (m_bBeingDestroyed || index < 0 || index >= static_cast<int>(m_CuDescs.size())) {
        return nullptr;
    }
    // A weak reference, because the module already owns the channel and a strong one back would
    // keep both alive.
    auto channel = std::make_shared<CChannel>(m_CuDescs[static_cast<size_t>(index)], weak_from_this());
    m_Channels.push_back(channel);
    return channel;
}

void CModule::RemoveChannel(CChannel* channel) {
    std::shared_ptr<CChannel> held;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        // From here on the list belongs to Destroy, which destroys the channels itself.
        if (m_bBeingDestroyed) {
            return;
        }
        auto it = std::find_if(m_Channels.begin(), m_Channels.end(),
                               [channel](const std::shared_ptr<CChannel>& c) { return c.get() == channel; });
        if (it == m_Channels.end()) {
            return;
        }
        // Keeps the channel alive between leaving the list and Destroy below.
        held = *it;
        m_Channels.erase(it);
    }
    held->Destroy();
}

int CModule::GetChannelCount() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return static_cast<int>(m_Channels.size());
}

bool CModule::SameModule(const std::uint8_t* descriptor, int length) const {
    // The comparison is not symmetrical: a stored descriptor of 10 bytes can match a given one of
    // 12, whose last two bytes are ignored, but not one of 9.
    if (descriptor == nullptr || length < m_DescriptorLength) {
        return false;
    }
    return std::memcmp(m_Descriptor + 1, descriptor + 1, static_cast<size_t>(m_DescriptorLength - 1)) == 0;
}

void CModule::SetModuleObject(IModuleObject* object) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_pModuleObject = object;
}

IModuleObject* CModule::GetModuleObject() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_pModuleObject;
}

void CModule::Destroy() {
    // Only the first call does the work. A second one returns at once, perhaps while the first is
    // still closing channels; IsDestroyed turns true only at the end.
    if (m_bBeingDestroyed.exchange(true)) {
        return;
    }
    IModuleObject* object;
    std::vector<std::shared_ptr<CChannel>> channels;
    {
        // Nothing is added once m_bBeingDestroyed is set, so the list taken here is complete. The channels
        // are destroyed outside the lock: a close waits for delivery threads that may be handing an event
        // to a thread which needs this module next.
        std::lock_guard<std::mutex> lock(m_Lock);
        object = m_pModuleObject;
        // Cleared before DetachModule is called, so GetModuleObject already answers null by then.
        m_pModuleObject = nullptr;
        channels.swap(m_Channels);
    }
    if (object != nullptr) {
        object->DetachModule();
    }
    int count = static_cast<int>(channels.size());
    for (int i = 0; i < count; ++i) {
        try {
            // Has to precede Destroy, which otherwise would close the channel as if the module
            // were still there.
            if (m_bRemoved) {
                channels[static_cast<size_t>(i)]->SetRemoved(true);
            }
            channels[static_cast<size_t>(i)]->Destroy();
        } catch (const std::exception& e) {
            Tracer().Trace(tlError, "CModule::~CModule", "exception, msg = %s, num=%d, i=%d", e.what(), count,
                           i);
            break;
        }
    }
    channels.clear();
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_CuDescs.clear();
    }
    m_bDestroyed = true;
}

} // namespace tarvo::link
