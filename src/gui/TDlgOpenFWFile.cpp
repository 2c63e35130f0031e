/*
 * Lets the operator pick a firmware file by walking a directory tree or typing a path, and lists
 * the files there that fit the module. Tree clicks and typed paths both end in SetDirectory, which
 * stores the directory, points the catalogue at it and refills the file list. Because the
 * directory model loads in the background, RevealDirectory repeats the tree selection whenever a
 * directory has arrived and when the dialog is shown. The flag m_bHasFiles separates real file
 * rows from the placeholder row and decides whether OK is enabled.
 */
#include "gui/TDlgOpenFWFile.hpp"

#include "support/ZelFWConfig.hpp"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

TDlgOpenFWFile::TDlgOpenFWFile(QWidget* parent, QString moduleType, QString target, TFWFileSystem fileSystem,
                               TFWFileType fileType, ZelFWFilesInfo* catalogue)
    : QDialog(parent), m_ModuleType(std::move(moduleType)), m_Target(std::move(target)),
      m_FileSystem(fileSystem), m_FileType(fileType), m_pCatalogue(catalogue) {
    setWindowTitle(QStringLiteral("Select Firmware File"));
    setObjectName(QStringLiteral("DlgOpenFWFile"));

    m_pDirModel = new QFileSystemModel(this);
    // The tree offers directories only; files appear solely in the list beside it.
    m_pDirModel->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    m_pDirModel->setRootPath(QStringLiteral("/"));
    m_pDirs = new QTreeView(this);
    m_pDirs->setModel(m_pDirModel);
    // Column 0 holds the name; the model's further columns, such as size and date, are hidden.
    for (int c = 1; c < m_pDirModel->columnCount(); ++c) {
        m_pDirs->hideColumn(c);
    }
    m_pDirs->header()->hide();
    // Deep directories scroll sideways instead of having their names cut short.
    m_pDirs->header()->setStretchLastSection(false);
    m_pDirs->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_pDirs->setObjectName(QStringLiteral("DirectoryList"));
    m_pFiles = new QListWidget(this);
    m_pFiles->setObjectName(QStringLiteral("FileList"));

    auto* dirLabel = new QLabel(QStringLiteral("&Directories:"), this);
    dirLabel->setBuddy(m_pDirs);
    auto* fileLabel = new QLabel(QStringLiteral("&Files:"), this);
    fileLabel->setBuddy(m_pFiles);
    // The directory can also be typed; Enter goes there.
    m_pPath = new QLineEdit(this);
    m_pPath->setObjectName(QStringLiteral("EditDirectory"));
    // Enter in the field belongs to the field: the dialog's default button must not take it.
    m_pPath->installEventFilter(this);
    auto* left = new QVBoxLayout;
    left->addWidget(dirLabel);
    left->addWidget(m_pPath);
    left->addWidget(m_pDirs);
    auto* right = new QVBoxLayout;
    right->addWidget(fileLabel);
    // The gap equals the path field plus the layout spacing on the left, so that the file list
    // starts level with the tree.
    right->addSpacing(m_pPath->sizeHint().height() + left->spacing());
    right->addWidget(m_pFiles);
    auto* lists = new QHBoxLayout;
    // The directory side gets the larger share: it carries the whole path.
    lists->addLayout(left, 3);
    lists->addLayout(right, 2);

    auto* buttons = new QDialogButtonBox(this);
    m_pOk = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    m_pOk->setDefault(true);
    QPushButton* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    connect(m_pOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Without matching files the list still holds its placeholder row, which must not be accepted
    // as a choice.
    connect(m_pFiles, &QListWidget::itemDoubleClicked, this, [this] {
        if (m_bHasFiles) {
            accept();
        }
    });

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(lists, 1);
    layout->addWidget(buttons);
    resize(fontMetrics().averageCharWidth() * 120, fontMetrics().height() * 26);

    // The directory model loads folders in the background; the shown directory is scrolled to once its
    // parents have arrived.
    connect(m_pDirModel, &QFileSystemModel::directoryLoaded, this, &TDlgOpenFWFile::RevealDirectory);
    // This has to follow setModel, which gives the view a new selection model; a connection to the
    // earlier one would not see the operator's clicks.
    connect(m_pDirs->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                if (current.isValid()) {
                    SetDirectory(m_pDirModel->filePath(current));
                }
            });

    std::string dir;
    try {
        // Without a readable setting the dialog still opens, with an empty directory, the
        // placeholder row and OK disabled.
        if (ZelFWConfig* config = ZelFWConfig::Instance();
            config != nullptr && ZelFWFailed(config->GetFWFilesPath(dir))) {
            dir.clear();
        }
    } catch (const std::exception&) {
        dir.clear();
    }
    SetDirectory(QString::fromStdString(dir));
}

QString TDlgOpenFWFile::Directory() const {
    return m_Directory;
}

