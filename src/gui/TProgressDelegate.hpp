#pragma once
// Draws a row's download progress in the update list: a bar for the percent done (the item's user
// data) with the row's phase and percent as text over it. A row that has ended looks ended: done is a
// full green bar, failed is red, canceled is grey.

#include <QStyledItemDelegate>

class TProgressDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // Where the item keeps the phase it shows (a TRowPhase); the percent is in Qt::UserRole.
    static constexpr int kPhaseRole = Qt::UserRole + 1;

    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};
