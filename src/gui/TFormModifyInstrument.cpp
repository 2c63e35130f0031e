/*
 * Lets the operator pick or type an instrument's name and address and closes with acceptance only
 * when both pass the checks. The constructor reads the configured instruments once, for prefilling
 * and for finding duplicates, while the history offered in the lists is read again at each show.
 * In modify mode SetInstrument has to come before the dialog is shown, because showEvent fills the
 * fields from the index it finds. Ok goes through ValidateInput first and then the core's address
 * check. Nothing here writes to the settings; the result is read through InstrumentName and
 * InstrumentAddress.
 */
#include "gui/TFormModifyInstrument.hpp"

#include "operator/MliftOperator.hpp"
#include "support/ZelFWConfig.hpp"
#include "support/ZelFWReporter.hpp"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QStringList ToList(const std::vector<std::string>& v) {
    QStringList out;
    out.reserve(static_cast<qsizetype>(v.size()));
    for (const std::string& s : v) {
        out << QString::fromStdString(s);
    }
    return out;
}

// The settings compare names and addresses without regard to letter case; the dialog must agree with
// them, or it would pass input that the settings then refuse without a word.
int IndexNoCase(const QStringList& list, const QString& text) {
    // Gives the first match or -1: in {"Lab1", "Lab2"} the text "LAB2" gives 1 and "Lab3" gives
    // -1.
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].compare(text, Qt::CaseInsensitive) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace

TFormModifyInstrument::TFormModifyInstrument(QWidget* owner, int mode)
    : QDialog(owner), m_Mode(mode), m_pConfig(nullptr), m_pReporter(ZelFWReporter::Instance()) {
    // Without settings the dialog still opens: the pointer stays null, the configured lists stay
    // empty and showEvent offers no history.
    try {
        m_pConfig = ZelFWConfig::Instance();
    } catch (const std::exception&) {
        m_pConfig = nullptr;
    }
    if (m_pConfig != nullptr) {
        std::vector<std::string> names;
        std::vector<std::string> addresses;
        // Both lists come from one call and stay in the same order, since m_Index is used to look
        // up the name in one and the address in the other.
        if (!ZelFWFailed(m_pConfig->GetInstruments(&names, &addresses))) {
            m_ConfigNames = ToList(names);
            m_ConfigAddresses = ToList(addresses);
        }
    }
    static const QStringList kTitles = {QStringLiteral("Add Instrument"),
                                        QStringLiteral("Modify Instrument")};
    setWindowTitle(mode == kModeModify ? kTitles[1] : kTitles[0]);
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    setObjectName(QStringLiteral("FormModifyInstrument"));

    auto* intro = new QLabel(QStringLiteral("Select an instrument name/address from the lists below\n"
                                            "or edit the text fields directly."),
                             this);
    m_pComboName = new QComboBox(this);
    m_pComboName->setEditable(true);
    // An editable combo box would otherwise add typed text to its list on Enter. The rows must
    // stay in step with m_HistoryAddresses, which ComboNamePicked indexes by row.
    m_pComboName->setInsertPolicy(QComboBox::NoInsert);
    m_pComboName->setToolTip(QStringLiteral("Select an instrument from the list or enter a new one"));
    m_pComboName->setObjectName(QStringLiteral("ComboBoxName"));
    m_pComboAddress = new QComboBox(this);
    m_pComboAddress->setEditable(true);
    m_pComboAddress->setInsertPolicy(QComboBox::NoInsert);
    m_pComboAddress->setToolTip(QStringLiteral("Select an address from the list or enter a new one"));
    m_pComboAddress->setObjectName(QStringLiteral("ComboBoxAddress"));
    m_pComboName->setMinimumContentsLength(24);
    m_pComboAddress->setMinimumContentsLength(24);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Instrument &Name:"), m_pComboName);
    form->addRow(QStringLiteral("Instrument A&ddress:"), m_pComboAddress);

    auto* buttons = new QDialogButtonBox(this);
    m_pOk = buttons->addButton(QStringLiteral("&Ok"), QDialogButtonBox::AcceptRole);
    m_pOk->setDefault(true);
    m_pOk->setObjectName(QStringLiteral("ButtonOk"));
    QPushButton* cancel = buttons->addButton(QStringLiteral("&Cancel"), QDialogButtonBox::RejectRole);
    connect(m_pOk, &QPushButton::clicked, this, &TFormModifyInstrument::OkClicked);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The activated signal comes only from a choice by the user, so the texts that showEvent sets
    // do not trigger it and a prefilled address is not replaced by one from the history.
    connect(m_pComboName, &QComboBox::activated, this, &TFormModifyInstrument::ComboNamePicked);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addLayout(form);
    layout->addWidget(buttons);
    setTabOrder(m_pComboName, m_pComboAddress);
    setTabOrder(m_pComboAddress, m_pOk);
    setTabOrder(m_pOk, cancel);
}

// A name that is not configured leaves m_Index at -1; the fields then open blank, and in modify
// mode every match with a configured entry counts as a conflict.
void TFormModifyInstrument::SetInstrument(const QString& name) {
    if (name == m_ModifiedName) {
        return;
    }
    m_ModifiedName = name;
    m_Index = IndexNoCase(m_ConfigNames, name);
}

