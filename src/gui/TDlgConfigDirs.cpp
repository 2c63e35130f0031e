/*
 * Lets the operator edit a firmware directory and a protocol file path, with the two line edits as
 * the only store for the values. Showing the dialog loads both fields from the configuration, the
 * browse buttons or a double click replace one of them, and OK checks the directory before it
 * closes the dialog. Nothing here writes back to the configuration: after acceptance the result is
 * read with Directory() and ProtocolFile().
 */
#include "gui/TDlgConfigDirs.hpp"

#include "support/ZelFWAppDir.hpp"
#include "support/ZelFWConfig.hpp"
#include "support/ZelFWReporter.hpp"

#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

TDlgConfigDirs::TDlgConfigDirs(QWidget* parent) : QDialog(parent), m_pReporter(ZelFWReporter::Instance()) {
    // Instance() may throw. The dialog still opens then, and the null pointer makes showEvent()
    // start with empty fields.
    try {
        m_pConfig = ZelFWConfig::Instance();
    } catch (const std::exception&) {
        m_pConfig = nullptr;
    }
    setWindowTitle(QStringLiteral("Configure Directories"));
    setObjectName(QStringLiteral("DlgConfigDirs"));

    auto* intro = new QLabel(QStringLiteral("Set the directory that contains the firmware files\n"
                                            "and specify the location of the protocol file."),
                             this);
    m_pEditDir = new QLineEdit(this);
    m_pEditDir->setObjectName(QStringLiteral("EditDirectory"));
    m_pEditProtocol = new QLineEdit(this);
    // Typing is blocked here, so the operator changes this path only through the file dialog,
    // whereas the directory may also be typed.
    m_pEditProtocol->setReadOnly(true);
    m_pEditProtocol->setObjectName(QStringLiteral("EditProtocolFile"));
    // Room for a path some levels deep, so that the operator sees which directory it is.
    m_pEditDir->setMinimumWidth(fontMetrics().averageCharWidth() * 72);
    // A double click is delivered to the line edit and not to the dialog, so eventFilter() sees it
    // only because of these two registrations.
    m_pEditDir->installEventFilter(this);
    m_pEditProtocol->installEventFilter(this);

    auto* browseDir = new QPushButton(QStringLiteral("..."), this);
    auto* browseFile = new QPushButton(QStringLiteral("..."), this);
    browseDir->setToolTip(QStringLiteral("Select Firmware Directory"));
    browseFile->setToolTip(QStringLiteral("Set Protocol File"));
    for (QPushButton* b : {browseDir, browseFile}) {
        // Push buttons in a QDialog are auto-default and would take over the Enter key when
        // focused; this leaves it to OK.
        b->setAutoDefault(false);
        b->setFixedWidth(b->fontMetrics().horizontalAdvance(QStringLiteral("...")) * 3);
    }
    connect(browseDir, &QPushButton::clicked, this, &TDlgConfigDirs::BrowseDirectory);
    connect(browseFile, &QPushButton::clicked, this, &TDlgConfigDirs::BrowseProtocolFile);

    auto* grid = new QGridLayout;
    auto* labelDir = new QLabel(QStringLiteral("&Firmware directory:"), this);
    labelDir->setBuddy(m_pEditDir);
    auto* labelFile = new QLabel(QStringLiteral("&Protocol file:"), this);
    labelFile->setBuddy(m_pEditProtocol);
    grid->addWidget(labelDir, 0, 0, 1, 2);
    grid->addWidget(m_pEditDir, 1, 0);
    grid->addWidget(browseDir, 1, 1);
    grid->addWidget(labelFile, 2, 0, 1, 2);
    grid->addWidget(m_pEditProtocol, 3, 0);
    grid->addWidget(browseFile, 3, 1);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(QStringLiteral("&OK"), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    QPushButton* cancel = buttons->addButton(QStringLiteral("&Cancel"), QDialogButtonBox::RejectRole);
    // Goes to OkClicked() and not straight to accept(), so that a bad directory can keep the
    // dialog open.
    connect(ok, &QPushButton::clicked, this, &TDlgConfigDirs::OkClicked);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addLayout(grid);
    layout->addStretch(1);
    layout->addWidget(buttons);
    // Each call places its second widget after its first, so the calls must follow the chain from
    // start to end.
    setTabOrder(m_pEditDir, browseDir);
    setTabOrder(browseDir, m_pEditProtocol);
    setTabOrder(m_pEditProtocol, browseFile);
    setTabOrder(browseFile, ok);
    setTabOrder(ok, cancel);
}

QString TDlgConfigDirs::Directory() const {
    return m_pEditDir->text();
}

QString TDlgConfigDirs::ProtocolFile() const {
    return m_pEditProtocol->text();
}

// Text and tooltip are set together, so a path longer than the field can be read in full by
// hovering.
void TDlgConfigDirs::SetDirectory(const QString& dir) {
    m_pEditDir->setText(dir);
    m_pEditDir->setToolTip(dir);
}

void TDlgConfigDirs::SetProtocolFile(const QString& file) {
    m_pEditProtocol->setText(file);
    m_pEditProtocol->setToolTip(file);
}

// Loading here and not in the constructor means that a dialog shown again drops cancelled edits
// and picks up the current configuration. Values put into the fields before showing are
// overwritten.
void TDlgConfigDirs::showEvent(QShowEvent* event) {
    std::string dir;
    std::string file;
    if (m_pConfig != nullptr) {
        if (ZelFWFailed(m_pConfig->GetFWFilesPath(dir))) {
            // A failed call may leave anything in the string, so it is emptied and the field shows
            // no path.
            dir.clear();
        }
        if (ZelFWFailed(m_pConfig->GetReportFile(file))) {
            file.clear();
        }
    }
    SetDirectory(QString::fromStdString(dir));
    SetProtocolFile(QString::fromStdString(file));
    QDialog::showEvent(event);
}

bool TDlgConfigDirs::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonDblClick) {
        if (watched == m_pEditDir) {
            BrowseDirectory();
            // Returning true ends the event here, so the line edit does not also select the word
            // under the mouse.
            return true;
        }
        if (watched == m_pEditProtocol) {
            BrowseProtocolFile();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TDlgConfigDirs::BrowseDirectory() {
    const QString chosen = QFileDialog::getExistingDirectory(
        this, QStringLiteral("Select Firmware Directory"), m_pEditDir->text(), QFileDialog::ShowDirsOnly);
    // Cancelling yields an empty string, and the field then keeps its old path.
    if (!chosen.isEmpty()) {
        SetDirectory(chosen);
    }
}

void TDlgConfigDirs::BrowseProtocolFile() {
    // Splits the current path into start directory and proposed name: "/data/log/run.txt" gives
    // "/data/log" and "run.txt". An empty field gives the state directory and "FWReport.txt".
    const QFileInfo current(m_pEditProtocol->text());
    QString dir = m_pEditProtocol->text().isEmpty() ? QString() : current.absolutePath();
    if (dir.isEmpty()) {
        dir = QString::fromStdString(ZelFWStateDirectory());
    }
    const QString name = current.fileName().isEmpty() ? QStringLiteral("FWReport.txt") : current.fileName();
    QFileDialog dialog(this, QStringLiteral("Set Protocol File"), dir,
                       QStringLiteral("Protocol Files (*.txt);;All Files (*)"));
    // Save mode lets the operator name a file that does not exist yet. Only the path is taken and
    // nothing is written, hence no overwrite question below.
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog.selectFile(name);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
        SetProtocolFile(dialog.selectedFiles().front());
    }
}

// Without a reporter the refusal is silent, but the dialog stays open all the same.
void TDlgConfigDirs::OkClicked() {
    const QString dir = m_pEditDir->text();
    if (dir.isEmpty() || !ZelFWDirectoryExists(dir.toStdString())) {
        std::string text;
        ZelFWReporter::ErrorText(ZELFW_E_DIR_MISSING, text);
        if (m_pReporter != nullptr) {
            m_pReporter->ErrorMessage(text);
        }
        return;
    }
    // Done before accept(), so whoever reacts to the closing already reads the final form:
    // "/opt/fw" becomes "/opt/fw/", while "/opt/fw/" is left alone.
    if (!dir.endsWith(QLatin1Char('/'))) {
        SetDirectory(dir + QLatin1Char('/'));
    }
    accept();
}
