#pragma once
// Opening a file (the report, the help document) with the desktop's program for its type. The desktop's
// opener runs as a process of its own and is not waited for; when it cannot start, or ends saying that
// no program takes the file, the caller hears why, so that the window can tell the operator instead of
// leaving the message on standard error.

#include <QString>
#include <functional>

class QObject;

class TOpenDocument {
public:
    // Starts opening `path`. `failed` runs later on the main thread with the reason, and only on a
    // failure, as long as `context` lives.
    static void Open(const QString& path, QObject* context, std::function<void(const QString& why)> failed);
};
