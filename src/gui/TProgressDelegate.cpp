#include "gui/TProgressDelegate.hpp"

#include <QPainter>

void TProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    bool ok = false;
    const double percent = index.data(Qt::UserRole).toDouble(&ok);
    if (!ok || percent <= 0) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    painter->save();
    const QRect cell = option.rect.adjusted(2, 3, -2, -3);
    painter->fillRect(cell, option.palette.base());
    QRect done = cell;
    done.setWidth(static_cast<int>(cell.width() * std::min(percent, 100.0) * 0.01));
    painter->fillRect(done, QColor(0, 0, 255));
    painter->setPen(option.palette.mid().color());
    painter->drawRect(cell.adjusted(0, 0, -1, -1));
    painter->restore();
}
