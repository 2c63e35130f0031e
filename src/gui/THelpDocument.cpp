#include "gui/THelpDocument.hpp"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextImageFormat>
#include <QUrl>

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
    pdf.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0),
                                  QPageLayout::Millimeter));
    pdf.setResolution(300);

    // The document is laid out on an A4 page in points and scaled onto the writer's page; screenshots
    // come at screen size and are scaled to the text width, keeping their proportions.
    constexpr double kPageWidth = 595.0;
    constexpr double kPageHeight = 842.0;
    constexpr double kMargin = 40.0;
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
            const QString file =
                QUrl(image.name()).isRelative() ? baseDir + image.name() : QUrl(image.name()).toLocalFile();
            const QImage picture(file);
            if (picture.isNull()) {
                error = QStringLiteral("cannot read the image %1").arg(file);
                return false;
            }
            doc.addResource(QTextDocument::ImageResource, QUrl(image.name()), picture);
            const double scale = std::min(1.0, textWidthPx / picture.width());
            image.setWidth(picture.width() * scale);
            image.setHeight(picture.height() * scale);
            QTextCursor cursor(&doc);
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            cursor.setCharFormat(image);
        }
    }
    doc.print(&pdf);
    if (!QFileInfo::exists(pdfPath) || QFileInfo(pdfPath).size() == 0) {
        error = QStringLiteral("cannot write %1").arg(pdfPath);
        return false;
    }
    return true;
}
