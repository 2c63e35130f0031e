#pragma once
// Draws a row's download progress (percent, in the item's display text) as a bar in the update list.

#include <QStyledItemDelegate>

class TProgressDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};
