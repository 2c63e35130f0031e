#pragma once
// The help document: the user manual (Markdown with screenshots) laid out as a PDF.

#include <QString>

class THelpDocument {
public:
    // Writes the PDF for the manual at markdownPath; images are found relative to it. False with a
    // reason when the manual cannot be read or the PDF not written.
    static bool Build(const QString& markdownPath, const QString& pdfPath, QString& error);
};
