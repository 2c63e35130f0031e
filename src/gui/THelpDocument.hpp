#pragma once
// The help document: the user manual (Markdown with screenshots) laid out as a PDF.

#include <QString>
#include <functional>

class QObject;

class THelpDocument {
public:
    // The manual's section about a window or dialog, by its object name; empty for one it does not
    // describe on its own.
    static QString Topic(const QString& objectName);
    // F1 in any dialog of the program (they are modal: the main window's key does not reach them)
    // calls `open` with the dialog's topic. Installed once on the application; `context` bounds it.
    static void InstallHelpKey(QObject* context, std::function<void(const QString& topic)> open);

    // Writes the PDF for the manual at markdownPath; images are found relative to it. False with a
    // reason when the manual cannot be read or the PDF not written. Beside it goes the topic index
    // (TopicsPath): the page each section starts on, since the desktop opens a PDF at its start only.
    static bool Build(const QString& markdownPath, const QString& pdfPath, QString& error);
    // "Mlift_Aurelon.pdf" -> "Mlift_Aurelon.topics".
    static QString TopicsPath(const QString& pdfPath);
    // The page of the help document at pdfPath on which a section starts; 0 when the index does not
    // know it.
    static int TopicPage(const QString& pdfPath, const QString& topic);
};
