#pragma once
// The dialog that adds an instrument (mode 1) or changes the name and address of one (mode 2). It offers
// the instruments used before (the history) for picking and refuses empty and duplicate input before
// anything is written to the settings.

#include "support/ZelFWError.hpp"

#include <QDialog>
#include <QStringList>

class QComboBox;
class QPushButton;
class ZelFWConfig;
class ZelFWReporter;

class TFormModifyInstrument : public QDialog {
    Q_OBJECT
public:
    static constexpr int kModeAdd = 1;
    static constexpr int kModeModify = 2;

    TFormModifyInstrument(QWidget* owner, int mode);

    // Names the configured instrument to modify.
    void SetInstrument(const QString& name);
    [[nodiscard]] QString GetModifiedName() const { return m_ModifiedName; }
    [[nodiscard]] int GetInstrumentIndex() const { return m_Index; }
    // Whether the input may be accepted; code tells why not.
    bool ValidateInput(ZelFWResult& code) const;

    [[nodiscard]] QString InstrumentName() const;
    [[nodiscard]] QString InstrumentAddress() const;
    QComboBox* ComboName() const { return m_pComboName; }
    QComboBox* ComboAddress() const { return m_pComboAddress; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ComboNamePicked(int index);
    void OkClicked();

    int m_Mode;
    ZelFWConfig* m_pConfig;
    QStringList m_ConfigNames;
    QStringList m_ConfigAddresses;
    QStringList m_HistoryAddresses;
    int m_Index = -1;
    QString m_ModifiedName;
    ZelFWReporter* m_pReporter;

    QComboBox* m_pComboName = nullptr;
    QComboBox* m_pComboAddress = nullptr;
    QPushButton* m_pOk = nullptr;
};
