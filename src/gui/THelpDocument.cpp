/*
 * Builds the help PDF from the Markdown manual, records on which page each section starts, and
 * leads F1 in a dialog to its section. Build writes the headings with their pages into an index
 * beside the PDF, and TopicPage later searches that index for a heading. Topic supplies the
 * heading for a window's object name, and the key filter hands it to the callback. The three are
 * joined by plain text: a heading changed in the manual must be changed in the table of Topic too,
 * or its page is no longer found.
 */
#include "gui/THelpDocument.hpp"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextImageFormat>
#include <QUrl>

// Each return of false sets error. The index is written before the PDF, so it may already exist
// when printing fails.
bool THelpDocument::Build(const QString& markdownPath, const QString& pdfPath, QString& error) {
    QFile in(markdownPath);
    if (!in.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(markdownPath, in.errorString());
        return false;
    }
    const QString markdown = QString::fromUtf8(in.readAll());
    const QString baseDir = QFileInfo(markdownPath).absolutePath() + QLatin1Char('/');

    QTextDocument doc;
    doc.setBaseUrl(QUrl::fromLocalFile(baseDir));
    QFont font = doc.defaultFont();
    font.setPointSizeF(9);
    doc.setDefaultFont(font);
    doc.setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);

    QPdfWriter pdf(pdfPath);
    pdf.setTitle(QStringLiteral("Mlift Help"));
    pdf.setCreator(QStringLiteral("Modulift"));
    // The writer's page has no margins because the document brings its own (kMargin); margins here
    // would add to them.
    pdf.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0),
                                  QPageLayout::Millimeter));
    pdf.setResolution(300);

    // The document is laid out on an A4 page in points and scaled onto the writer's page; screenshots
    // come at screen size and are scaled to the text width, keeping their proportions.
    constexpr double kPageWidth = 595.0;
    constexpr double kPageHeight = 842.0;
    constexpr double kMargin = 40.0;
    // A document with a page height of its own is printed with the page breaks it already has. The
    // page numbers computed below rely on that.
    doc.setPageSize(QSizeF(kPageWidth, kPageHeight));
    doc.setDocumentMargin(kMargin);
    const double textWidthPx = kPageWidth - 2 * kMargin;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid() || !fragment.charFormat().isImageFormat()) {
                continue;
            }
            QTextImageFormat image = fragment.charFormat().toImageFormat();
            // Relative names are resolved against the manual's folder, others are taken as file
            // URLs. An image that cannot be loaded ends the build instead of leaving a gap.
            const QString file =
                QUrl(image.name()).isRelative() ? baseDir + image.name() : QUrl(image.name()).toLocalFile();
            const QImage picture(file);
            if (picture.isNull()) {
                error = QStringLiteral("cannot read the image %1").arg(file);
                return false;
            }
            doc.addResource(QTextDocument::ImageResource, QUrl(image.name()), picture);
            // The text width is 595 - 2 * 40 = 515. A picture of 1030 x 600 gets the scale 0.5 and
            // becomes 515 x 300; one 400 wide keeps its size, since the scale never exceeds 1.
            const double scale = std::min(1.0, textWidthPx / picture.width());
            image.setWidth(picture.width() * scale);
            image.setHeight(picture.height() * scale);
            QTextCursor cursor(&doc);
            // The size takes effect only when the format is put back onto the characters that
            // stand for the image; the format changed above is a copy.
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            cursor.setCharFormat(image);
        }
    }
    // The page each section starts on, as the document is laid out for printing.
    QString topics;
    // This has to follow the sizing of the images, because their heights decide on which page a
    // heading lands.
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        // Body text has level 0 and a top title level 1; neither goes into the index.
        if (block.blockFormat().headingLevel() >= 2) {
            // Positions run on through all pages: a heading at 2000 gives 2000 / 842 = 2.37, cut
            // to 2, and so page 3.
            const double top = doc.documentLayout()->blockBoundingRect(block).top();
            topics +=
                QStringLiteral("%1\t%2\n").arg(static_cast<int>(top / kPageHeight) + 1).arg(block.text());
        }
    }
    QFile index(TopicsPath(pdfPath));
    if (!index.open(QIODevice::WriteOnly | QIODevice::Truncate) || index.write(topics.toUtf8()) < 0) {
        error = QStringLiteral("cannot write %1: %2").arg(index.fileName(), index.errorString());
        return false;
    }
    index.close();
    doc.print(&pdf);
    // Printing returns no result, so the file itself is examined.
    if (!QFileInfo::exists(pdfPath) || QFileInfo(pdfPath).size() == 0) {
        error = QStringLiteral("cannot write %1").arg(pdfPath);
        return false;
    }
    return true;
}

