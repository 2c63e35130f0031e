/*
 * Paints a cell as a progress bar from three roles of its item: the percent, the phase and the
 * display text. The phase picks the colours, then ground, bar, frame and label are painted in that
 * order, each over the last. Nothing is kept between calls, and cells without progress go to the
 * base class.
 */
#include "gui/TProgressDelegate.hpp"

#include "operator/MliftTypes.hpp"

#include <QPainter>
#include <algorithm>

void TProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    bool ok = false;
    const double percent = index.data(Qt::UserRole).toDouble(&ok);
    const QVariant phaseData = index.data(kPhaseRole);
    // Before a run a row has no phase: the cell stays empty unless it has progress to show.
    if (!phaseData.isValid() && (!ok || percent <= 0)) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // A percent without a phase is drawn as Sending, in the default blue.
    const auto phase = phaseData.isValid() ? static_cast<TRowPhase>(phaseData.toInt()) : TRowPhase::Sending;
    // The view goes on using this painter, so the clip, font and pen set below must be undone by
    // restore.
    painter->save();
    const QRect cell = option.rect.adjusted(2, 3, -2, -3);
    QColor bar(0, 0, 255);
    QColor ground = option.palette.base().color();
    QColor text = option.palette.text().color();
    double share = std::clamp(ok ? percent : 0.0, 0.0, 100.0) * 0.01;
    switch (phase) {
    case TRowPhase::Done:
        bar = QColor(0, 128, 0);
        // Full even if the last stored percent was below 100; failed and canceled rows keep the
        // share they reached.
        share = 1.0;
        break;
    case TRowPhase::Failed:
        ground = QColor(255, 224, 224);
        bar = QColor(192, 0, 0);
        text = QColor(160, 0, 0);
        break;
    case TRowPhase::Canceled:
        bar = option.palette.mid().color();
        text = option.palette.placeholderText().color();
        break;
    default:
        break;
    }
    painter->fillRect(cell, ground);
    QRect done = cell;
    done.setWidth(static_cast<int>(cell.width() * share));
    painter->fillRect(done, bar);
    painter->setPen(option.palette.mid().color());
    // A one-pixel outline extends one pixel past the rectangle's width and height, hence the -1.
    painter->drawRect(cell.adjusted(0, 0, -1, -1));
    // The text reads on both parts: light over the bar, dark beside it.
    const QString label = index.data(Qt::DisplayRole).toString();
    if (!label.isEmpty()) {
        painter->setFont(option.font);
        // The label is drawn twice in the same place under adjoining clips: for a cell 200 wide at
        // 37.5 percent, 75 pixels in white, then 125 in the text colour.
        painter->setClipRect(done);
        painter->setPen(Qt::white);
        painter->drawText(cell, Qt::AlignCenter, label);
        painter->setClipRect(QRect(done.right() + 1, cell.top(), cell.right() - done.right(), cell.height()));
        painter->setPen(text);
        painter->drawText(cell, Qt::AlignCenter, label);
    }
    painter->restore();
}
