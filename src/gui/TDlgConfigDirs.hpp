#pragma once
// The dialog for the two paths of the system: the firmware directory and the protocol (report) file.

#include <QDialog>

class QLineEdit;
class QPushButton;
class ZelFWConfig;
class ZelFWReporter;

class TDlgConfigDirs : public QDialog {
    Q_OBJECT
public:
    explicit TDlgConfigDirs(QWidget* parent);

    [[nodiscard]] QString Directory() const;
    [[nodiscard]] QString ProtocolFile() const;
    QLineEdit* EditDirectory() const { return m_pEditDir; }
    QLineEdit* EditProtocol() const { return m_pEditProtocol; }

    // The buttons' work, also reached by a double click on the fields.
    void BrowseDirectory();
    void BrowseProtocolFile();
    // Accepts when the directory exists (and gives it a trailing '/'); otherwise says so and stays open.
    void OkClicked();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SetDirectory(const QString& dir);
    void SetProtocolFile(const QString& file);

    ZelFWConfig* m_pConfig = nullptr;
    ZelFWReporter* m_pReporter = nullptr;
    QLineEdit* m_pEditDir = nullptr;
    QLineEdit* m_pEditProtocol = nullptr;
};
