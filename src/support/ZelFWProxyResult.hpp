#pragma once
// Calls into the proxy reach a server process, and a broken connection or a server that went away
// throws. The update library answers by result code across its interfaces, so every such call goes
// through this one conversion: the server's code when the proxy raised one, Fallback (the operation's
// own failure code) for anything else.

#include "proxy/OleServer.hpp"
#include "support/ZelFWError.hpp"

#include <type_traits>
#include <utility>

// Body returns a ZelFWResult, or nothing (then a call that returns counts as 0).
template <typename Body> ZelFWResult ZelFWProxyResult(ZelFWResult Fallback, Body&& body) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
            body();
            return 0;
        } else {
            return body();
        }
    } catch (const tarvo::EOleSysError& e) {
        return e.ErrorCode;
    } catch (...) {
        return Fallback;
    }
}
