#include "platform/FileDialog.h"

#include "platform/Controls.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QTreeView>

#include <algorithm>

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

std::function<SaveFileChoice(const SaveFileRequest&)>& SaveChooser()
{
    static std::function<SaveFileChoice(const SaveFileRequest&)> chooser;
    return chooser;
}

QStringList NameFilters(const QList<FileFilter>& list)
{
    QStringList filters;
    for (const FileFilter& f : list) {
        QStringList patterns;
        for (const QString& p : f.patterns)
            patterns << AnyCase(p);
        filters << f.description + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return filters;
}

// Big enough that the detail view's columns (name, size, type, date) show
// in full, each as wide as what it shows once a folder is read.
void GiveRoom(QFileDialog& dialog)
{
    dialog.setViewMode(QFileDialog::Detail);
    dialog.resize(dialog.sizeHint().expandedTo(QSize(900, 540)));
    auto* model = dialog.findChild<QFileSystemModel*>();
    auto* list = dialog.findChild<QTreeView*>();
    if (!model || !list)
        return;  // a dialog of the desktop's own
    QObject::connect(model, &QFileSystemModel::directoryLoaded, list, [list] {
        for (int column = 0; column < list->header()->count(); ++column)
            list->resizeColumnToContents(column);
    });
}

QString ShowDialog(const OpenFileRequest& request)
{
    const QStringList filters = NameFilters(request.filters);
    QFileDialog dialog(request.owner ? request.owner->Widget()->window() : nullptr, request.title,
                       request.initialFolder);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setNameFilters(filters);
    if (!filters.isEmpty())
        dialog.selectNameFilter(filters.first());
    GiveRoom(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().first();
}

SaveFileChoice ShowSaveDialog(const SaveFileRequest& request)
{
    const QStringList filters = NameFilters(request.filters);
    QFileDialog dialog(request.owner ? request.owner->Widget()->window() : nullptr, request.title);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters(filters);
    // The dialog adds the selected filter's extension itself, so that its
    // question before replacing a file is about the file really written.
    const auto suffixFor = [&request, filters](const QString& selected) {
        const qsizetype i = filters.indexOf(selected);
        return i >= 0 && !request.filters[i].patterns.isEmpty() ? request.filters[i].patterns.first().mid(2) : QString();
    };
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog,
                     [&dialog, suffixFor](const QString& f) { dialog.setDefaultSuffix(suffixFor(f)); });
    if (!filters.isEmpty()) {
        dialog.selectNameFilter(filters.first());
        dialog.setDefaultSuffix(suffixFor(filters.first()));
    }
    dialog.selectFile(request.initialPath);
    GiveRoom(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return {dialog.selectedFiles().first(), int(filters.indexOf(dialog.selectedNameFilter()))};
}

bool HasExtensionOf(const QString& path, const FileFilter& filter)
{
    for (const QString& p : filter.patterns)
        if (path.endsWith(p.mid(1), Qt::CaseInsensitive))  // "*.png": ".png"
            return true;
    return false;
}

}  // namespace

QString GetOpenFileName(const OpenFileRequest& request)
{
    const QString path = Chooser() ? Chooser()(request) : ShowDialog(request);
    return path.size() > request.maxPathLength ? QString() : path;
}

void SetOpenFileChooser(std::function<QString(const OpenFileRequest&)> chooser) { Chooser() = std::move(chooser); }

SaveFileChoice GetSaveFileName(const SaveFileRequest& request)
{
    SaveFileChoice choice = SaveChooser() ? SaveChooser()(request) : ShowSaveDialog(request);
    if (choice.path.isEmpty() || request.filters.isEmpty())
        return choice;
    choice.filter = std::clamp(choice.filter, 0, int(request.filters.size()) - 1);
    const FileFilter& filter = request.filters[choice.filter];
    if (!HasExtensionOf(choice.path, filter) && !filter.patterns.isEmpty())
        choice.path += filter.patterns.first().mid(1);
    return choice;
}

void SetSaveFileChooser(std::function<SaveFileChoice(const SaveFileRequest&)> chooser)
{
    SaveChooser() = std::move(chooser);
}

}  // namespace platform
