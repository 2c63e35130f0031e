// One module of the instrument with its unit descriptors and the channels made for them.
#pragma once

#include "link/Notify.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo::link {

class CTarvoInstr;
class CCuDesc;
class CChannel;

class CModule : public std::enable_shared_from_this<CModule> {
public:
    static constexpr int MAX_DESCRIPTOR = 33;
    static constexpr int MAX_UNITS = 32;

    // descriptor: the payload of a module descriptor reply (type byte, name, serial, further bytes).
    CModule(CTarvoInstr* instr, const std::uint8_t* descriptor, int length, bool slave);
    ~CModule();
    CModule(const CModule&) = delete;
    CModule& operator=(const CModule&) = delete;

    const std::string& GetName() const { return m_Name; }
    const std::string& GetSerial() const { return m_Serial; }
    std::string GetID() const { return m_Name + ":" + m_Serial; }
    bool IsSlave() const { return m_bSlave; }
    int GetCuCount() const;
    // The unit name at index; empty for a bad index.
    std::string GetCuName(int index) const;
    std::shared_ptr<CCuDesc> GetCuDesc(int index) const;
    // A new channel for the unit at index on every call; none for a bad index or a destroyed module.
    std::shared_ptr<CChannel> NewChannel(int index);
    // Destroys the channel (closing it) and drops it from the list; ignored while the module is destroyed.
    void RemoveChannel(CChannel* channel);
    int GetChannelCount() const;

    const std::uint8_t* GetDescriptor() const { return m_Descriptor; }
    int GetDescriptorLength() const { return m_DescriptorLength; }
    // Same module: equal bytes after the type byte, over this descriptor's length minus one.
    bool SameModule(const std::uint8_t* descriptor, int length) const;

    void ClearCuDescs();
    void AddCuDesc(std::shared_ptr<CCuDesc> desc);

    void SetModuleObject(IModuleObject* object);
    IModuleObject* GetModuleObject() const;
    void SetRemoved(bool removed) { m_bRemoved = removed; }
    bool IsRemoved() const { return m_bRemoved.load(); }
    bool IsDestroyed() const { return m_bDestroyed.load(); }
    // Destroys the channels (without close requests when removed), detaches the module object.
    void Destroy();
    CTarvoInstr* GetInstr() const { return m_pInstr; }

private:
    CTarvoInstr* m_pInstr;
    std::uint8_t m_Descriptor[MAX_DESCRIPTOR] = {};
    int m_DescriptorLength = 0;
    std::string m_Name;
    std::string m_Serial;
    bool m_bSlave;
    std::atomic<bool> m_bRemoved{false};
    std::atomic<bool> m_bBeingDestroyed{false};
    std::atomic<bool> m_bDestroyed{false};
    // The unit table, the channel list and the module object; never held while a channel closes.
    mutable std::mutex m_Lock;
    std::vector<std::shared_ptr<CCuDesc>> m_CuDescs;
    std::vector<std::shared_ptr<CChannel>> m_Channels;
    IModuleObject* m_pModuleObject = nullptr;
};

} // namespace tarvo::link
