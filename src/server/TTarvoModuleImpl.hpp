#pragma once
// A module object: one module of the instrument and its communication units. Lives on the main
// thread; a module that left the directory answers with empty texts, 0, false and no objects.

#include "link/Channel.hpp"
#include "link/Module.hpp"
#include "tarvo.capnp.h"

#include <memory>

namespace tarvo::server {

struct ModuleObjects;

class TTarvoModuleImpl final : public rpc::TarvoModule::Server {
public:
    // `objects` is the instrument's table of module objects (none for an object made on its own).
    TTarvoModuleImpl(std::shared_ptr<link::CModule> module, std::shared_ptr<ModuleObjects> objects = nullptr);
    ~TTarvoModuleImpl();

    // A new reference to this object.
    rpc::ITarvoModule::Client Self() { return thisCap(); }

    kj::Promise<void> getName(GetNameContext context) override;
    kj::Promise<void> getSerial(GetSerialContext context) override;
    kj::Promise<void> getNumChannels(GetNumChannelsContext context) override;
    kj::Promise<void> getChannelName(GetChannelNameContext context) override;
    kj::Promise<void> getChannel(GetChannelContext context) override;
    kj::Promise<void> findChannel(FindChannelContext context) override;
    kj::Promise<void> getID(GetIDContext context) override;
    kj::Promise<void> getSlave(GetSlaveContext context) override;

private:
    // The module while it is in the directory, else none.
    link::CModule* Live() const;
    // A channel object for a new channel of this module; nothing for none.
    static kj::Maybe<rpc::ITarvoChannel::Client> ChannelObject(std::shared_ptr<link::CChannel> channel);
    template <typename Func, typename T> kj::Promise<T> OnModule(T absent, Func&& func);
    template <typename Body> kj::Promise<void> Member(const char* member, Body&& body);

    std::shared_ptr<link::CModule> m_module;
    std::shared_ptr<ModuleObjects> m_objects;
};

} // namespace tarvo::server
