/*
 * Paints the tree's node pictures and the toolbar pictures with QPainter and hands them out as
 * icons. NodeImage and ToolImage each look their key up in a static cache of their own and call
 * Draw or DrawTool on a miss, so a key is painted once and served from the cache afterwards. Both
 * painters start from Canvas and share Instrument and Tick; later strokes cover earlier ones, so
 * the body comes before its mark. QPixmap needs the application object to exist and belongs to the
 * GUI thread, so the two functions do as well.
 */
#include "gui/TNodeImages.hpp"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// Side of the square canvas in pixels. The coordinates below are literals laid out for 32, so
// changing this alone crops the pictures or leaves a margin.
constexpr int kSize = 32;

QPixmap Canvas() {
    QPixmap p(kSize, kSize);
    // A new pixmap has undefined content; without this fill, noise would show around the shapes.
    p.fill(Qt::transparent);
    return p;
}

// Goes over the lower right of a finished picture. The pen reaches 2 beyond its points, so the
// corner at x = 30 ends exactly at the canvas edge, 32.
void Tick(QPainter& g) {
    g.setPen(QPen(QColor(0, 130, 0), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    g.drawPolyline(QPolygon({QPoint(16, 22), QPoint(21, 28), QPoint(30, 15)}));
}

// Leaves its own pen and brush on the painter, so a caller that draws on must set both again.
void Instrument(QPainter& g, const QColor& body, const QColor& light) {
    g.setPen(QPen(QColor(60, 60, 60), 1.5));
    g.setBrush(body);
    g.drawRoundedRect(QRectF(3, 6, 26, 20), 3, 3);
    g.setBrush(QColor(230, 235, 240));
    g.drawRect(QRectF(7, 10, 12, 8));
    g.setBrush(light);
    g.drawEllipse(QRectF(21.5, 11, 5, 5));
}

void Module(QPainter& g, const QColor& body) {
    g.setPen(QPen(QColor(50, 50, 70), 1.5));
    g.setBrush(body);
    g.drawRect(QRectF(7, 7, 18, 18));
    g.setPen(QPen(QColor(120, 120, 130), 2));
    for (int i = 0; i < 3; ++i) {
        // Pins sit at 11, 16 and 21, centred on 16 like the body (7 to 25); each pass draws one
        // pin on all four sides.
        const int at = 11 + i * 5;
        g.drawLine(at, 2, at, 6);
        g.drawLine(at, 26, at, 30);
        g.drawLine(2, at, 6, at);
        g.drawLine(26, at, 30, at);
    }
}

// The case numbers are the values of TNodeImage and must change with that enum; 7 and unknown
// values fall to the default dot.
QPixmap Draw(int index) {
    QPixmap p = Canvas();
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    switch (index) {
    case 0: { // the root: a rack of instruments
        g.setPen(QPen(QColor(40, 60, 90), 1.5));
        g.setBrush(QColor(90, 120, 170));
        for (int i = 0; i < 3; ++i) {
            // Tops at 3, 12.5 and 22 with height 8 leave gaps of 1.5 and end at 30.
            g.drawRoundedRect(QRectF(4, 3 + i * 9.5, 24, 8), 2, 2);
        }
        break;
    }
    case 1:
        Instrument(g, QColor(175, 175, 175), QColor(110, 110, 110));
        break;
    case 2:
        Instrument(g, QColor(120, 160, 210), QColor(40, 200, 60));
        break;
    case 3:
        Instrument(g, QColor(120, 160, 210), QColor(40, 200, 60));
        Tick(g);
        break;
    case 4:
        Module(g, QColor(70, 110, 170));
        break;
    case 5:
        Module(g, QColor(70, 110, 170));
        Tick(g);
        break;
    case 6:
        Module(g, QColor(220, 140, 40));
        break;
    default: { // needs refresh: never seen for long, a neutral dot
        g.setPen(Qt::NoPen);
        g.setBrush(QColor(150, 150, 150));
        g.drawEllipse(QRectF(10, 10, 12, 12));
        break;
    }
    }
    return p;
}

// Names are matched exactly, including case; an unknown one yields a fully transparent picture,
// not an error.
QPixmap DrawTool(const QString& name) {
    QPixmap p = Canvas();
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    const QPen outline(QColor(50, 50, 60), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    g.setPen(outline);
    if (name == QLatin1String("connect") || name == QLatin1String("disconnect")) {
        // A plug and a socket, apart when disconnecting.
        const bool apart = name == QLatin1String("disconnect");
        // With 0 the prongs (14 to 17) bridge plug and socket. With 5 the plug ends at 11.5, the
        // prongs at 14.5, and the socket starts at 19.5 while its right side stays at 29.
        const qreal gap = apart ? 5 : 0;
        g.setBrush(QColor(90, 150, 90));
        g.drawRoundedRect(QRectF(3, 10, 11 - gap / 2, 12), 2, 2);
        g.drawLine(QPointF(14 - gap / 2, 13), QPointF(17 - gap / 2, 13));
        g.drawLine(QPointF(14 - gap / 2, 19), QPointF(17 - gap / 2, 19));
        g.setBrush(apart ? QColor(190, 80, 70) : QColor(90, 150, 90));
        g.drawRoundedRect(QRectF(17 + gap / 2, 10, 12 - gap / 2, 12), 2, 2);
    } else if (name == QLatin1String("select")) {
        g.setBrush(Qt::white);
        g.drawRect(QRectF(5, 5, 22, 22));
        Tick(g);
    } else if (name == QLatin1String("start")) {
        g.setBrush(QColor(60, 160, 70));
        g.drawPolygon(QPolygonF({QPointF(8, 4), QPointF(27, 16), QPointF(8, 28)}));
    } else if (name == QLatin1String("cancel")) {
        g.setBrush(QColor(200, 60, 50));
        g.drawRoundedRect(QRectF(6, 6, 20, 20), 3, 3);
    } else if (name == QLatin1String("add") || name == QLatin1String("remove") ||
               name == QLatin1String("modify")) {
        Instrument(g, QColor(120, 160, 210), QColor(40, 200, 60));
        g.setPen(QPen(name == QLatin1String("remove") ? QColor(200, 50, 40) : QColor(0, 120, 0), 4));
        if (name == QLatin1String("add")) {
            g.drawLine(23, 17, 23, 31);
            g.drawLine(16, 24, 30, 24);
        } else if (name == QLatin1String("remove")) {
            g.drawLine(16, 24, 30, 24);
        } else {
            g.setPen(QPen(QColor(160, 110, 30), 4, Qt::SolidLine, Qt::RoundCap));
            g.drawLine(17, 30, 30, 17);
        }
    } else if (name == QLatin1String("dirs")) {
        g.setBrush(QColor(235, 195, 80));
        QPainterPath folder;
        folder.moveTo(3, 8);
        folder.lineTo(12, 8);
        folder.lineTo(15, 11);
        folder.lineTo(29, 11);
        folder.lineTo(29, 26);
        folder.lineTo(3, 26);
        folder.closeSubpath();
        g.drawPath(folder);
    } else if (name == QLatin1String("report")) {
        g.setBrush(Qt::white);
        g.drawRect(QRectF(7, 3, 18, 26));
        g.setPen(QPen(QColor(90, 90, 110), 1.5));
        // Draws four text lines, at 9, 13, 17 and 21; the next, 25, is past the limit.
        for (int y = 9; y <= 23; y += 4) {
            g.drawLine(10, y, 22, y);
        }
    }
    return p;
}

} // namespace

QIcon NodeImage(int index) {
    static QHash<int, QIcon> cache;
    auto it = cache.find(index);
    if (it == cache.end()) {
        // The selected node keeps its own picture: the style's tinted form of it for the selected row
        // washes the module's pins and the tick into the highlight.
        const QPixmap picture = Draw(index);
        QIcon icon(picture);
        icon.addPixmap(picture, QIcon::Selected);
        it = cache.insert(index, icon);
    }
    // Returned by value, so the caller's icon stays valid when a later insert rehashes the cache.
    return *it;
}

QIcon ToolImage(const QString& name) {
    static QHash<QString, QIcon> cache;
    auto it = cache.find(name);
    if (it == cache.end()) {
        // An unknown name is cached too, as a blank icon that is not null.
        it = cache.insert(name, QIcon(DrawTool(name)));
    }
    return *it;
}