QString THelpDocument::TopicsPath(const QString& pdfPath) {
    const QFileInfo info(pdfPath);
    // Only the last suffix is replaced: "a.b.pdf" gives "a.b.topics".
    return info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".topics");
}

int THelpDocument::TopicPage(const QString& pdfPath, const QString& topic) {
    QFile index(TopicsPath(pdfPath));
    if (topic.isEmpty() || !index.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QString& line : QString::fromUtf8(index.readAll()).split(QLatin1Char('\n'))) {
        const int tab = line.indexOf(QLatin1Char('\t'));
        // A line holds the page, a tab and the heading, so "3\tInstruments" gives 3 for
        // "Instruments". The comparison is exact, the first match wins, and the empty piece after
        // the last line break has no tab and is passed over.
        if (tab > 0 && line.mid(tab + 1) == topic) {
            return line.left(tab).toInt();
        }
    }
    return 0;
}

QString THelpDocument::Topic(const QString& objectName) {
    // The sections of docs/manual.md that the help document is made from.
    static const std::pair<const char*, const char*> kTopics[] = {
        {"FormMain", "The main window"},    {"FormModifyInstrument", "Instruments"},
        {"DlgConfigDirs", "Directories"},   {"DlgOpenFWFile", "Firmware files from elsewhere"},
        {"DlgInstruction", "Module tools"}, {"DlgDLResults", "Running the update"},
    };
    // The name must match exactly what the window sets with setObjectName; renaming a dialog there
    // without changing the table loses its section.
    for (const auto& [name, topic] : kTopics) {
        if (objectName == QLatin1String(name)) {
            return QString::fromLatin1(topic);
        }
    }
    return {};
}

namespace {

// Sits on the application and so sees the events of all its objects; whatever is not a fresh F1
// press inside a dialog is passed on unchanged.
class THelpKeyFilter : public QObject {
public:
    THelpKeyFilter(QObject* parent, std::function<void(const QString&)> open)
        : QObject(parent), m_Open(std::move(open)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The type is tested first because the casts hold only for key events. Repeats are left
        // out, so holding the key down opens the help once.
        if (event->type() != QEvent::KeyPress || static_cast<QKeyEvent*>(event)->key() != Qt::Key_F1 ||
            static_cast<QKeyEvent*>(event)->isAutoRepeat()) {
            return QObject::eventFilter(watched, event);
        }
        // The first receiver is the focus widget (or the dialog itself); the key goes no further.
        auto* widget = qobject_cast<QWidget*>(watched);
        // Receivers that are no widgets, and widgets in a window that is no QDialog, such as the
        // main window, keep the key's normal route.
        QDialog* dialog = widget == nullptr ? nullptr : qobject_cast<QDialog*>(widget->window());
        if (dialog == nullptr) {
            return QObject::eventFilter(watched, event);
        }
        // A message box, or a dialog without a section of its own, is about the window it belongs to.
        QString topic;
        // Climbs from window to owning window until one has a topic. A message box over
        // FormModifyInstrument has none itself, so the next step yields "Instruments". If no
        // window has one, the callback gets an empty topic.
        for (QWidget* w = dialog; w != nullptr && topic.isEmpty();
             w = w->parentWidget() != nullptr ? w->parentWidget()->window() : nullptr) {
            topic = THelpDocument::Topic(w->objectName());
        }
        m_Open(topic);
        return true;
    }

private:
    std::function<void(const QString&)> m_Open;
};

} // namespace

// The application object must exist by now. The filter is a child of context and goes with it, so
// whatever the callback captures has to live as long as context.
void THelpDocument::InstallHelpKey(QObject* context, std::function<void(const QString& topic)> open) {
    qApp->installEventFilter(new THelpKeyFilter(context, std::move(open)));
}
