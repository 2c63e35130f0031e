#include "gui/TOpenDocument.hpp"

#include <QDesktopServices>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

void TOpenDocument::Open(const QString& path, QObject* context,
                         std::function<void(const QString& why)> failed) {
    const QPointer<QObject> guard(context);
    const auto fail = [guard, failed](const QString& why) {
        // Always later, so that the caller's command has ended before a box opens.
        QTimer::singleShot(0, guard.data(), [guard, failed, why] {
            if (guard) {
                failed(why);
            }
        });
    };
    if (!QFileInfo::exists(path)) {
        fail(QStringLiteral("the file does not exist"));
        return;
    }
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        // A desktop without the common opener may still have its own.
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
            fail(QStringLiteral("no program to open it is installed (xdg-open is missing)"));
        }
        return;
    }
    // The opener ends once the viewer runs (or stays while it runs); what it says on failure is its
    // reason, and its exit code tells a missing program from a missing file.
    auto* process = new QProcess(context);
    process->setProgram(opener);
    process->setArguments({path});
    process->setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(process, &QProcess::errorOccurred, process, [process, fail](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            fail(QStringLiteral("xdg-open could not be started: ") + process->errorString());
            process->deleteLater();
        }
    });
    QObject::connect(process, &QProcess::finished, process,
                     [process, fail](int code, QProcess::ExitStatus status) {
                         if (status != QProcess::NormalExit || code != 0) {
                             QString said = QString::fromLocal8Bit(process->readAll()).trimmed();
                             if (said.isEmpty()) {
                                 said = QStringLiteral("xdg-open ended with code %1").arg(code);
                             }
                             fail(QStringLiteral("no program opened it (%1)").arg(said));
                         }
                         process->deleteLater();
                     });
    process->start();
}
