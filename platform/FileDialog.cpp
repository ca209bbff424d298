#include "platform/FileDialog.h"

#include "platform/Controls.h"

#include <QFileDialog>

namespace platform {

namespace {

std::function<QString(const OpenFileRequest&)>& Chooser()
{
    static std::function<QString(const OpenFileRequest&)> chooser;
    return chooser;
}

// "*.jpg" also matches IMG_0001.JPG: each letter becomes a [jJ] class.
QString AnyCase(const QString& pattern)
{
    QString out;
    for (const QChar c : pattern) {
        if (c.isLetter() && c.toLower() != c.toUpper())
            out += QLatin1Char('[') + c.toLower() + c.toUpper() + QLatin1Char(']');
        else
            out += c;
    }
    return out;
}

QString ShowDialog(const OpenFileRequest& request)
{
    QStringList filters;
    for (const FileFilter& f : request.filters) {
        QStringList patterns;
        for (const QString& p : f.patterns)
            patterns << AnyCase(p);
        filters << f.description + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    QFileDialog dialog(request.owner ? request.owner->Widget()->window() : nullptr, request.title,
                       request.initialFolder);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setNameFilters(filters);
    if (!filters.isEmpty())
        dialog.selectNameFilter(filters.first());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().first();
}

}  // namespace

QString GetOpenFileName(const OpenFileRequest& request)
{
    const QString path = Chooser() ? Chooser()(request) : ShowDialog(request);
    return path.size() > request.maxPathLength ? QString() : path;
}

void SetOpenFileChooser(std::function<QString(const OpenFileRequest&)> chooser) { Chooser() = std::move(chooser); }

}  // namespace platform
