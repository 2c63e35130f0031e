#pragma once
// Browsing for a firmware file outside the configured directory: a directory tree and the files of the
// chosen directory that fit the module (type, target, system), newest first.

#include "support/ZelFWFilesInfo.hpp"

#include <QDialog>

class QFileSystemModel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTreeView;

class TDlgOpenFWFile : public QDialog {
    Q_OBJECT
public:
    // The catalogue is not owned; the dialog points it at the directories it shows.
    TDlgOpenFWFile(QWidget* parent, QString moduleType, QString target, TFWFileSystem fileSystem,
                   TFWFileType fileType, ZelFWFilesInfo* catalogue);

    // The directory shown, with a trailing '/'.
    [[nodiscard]] QString Directory() const;
    // The chosen file with its directory; empty when none fits.
    [[nodiscard]] QString SelectedPath() const;
    void SetDirectory(const QString& dir);
    QListWidget* FileList() const { return m_pFiles; }
    QPushButton* OkButton() const { return m_pOk; }

    QLineEdit* PathField() const { return m_pPath; }
    // Goes to the directory typed in the path field (what Enter there does).
    void GoToTypedPath();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void FillFileList();
    void RevealDirectory();

    QString m_ModuleType;
    QString m_Target;
    TFWFileSystem m_FileSystem;
    TFWFileType m_FileType;
    ZelFWFilesInfo* m_pCatalogue;
    QString m_Directory;
    bool m_bHasFiles = false;

    QFileSystemModel* m_pDirModel = nullptr;
    QTreeView* m_pDirs = nullptr;
    QLineEdit* m_pPath = nullptr;
    QListWidget* m_pFiles = nullptr;
    QPushButton* m_pOk = nullptr;
};
