// mlift-helpdoc MANUAL.md OUT.pdf: lays the user manual out as the program's help document (run by the
// build).

#include "gui/THelpDocument.hpp"

#include <QGuiApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: mlift-helpdoc MANUAL.md OUT.pdf\n");
        return 64;
    }
    QString error;
    if (!THelpDocument::Build(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), error)) {
        std::fprintf(stderr, "mlift-helpdoc: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
