#pragma once
// The details beside the tree for the root and for an instrument node: the configured instruments with
// their addresses, and an instrument's address with the revisions of its modules while it is connected.

#include "gui/TInstrumentTree.hpp"

#include <QWidget>

class QLabel;
class QLineEdit;
class QTableWidget;
class QTreeWidgetItem;

class TAllInstrumentsPane : public QWidget {
    Q_OBJECT
public:
    explicit TAllInstrumentsPane(MliftOperator& op, QWidget* parent = nullptr);
    void ShowAllInstruments();

private:
    MliftOperator& m_Operator;
    QLabel* LabelNoInstruments = nullptr;
    QTableWidget* StringGridAllInstruments = nullptr;
};

class TInstrumentPane : public QWidget {
    Q_OBJECT
public:
    TInstrumentPane(MliftOperator& op, const TInstrumentTree& tree, QWidget* parent = nullptr);
    // The instrument of that node, with a row per module node below it.
    void ShowInstrument(const QTreeWidgetItem* node);

private:
    MliftOperator& m_Operator;
    const TInstrumentTree& m_Tree;
    QLineEdit* EditInstrumentName = nullptr;
    QLineEdit* EditInstrumentAddress = nullptr;
    QLabel* LabelNotConnected = nullptr;
    QTableWidget* StringGridInstrumentModules = nullptr;
};
