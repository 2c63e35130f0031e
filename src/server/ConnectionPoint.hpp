#pragma once
// A connection point of one event interface of one object: at most five sinks, each fired in turn.
// A sink whose call fails (its result is a failure, or the call itself failed because the client is
// gone) is dropped. Firing succeeds when at least one sink accepted the call or none is connected,
// and fails with the last failure when every sink failed.

#include "base/HResult.hpp"

#include <capnp/capability.h>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tarvo::server {

constexpr std::size_t kMaxSinks = 5;

template <typename Sink> class ConnectionPoint {
public:
    using Client = typename Sink::Client;

    HRESULT Advise(Client sink, std::uint32_t& cookie) {
        if (m_sinks.size() >= kMaxSinks) {
            return CONNECT_E_ADVISELIMIT;
        }
        cookie = m_next++;
        m_sinks.emplace(cookie, kj::mv(sink));
        return S_OK;
    }

    HRESULT Unadvise(std::uint32_t cookie) {
        return m_sinks.erase(cookie) != 0 ? S_OK : CONNECT_E_NOCONNECTION;
    }

    std::size_t Count() const { return m_sinks.size(); }
    void Clear() { m_sinks.clear(); }

    // Calls `call(sink)` for every sink in turn; `call` returns a promise for the sink's result.
    // The connection point must outlive the returned promise (the object holds itself alive).
    template <typename Call> kj::Promise<HRESULT> Fire(Call call) {
        auto cookies = kj::heap<std::vector<std::uint32_t>>();
        for (auto& [cookie, sink] : m_sinks) {
            cookies->push_back(cookie);
        }
        auto state = kj::heap<FireState>();
        state->anyAccepted = cookies->empty();
        return FireFrom(kj::mv(cookies), 0, kj::mv(state), kj::mv(call));
    }

private:
    struct FireState {
        bool anyAccepted = false;
        HRESULT lastFailure = S_OK;
    };

    template <typename Call>
    kj::Promise<HRESULT> FireFrom(kj::Own<std::vector<std::uint32_t>> cookies, std::size_t i,
                                  kj::Own<FireState> state, Call call) {
        while (i < cookies->size() && m_sinks.find((*cookies)[i]) == m_sinks.end()) {
            ++i; // unadvised meanwhile
        }
        if (i >= cookies->size()) {
            return state->anyAccepted ? S_OK : state->lastFailure;
        }
        const std::uint32_t cookie = (*cookies)[i];
        kj::Promise<HRESULT> one = kj::evalNow([&] {
                                       return call(m_sinks.find(cookie)->second);
                                   }).catch_([](kj::Exception&&) -> HRESULT { return RPC_E_DISCONNECTED; });
        return one.then([this, cookies = kj::mv(cookies), i, state = kj::mv(state), call = kj::mv(call),
                         cookie](HRESULT hr) mutable {
            if (FAILED(hr)) {
                m_sinks.erase(cookie);
                state->lastFailure = hr;
            } else {
                state->anyAccepted = true;
            }
            return FireFrom(kj::mv(cookies), i + 1, kj::mv(state), kj::mv(call));
        });
    }

    std::map<std::uint32_t, Client> m_sinks;
    std::uint32_t m_next = 1;
};

} // namespace tarvo::server