// The text is returned as typed, outer blanks included. The checks trim copies of their own, so a
// caller that needs the checked value has to trim as well.
QString TFormModifyInstrument::InstrumentName() const {
    return m_pComboName->currentText();
}

QString TFormModifyInstrument::InstrumentAddress() const {
    return m_pComboAddress->currentText();
}

void TFormModifyInstrument::showEvent(QShowEvent* event) {
    // The history is read when the dialog opens, so an instrument removed a moment ago is offered.
    m_pComboName->clear();
    m_pComboAddress->clear();
    m_HistoryAddresses.clear();
    if (m_pConfig != nullptr) {
        std::vector<std::string> names;
        std::vector<std::string> addresses;
        if (!ZelFWFailed(m_pConfig->GetHistory(&names, &addresses))) {
            m_pComboName->addItems(ToList(names));
            m_HistoryAddresses = ToList(addresses);
        }
    }
    // Only the copy is sorted and stripped of repeats; m_HistoryAddresses keeps the order of the
    // names. The history addresses B, A, B become the rows A, B.
    QStringList sorted = m_HistoryAddresses;
    sorted.sort(Qt::CaseInsensitive);
    sorted.removeDuplicates();
    m_pComboAddress->addItems(sorted);
    // On an editable combo box setCurrentText just fills the text field, so a configured
    // instrument appears even when the history does not hold it.
    if (m_Index >= 0 && m_Index < m_ConfigNames.size()) {
        m_pComboName->setCurrentText(m_ConfigNames[m_Index]);
        m_pComboAddress->setCurrentText(m_ConfigAddresses[m_Index]);
    } else {
        // Adding items to an empty combo box selects the first one by itself; this takes that
        // back, so a new instrument starts with blank fields.
        m_pComboName->setCurrentIndex(-1);
        m_pComboAddress->setCurrentIndex(-1);
        m_pComboName->setCurrentText(QString());
        m_pComboAddress->setCurrentText(QString());
    }
    QDialog::showEvent(event);
    m_pComboName->setFocus();
}

void TFormModifyInstrument::ComboNamePicked(int index) {
    if (index < 0 || index >= m_HistoryAddresses.size()) {
        return;
    }
    // The row of the name is no row of the sorted address list, so the address is looked up by its
    // text. With the history B, A, B, picking the third name finds B in row 1.
    const int at = m_pComboAddress->findText(m_HistoryAddresses[index]);
    if (at >= 0) {
        m_pComboAddress->setCurrentIndex(at);
    }
}

// Sets code only when it returns false. When both fields are empty, the name is reported first.
bool TFormModifyInstrument::ValidateInput(ZelFWResult& code) const {
    // Blanks around a name or an address do not survive the settings file, so they do not count here.
    const QString name = InstrumentName().trimmed();
    const QString address = InstrumentAddress().trimmed();
    if (name.isEmpty() || address.isEmpty()) {
        code = name.isEmpty() ? ZELFW_E_NAME_INVALID : ZELFW_E_ADDRESS_INVALID;
        return false;
    }
    const int nameAt = IndexNoCase(m_ConfigNames, name);
    const int addressAt = IndexNoCase(m_ConfigAddresses, address);
    bool accepted = false;
    if (m_Mode == kModeAdd) {
        accepted = nameAt < 0 && addressAt < 0;
    } else {
        // Looks only at the entry being modified, so that keeping the own name or address, or
        // changing just its letter case, is no duplicate.
        const auto sameAt = [this](const QStringList& list, const QString& text) {
            return m_Index >= 0 && m_Index < list.size() &&
                   list[m_Index].compare(text, Qt::CaseInsensitive) == 0;
        };
        // Name and address are judged separately. With A/10 and B/20 configured and A being
        // modified, the input a/20 passes on the name, but 20 belongs to B and the input is
        // refused.
        accepted = (sameAt(m_ConfigNames, name) || nameAt < 0) &&
                   (sameAt(m_ConfigAddresses, address) || addressAt < 0);
    }
    if (!accepted) {
        // The instrument's own name is no conflict when it is modified: then it is the address that
        // belongs to another instrument, and the message must say so.
        const bool nameTaken = nameAt >= 0 && (m_Mode == kModeAdd || nameAt != m_Index);
        // In the example a/20, nameAt equals m_Index, so the address is reported. When adding, a
        // taken name is reported before a taken address.
        code = nameTaken ? ZELFW_E_NAME_EXISTS : ZELFW_E_ADDRESS_EXISTS;
    }
    return accepted;
}

void TFormModifyInstrument::OkClicked() {
    ZelFWResult code = 0;
    std::string text;
    // Each check leaves its reason in text, and only passing both reaches accept. After a refusal
    // the dialog stays open with the input untouched.
    if (ValidateInput(code)) {
        // An address the link cannot reach would only fail at the first connection, far from here.
        if (MliftOperator::CheckAddress(InstrumentAddress().trimmed().toStdString(), text)) {
            accept();
            return;
        }
    } else {
        ZelFWReporter::ErrorText(code, text);
    }
    if (m_pReporter != nullptr) {
        m_pReporter->ErrorMessage(text);
    }
}
