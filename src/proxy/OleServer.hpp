#pragma once
// The component base of the client proxies: what the class library's OLE server component was to
// them. It creates a server object by class identifier through the broker (a new server process
// for every object created), binds to an interface the client already holds, and connects the
// component's event sink to the object's connection point. Events arrive on the event queue of
// the object's server connection as a dispatch identifier with the parameters in source order.

#include "base/HResult.hpp"
#include "automation/Variant.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarvo {

// An OLE-style system error: a failure of the broker or of the connection to the server (server
// cannot be created, server process gone), carrying its HRESULT.
class EOleSysError : public std::runtime_error {
public:
    EOleSysError(const std::string& message, HRESULT errorCode)
        : std::runtime_error(message), ErrorCode(errorCode) {}
    HRESULT ErrorCode;
};

// Raised when an event parameter is read outside the parameter array.
class ERangeError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// The error information a failing server call left on the calling thread (description = the
// fault's text, source = the class's ProgID, interface = the class's main interface).
struct ErrorInfo {
    HRESULT hr = S_OK;
    std::string description;
    std::string source;
    std::string interfaceId;
};
// The error information of the last failing call on this thread, and clears it; false when none.
bool GetErrorInfo(ErrorInfo& info);

// An event property: a handler that any thread may assign or empty while an event is being
// delivered. Delivery calls a copy taken at its start, so an assignment never destroys the callable
// that is running; the next event sees the new handler.
template <typename Handler> class TEventProperty;

template <typename R, typename... Args> class TEventProperty<std::function<R(Args...)>> {
public:
    using Handler = std::function<R(Args...)>;

    TEventProperty() = default;
    TEventProperty(const TEventProperty&) = delete;
    TEventProperty& operator=(const TEventProperty&) = delete;

    TEventProperty& operator=(Handler handler) {
        auto next = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
        std::shared_ptr<const Handler> previous;
        {
            std::lock_guard lock(m_mutex);
            previous = std::exchange(m_handler, std::move(next));
        }
        // `previous` goes here, outside the lock, unless a delivery still holds it.
        return *this;
    }
    TEventProperty& operator=(std::nullptr_t) { return *this = Handler(); }

    explicit operator bool() const { return Get() != nullptr; }
    // The handler as it is now; stays valid while the caller holds it.
    std::shared_ptr<const Handler> Get() const {
        std::lock_guard lock(m_mutex);
        return m_handler;
    }
    // Calls the handler as it is now; std::bad_function_call when there is none.
    R operator()(Args... args) const {
        const auto handler = Get();
        if (!handler) {
            throw std::bad_function_call();
        }
        return (*handler)(std::forward<Args>(args)...);
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const Handler> m_handler;
};

class TComponent {
public:
    explicit TComponent(TComponent* owner = nullptr);
    virtual ~TComponent();
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return m_owner; }

private:
    TComponent* m_owner;
    std::vector<TComponent*> m_owned;
};

enum TConnectKind { ckRunningOrNew, ckNewInstance, ckRunningInstance, ckRemote, ckAttachToInterface };

struct TServerData {
    std::string ClassID;
    std::string IntfIID;
    std::string EventIID; // the null GUID when the class has no events
};

namespace detail {
struct ObjectRef;
struct SinkTarget;
} // namespace detail

class TOleServer : public TComponent {
public:
    explicit TOleServer(TComponent* owner = nullptr);
    ~TOleServer() override;

    // There is no table of running objects here: every kind that may create an object creates a new
    // one in a new server process; ckRunningInstance and ckAttachToInterface create nothing.
    TConnectKind ConnectKind = ckRunningOrNew;

    virtual void Connect() = 0;
    virtual void Disconnect() = 0;

protected:
    // Called by the constructor of every derived component (the base cannot reach the derived
    // class's override while it is being constructed).
    void Init();
    virtual void InitServerData() = 0;
    // Converts an event's parameters and calls the assigned handler (BindEvent, then the call).
    virtual void InvokeEvent(int dispId, std::vector<Variant>& params);
    // Converts an event's parameters and binds them to the handler assigned now; an empty call when
    // none is assigned. The sink binds while it knows the component is alive and calls the result
    // without holding any lock, so that Disconnect or the destructor never waits for a handler
    // (which may itself be waiting for the thread that disconnects).
    virtual std::function<void()> BindEvent(int dispId, std::vector<Variant>& params);
    virtual void BeforeDestruction();

    // Creates the server object for the class of the server data; throws EOleSysError.
    std::shared_ptr<detail::ObjectRef> GetServer();
    void ConnectEvents(const std::shared_ptr<detail::ObjectRef>& object);
    void DisconnectEvents(const std::shared_ptr<detail::ObjectRef>& object);

    // Reads parameter n of an event's parameters; ERangeError outside the array.
    static Variant& Param(std::vector<Variant>& params, std::size_t n);

    TServerData* FServerData = nullptr;

private:
    friend struct detail::SinkTarget;
    std::shared_ptr<detail::SinkTarget> m_sinkTarget;
    std::uint32_t m_cookie = 0;
    std::shared_ptr<detail::ObjectRef> m_eventObject;
    // Held here, weakly by the connection: fires OnError when the server's connection breaks.
    std::shared_ptr<std::function<void()>> m_breakHandler;
};

} // namespace tarvo
