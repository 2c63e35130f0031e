#include "gui/THourGlass.hpp"

#include <QApplication>
#include <QCursor>

namespace {
// Only the main thread makes hourglasses, so a plain counter is enough.
int g_Count = 0;
} // namespace

THourGlass::THourGlass() {
    if (g_Count++ == 0) {
        QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    }
}

THourGlass::~THourGlass() {
    if (--g_Count == 0) {
        // Also drops a busy cursor set without a scope (a module conversion), which is meant to last
        // only until the next long operation ends.
        while (QApplication::overrideCursor() != nullptr) {
            QApplication::restoreOverrideCursor();
        }
    }
}

int THourGlass::Count() {
    return g_Count;
}
