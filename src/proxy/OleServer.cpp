/*
 * Creates server objects for client components and carries their events back. GetServer opens a
 * connection, asks its class factory for an object and gives up after a time limit. ConnectEvents
 * registers a sink with that object. An event then arrives on the RPC thread, is checked there,
 * moves to the connection's event queue, and reaches the component through SinkTarget, whose
 * HRESULT travels back as the reply. DisconnectEvents first cuts the sink off from the component
 * and then tells the server. Sinks hold the shared SinkTarget instead of the component, so they
 * may outlive it.
 */
#include "proxy/OleServer.hpp"

#include "automation/Broker.hpp"
#include "automation/Guids.hpp"
#include "automation/VariantWire.hpp"
#include "base/Enumerations.hpp"
#include "proxy/RpcRuntime.hpp"

#include <algorithm>
#include <csignal>

namespace tarvo {

namespace detail {

// What an event sink calls into. The lock covers only the binding of the event to the component's
// handler: once Detach has returned no handler starts, and Detach never waits for a handler that is
// running (it may be waiting for the very thread that disconnects).
struct SinkTarget {
    explicit SinkTarget(TOleServer* c) : component(c) {}

    // Answers S_OK when the component is detached or has no handler, so an event nobody wants does
    // not look like a failure to the server. E_FAIL means that binding the parameters or the
    // handler itself threw.
    HRESULT Invoke(int dispId, std::vector<Variant>& params) {
        std::function<void()> call;
        {
            std::lock_guard lock(mutex);
            if (component == nullptr) {
                return S_OK;
            }
            try {
                // Detach takes the same mutex, so the pointer cannot be cleared while BindEvent is
                // using it.
                call = component->BindEvent(dispId, params);
            } catch (...) {
                return E_FAIL;
            }
        }
        if (!call) {
            return S_OK;
        }
        try {
            // The mutex is free here, and it is not recursive: a handler that disconnects its own
            // component comes back into Detach on this thread and would deadlock if it were still
            // held.
            call();
            return S_OK;
        } catch (...) {
            // A handler that throws has refused the event.
            return E_FAIL;
        }
    }

    void Detach() {
        std::lock_guard lock(mutex);
        component = nullptr;
    }

    std::mutex mutex;
    // Guarded by the mutex; null once detached, and never set again.
    TOleServer* component;
};

namespace {

// Event sinks live on the RPC thread; each hands its event to the event queue of its server
// connection and answers with the handler's result.
class InstrumentEventSink final : public rpc::ITarvoInstrumentEvents::Server {
public:
    InstrumentEventSink(std::shared_ptr<SinkTarget> target, std::shared_ptr<EventQueue> events)
        : m_target(std::move(target)), m_events(std::move(events)) {}

    // An unknown code is refused on the RPC thread and never reaches the event queue.
    kj::Promise<void> onError(OnErrorContext context) override {
        const std::int32_t code = context.getParams().getErrorCode();
        if (!ToTarvoError(code)) {
            context.getResults().setHr(E_INVALIDARG);
            return kj::READY_NOW;
        }
        // The task owns copies of what it needs because it runs on another thread, perhaps after
        // this sink is gone. The continuation runs back on the RPC thread, where the call context
        // may be touched.
        return m_events
            ->Post<HRESULT>([target = m_target, code] {
                std::vector<Variant> params{Variant::FromInt(code)};
                return target->Invoke(1, params);
            })
            .then([context](HRESULT hr) mutable { context.getResults().setHr(hr); });
    }

    kj::Promise<void> onConfigChange(OnConfigChangeContext context) override {
        const std::int32_t reason = context.getParams().getReason();
        if (!ToConfigChangeReason(reason)) {
            context.getResults().setHr(E_INVALIDARG);
            return kj::READY_NOW;
        }
        auto id = context.getParams().getModuleID();
        // The text reader points into the request message, so the queue's thread gets its own
        // copy.
        std::string moduleId(id.cStr(), id.size());
        return m_events
            ->Post<HRESULT>([target = m_target, reason, moduleId] {
                std::vector<Variant> params{Variant::FromInt(reason), Variant::FromText(moduleId)};
                return target->Invoke(2, params);
            })
            .then([context](HRESULT hr) mutable { context.getResults().setHr(hr); });
    }

private:
    std::shared_ptr<SinkTarget> m_target;
    std::shared_ptr<EventQueue> m_events;
};

class ChannelEventSink final : public rpc::ITarvoChannelEvents::Server {
public:
    ChannelEventSink(std::shared_ptr<SinkTarget> target, std::shared_ptr<EventQueue> events)
        : m_target(std::move(target)), m_events(std::move(events)) {}

