/*
 * Formats the version, sends message boxes to the installed provider or else to standard output,
 * strips quotes and looks up catalogue texts, keeping no state of its own.
 */
#include "support/ZelFWSupportPackage.hpp"

#include "support/ZelFWMessages.hpp"

#include <cstdio>

#ifndef ZELFW_VERSION_MAJOR
#define ZELFW_VERSION_MAJOR 0
#define ZELFW_VERSION_MINOR 0
#define ZELFW_VERSION_PATCH 0
#endif

std::string ZelFWProductVersion() {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d.%d [%03d]", ZELFW_VERSION_MAJOR, ZELFW_VERSION_MINOR,
                  ZELFW_VERSION_PATCH);
    return buf;
}

int MessageDialog(const std::string& text, const std::string& caption, TMsgDlgType type,
                  TMsgDlgButtons buttons) {
    if (ZelFWUIProvider* provider = ZelFWGetUIProvider()) {
        return provider->MessageDialog(text, caption, type, buttons);
    }
    ZelFWConsoleLine(text);
    return mrNone;
}

void ZelFWUnQuoteString(const std::string& in, std::string& out) {
    out = in;
    if (!out.empty() && out.front() == '"') {
        out.erase(0, 1);
    }
    // Tested afresh because a lone quote is already erased above, and back() on an empty string is
    // undefined; ""a"" comes out as "a".
    if (!out.empty() && out.back() == '"') {
        out.pop_back();
    }
}

bool ZelFWGetResourceString(int id, std::string& out) {
    out = " ";
    try {
        out = std::string(ZelFWMessageText(id));
        return true;
    } catch (...) {
        out = " ";
        return false;
    }
}