// Keeps m_Directory either empty or ending in '/', which SelectedPath relies on when it appends
// the file name.
void TDlgOpenFWFile::SetDirectory(const QString& dir) {
    QString withSlash = dir;
    if (!withSlash.isEmpty() && !withSlash.endsWith(QLatin1Char('/'))) {
        withSlash += QLatin1Char('/');
    }
    // FillFileList always leaves at least one row, so a count of 0 means it has not run yet. This
    // lets the constructor's first call through even when its directory is empty and equals the
    // initial m_Directory.
    if (withSlash == m_Directory && m_pFiles->count() > 0) {
        return;
    }
    m_Directory = withSlash;
    m_pPath->setText(m_Directory);
    if (!dir.isEmpty()) {
        // The model is asked without the trailing slash: "/data/fw/" becomes "/data/fw", while the
        // root "/" stays as it is.
        const QModelIndex at =
            m_pDirModel->index(dir.endsWith(QLatin1Char('/')) && dir.size() > 1 ? dir.chopped(1) : dir);
        if (at.isValid() && m_pDirs->currentIndex() != at) {
            // Without the blocker, setting the current index would emit currentChanged and enter
            // SetDirectory again from within itself.
            const QSignalBlocker block(m_pDirs->selectionModel());
            for (QModelIndex p = at.parent(); p.isValid(); p = p.parent()) {
                m_pDirs->expand(p);
            }
            m_pDirs->setCurrentIndex(at);
            m_pDirs->scrollTo(at, QAbstractItemView::PositionAtCenter);
        }
    }
    // This must come before FillFileList: GetFileList is given no directory and works on the one
    // set here.
    if (m_pCatalogue != nullptr) {
        m_pCatalogue->SetFWDirectory(m_Directory.toStdString());
    }
    FillFileList();
}

void TDlgOpenFWFile::FillFileList() {
    m_pFiles->clear();
    std::vector<std::string> files;
    if (m_pCatalogue != nullptr && !m_Directory.isEmpty()) {
        // A failed scan (no firmware there) leaves the list empty, which is what the operator is shown.
        (void)m_pCatalogue->GetFileList(m_FileType, m_FileSystem, m_Target.toStdString(),
                                        m_ModuleType.toStdString(), &files, true, true);
    }
    m_bHasFiles = !files.empty();
    if (m_bHasFiles) {
        for (const std::string& f : files) {
            m_pFiles->addItem(QString::fromStdString(f));
        }
        // The first file is preselected, so that OK has a result without a further click.
        m_pFiles->setCurrentRow(0);
    } else {
        m_pFiles->addItem(QStringLiteral("No matching firmware in this directory"));
    }
    // The placeholder can be neither selected nor confirmed, as the list and OK are disabled
    // together.
    m_pFiles->setEnabled(m_bHasFiles);
    m_pOk->setEnabled(m_bHasFiles);
}

bool TDlgOpenFWFile::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_pPath && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            GoToTypedPath();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TDlgOpenFWFile::GoToTypedPath() {
    // Surrounding blanks are dropped and, on Windows, backslashes become slashes, the form that
    // the rest of the dialog works with. An empty entry is no directory and ends in the message
    // below.
    const QString typed = QDir::fromNativeSeparators(m_pPath->text().trimmed());
    if (QFileInfo(typed).isDir()) {
        // Clears the message that an earlier wrong entry may have left.
        m_pPath->setToolTip(QString());
        SetDirectory(typed);
        return;
    }
    // Nothing to go to: the field keeps the text to be corrected, and says why.
    m_pPath->setToolTip(QStringLiteral("No such directory: %1").arg(typed));
    m_pPath->selectAll();
}

void TDlgOpenFWFile::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The constructor selected the directory before the dialog had its final layout, so the
    // scrolling is repeated now.
    RevealDirectory();
}

void TDlgOpenFWFile::RevealDirectory() {
    // The model fetches what lies on the way to its root path; the tree's root stays "/".
    if (m_pDirModel->rootPath() != QDir::cleanPath(m_Directory)) {
        // Changing the root path makes the model load that directory, and directoryLoaded then
        // calls this method again. The comparison keeps those repeated calls from setting the same
        // root each time; cleanPath drops the trailing slash, so "/data/fw/" matches a root of
        // "/data/fw".
        m_pDirModel->setRootPath(QDir::cleanPath(m_Directory));
    }
    const QModelIndex at = m_pDirModel->index(m_Directory.size() > 1 ? m_Directory.chopped(1) : m_Directory);
    // An empty or unknown directory has no index, and the tree stays as it is.
    if (!at.isValid()) {
        return;
    }
    for (QModelIndex p = at.parent(); p.isValid(); p = p.parent()) {
        m_pDirs->expand(p);
    }
    // The directory is already the current one; an unblocked signal would only send it through
    // SetDirectory again.
    const QSignalBlocker block(m_pDirs->selectionModel());
    m_pDirs->setCurrentIndex(at);
    m_pDirs->scrollTo(at, QAbstractItemView::PositionAtCenter);
}

QString TDlgOpenFWFile::SelectedPath() const {
    // The placeholder text must never be returned as a file name, so m_bHasFiles is checked before
    // the row is read.
    if (!m_bHasFiles || m_pFiles->currentItem() == nullptr || m_Directory.isEmpty()) {
        return {};
    }
    // With "/data/fw/" and the row "a.bin" the result is "/data/fw/a.bin".
    return m_Directory + m_pFiles->currentItem()->text();
}