    kj::Promise<void> onData(OnDataContext context) override {
        auto data = DecodeVariant(context.getParams().getData());
        if (!data) {
            context.getResults().setHr(E_INVALIDARG);
            return kj::READY_NOW;
        }
        // Brings the result code and the changed variant back to the RPC thread together.
        struct Outcome {
            HRESULT hr;
            Variant data;
        };
        return m_events
            ->Post<Outcome>([target = m_target, value = std::move(*data)]() mutable {
                // The handler gets the variant by reference and may change it; that is what the
                // server sees when the call returns.
                std::vector<Variant> params{Variant::ByRef(std::move(value))};
                // Invoke has to finish before params[0] is read, otherwise the reply would miss
                // the handler's changes.
                Outcome outcome{target->Invoke(1, params), Variant()};
                outcome.data = params[0].Innermost();
                return outcome;
            })
            .then([context](Outcome&& outcome) mutable {
                auto results = context.getResults();
                results.setHr(outcome.hr);
                // The variant is sent back whatever the result code, so a refused event also
                // returns its data.
                EncodeVariant(outcome.data, results.initData());
            });
    }

private:
    std::shared_ptr<SinkTarget> m_target;
    std::shared_ptr<EventQueue> m_events;
};

} // namespace
} // namespace detail

// The owner deletes its components with delete, so a component given an owner must come from new.
TComponent::TComponent(TComponent* owner) : m_owner(owner) {
    if (m_owner != nullptr) {
        m_owner->m_owned.push_back(this);
    }
}

TComponent::~TComponent() {
    // Owned components go first, newest first.
    while (!m_owned.empty()) {
        TComponent* child = m_owned.back();
        m_owned.pop_back();
        // With the owner cleared, the child's destructor does not search the list that is being
        // emptied here.
        child->m_owner = nullptr;
        delete child;
    }
    if (m_owner != nullptr) {
        auto& siblings = m_owner->m_owned;
        // A component destroyed before its owner leaves the list, or the owner would delete it a
        // second time.
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
}

TOleServer::TOleServer(TComponent* owner) : TComponent(owner) {}

// Only cuts the sink off; the unadvise call belongs to DisconnectEvents.
TOleServer::~TOleServer() {
    if (m_sinkTarget) {
        m_sinkTarget->Detach();
    }
}

// GetServer and ConnectEvents dereference FServerData, so the override has to set it before either
// is called.
void TOleServer::Init() {
    InitServerData();
}

// Unlike SinkTarget::Invoke, this takes no lock and lets a handler's exception reach the caller.
void TOleServer::InvokeEvent(int dispId, std::vector<Variant>& params) {
    if (auto call = BindEvent(dispId, params)) {
        call();
    }
}

std::function<void()> TOleServer::BindEvent(int, std::vector<Variant>&) {
    return {};
}

// Disconnect is pure virtual in this class, so this must run while the derived part still exists,
// not from the base destructor.
void TOleServer::BeforeDestruction() {
    Disconnect();
}

// The index counts from zero: with one parameter, 0 is valid and 1 throws. Thrown while SinkTarget
// binds an event, the error becomes E_FAIL.
Variant& TOleServer::Param(std::vector<Variant>& params, std::size_t n) {
    if (n >= params.size()) {
        throw ERangeError("event parameter index out of range");
    }
    return params[n];
}

// Returns null for the two kinds that create nothing; the other kinds, ckRemote included, share
// the path below.
std::shared_ptr<detail::ObjectRef> TOleServer::GetServer() {
    if (ConnectKind == ckRunningInstance || ConnectKind == ckAttachToInterface) {
        return nullptr;
    }
    auto connection = detail::ServerConnection::Create(FServerData->ClassID);
    // The callbacks write these locals from the RPC thread while Sync keeps this thread waiting,
    // so they need no lock.
    HRESULT hr = S_OK;
    kj::Maybe<capnp::Capability::Client> object;
    std::string failure;
    bool answered = false;
    const int limit = broker::ActivationTimeoutSeconds();
    connection->Thread().Sync([&] {
        auto req = connection->Factory().createInstanceRequest();
        req.setClsid(FServerData->ClassID);
        auto created = req.send()
                           .then([&](auto&& response) {
                               hr = response.getHr();
                               if (SUCCEEDED(hr) && response.hasObject()) {
                                   object = response.getObject();
                               } else if (SUCCEEDED(hr)) {
                                   // Success without an object is turned into a failing code, so
                                   // that the exception below never carries a success.
                                   hr = E_NOINTERFACE;
                               }
                           })
                           .catch_([&](kj::Exception&& e) {
                               hr = CO_E_SERVER_EXEC_FAILURE;
                               failure = e.getDescription().cStr();
                           })
                           .then([&] { answered = true; });
        auto timeout = connection->Thread().Io().getTimer().afterDelay(limit * kj::SECONDS).then([&] {
            hr = CO_E_SERVER_EXEC_FAILURE;
            failure = "the server did not answer within " + std::to_string(limit) + " s";
        });
        // The first to finish cancels the other, so a late answer cannot write to the locals after
        // this function has left.
        return created.exclusiveJoin(kj::mv(timeout));
    });
    // The test for a positive pid matters: kill treats 0 and negative values as groups of
    // processes, and a connection's pid starts as -1.
    if (!answered && connection->Pid() > 0) {
        // A program that never answers is no server of ours; it goes with its connection.
        ::kill(connection->Pid(), SIGKILL);
    }
    KJ_IF_MAYBE (cap, object) {
        return detail::MakeRef(connection, kj::mv(*cap));
    }
    throw EOleSysError("cannot create the server object " + FServerData->ClassID +
                           (failure.empty() ? std::string() : ": " + failure),
                       hr);
}

void TOleServer::ConnectEvents(const std::shared_ptr<detail::ObjectRef>& object) {
    // GetServer may return null, so a missing object is skipped just like a class without events.
    if (FServerData->EventIID == guids::GUID_NULL || !object) {
        return;
    }
    auto target = std::make_shared<detail::SinkTarget>(this);
    HRESULT hr = S_OK;
    std::uint32_t cookie = 0;
    // Any other event interface is taken to be the channel one.
    const bool instrumentEvents = FServerData->EventIID == guids::DIID_ITarvoInstrumentEvents;
    const HRESULT callResult = detail::Call(*object, [&]() -> kj::Promise<void> {
        auto take = [&](auto&& response) {
            hr = response.getHr();
            cookie = response.getCookie();
        };
        if (instrumentEvents) {
            auto req = object->As<rpc::InstrumentEventsConnectionPoint>().adviseRequest();
            req.setSink(kj::heap<detail::InstrumentEventSink>(target, object->connection->Events()));
            return req.send().then(kj::mv(take));
        }
        auto req = object->As<rpc::ChannelEventsConnectionPoint>().adviseRequest();
        req.setSink(kj::heap<detail::ChannelEventSink>(target, object->connection->Events()));
        return req.send().then(kj::mv(take));
    });
    // A failed call never ran the continuation, so hr would still read S_OK; the call's own code
    // replaces it.
    if (FAILED(callResult)) {
        hr = callResult;
    }
    if (FAILED(hr)) {
        // The server may have kept the sink although it reported failure; detaching stops late
        // events from reaching the component.
        target->Detach();
        throw EOleSysError("cannot connect the event sink", hr);
    }
    // Stored only after success: m_eventObject being set is what tells DisconnectEvents that an
    // unadvise is due.
    m_sinkTarget = target;
    m_cookie = cookie;
    m_eventObject = object;
    if (instrumentEvents) {
        // A server that dies says nothing: the broken connection stands for it, as the lost
        // connection that the instrument's own time-out reports.
        m_breakHandler = std::make_shared<std::function<void()>>([target] {
            std::vector<Variant> params{Variant::FromInt(teTimeout)};
            // The same dispatch identifier as onError, so the component handles a lost server like
            // a reported error. After Detach this does nothing.
            target->Invoke(1, params);
        });
        // If the connection broke after the advise call, OnBreak posts the handler at once, so the
        // break is not missed.
        object->connection->OnBreak(m_breakHandler);
    }
}

void TOleServer::DisconnectEvents(const std::shared_ptr<detail::ObjectRef>& object) {
    // A break handler already posted holds its own reference and may still run; the Detach below
    // makes it harmless.
    m_breakHandler.reset();
    if (m_sinkTarget) {
        m_sinkTarget->Detach();
        m_sinkTarget.reset();
    }
    if (!m_eventObject) {
        return;
    }
    // The member is emptied before the call, so a repeated disconnect returns early, while the
    // local keeps the object alive until the call is done.
    auto eventObject = std::move(m_eventObject);
    m_eventObject.reset();
    if (eventObject->connection->Broken()) {
        return;
    }
    const bool instrumentEvents = FServerData->EventIID == guids::DIID_ITarvoInstrumentEvents;
    const std::uint32_t cookie = m_cookie;
    try {
        // A fault reported by the server comes back as an HRESULT and is dropped, since the
        // component is already detached.
        detail::Call(*eventObject, [&]() -> kj::Promise<void> {
            if (instrumentEvents) {
                auto req = eventObject->As<rpc::InstrumentEventsConnectionPoint>().unadviseRequest();
                req.setCookie(cookie);
                return req.send().ignoreResult();
            }
            auto req = eventObject->As<rpc::ChannelEventsConnectionPoint>().unadviseRequest();
            req.setCookie(cookie);
            return req.send().ignoreResult();
        });
    } catch (const EOleSysError&) {
        // The server is gone; so are its connection points.
    }
}

} // namespace tarvo
