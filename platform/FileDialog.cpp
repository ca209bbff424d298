#include "platform/FileDialog.h"

#include "platform/Controls.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QTimer>
#include <QTreeView>

#include <algorithm>

namespace platform {

namespace {

std::function<QString(const OpenFileRequest&)>& Chooser()
{
    static std::function<QString(const OpenFileRequest&)> chooser;
    return chooser;
}

std::function<SaveFileChoice(const SaveFileRequest&)>& SaveChooser()
{
    static std::function<SaveFileChoice(const SaveFileRequest&)> chooser;
    return chooser;
}

QStringList NameFilters(const QList<FileFilter>& list)
{
    QStringList filters;
    for (const FileFilter& f : list)
        filters << f.description + QStringLiteral(" (") + f.patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    return filters;
}

// The list matches names whatever their case: "*.jpg" shows IMG_0001.JPG.
void MatchAnyCase(QFileDialog& dialog) { dialog.setFilter(dialog.filter() & ~QDir::CaseSensitive); }

// Big enough that the detail view's columns (name, size, type, date) show
// in full, each as wide as what it shows whenever a folder's listing
// arrives: its rows come in after the folder is read, in batches, so the
// columns are sized once they have settled.
void GiveRoom(QFileDialog& dialog)
{
    dialog.setViewMode(QFileDialog::Detail);
    dialog.resize(dialog.sizeHint().expandedTo(QSize(900, 540)));
    auto* model = dialog.findChild<QFileSystemModel*>();
    auto* list = dialog.findChild<QTreeView*>();
    if (!model || !list)
        return;  // a dialog of the desktop's own
    auto* settle = new QTimer(list);
    settle->setSingleShot(true);
    settle->setInterval(30);
    QObject::connect(settle, &QTimer::timeout, list, [list] {
        for (int column = 0; column < list->header()->count(); ++column)
            list->resizeColumnToContents(column);
    });
    const auto later = [settle] { settle->start(); };
    QObject::connect(model, &QFileSystemModel::directoryLoaded, settle, later);
    QObject::connect(list->model(), &QAbstractItemModel::rowsInserted, settle, later);
    QObject::connect(list->model(), &QAbstractItemModel::layoutChanged, settle, later);
    QObject::connect(&dialog, &QFileDialog::directoryEntered, settle, later);
}

// The file list's type and date columns in the texts asked for.
class ListTexts final : public QIdentityProxyModel {
public:
    ListTexts(FileListTexts texts, QObject* parent) : QIdentityProxyModel(parent), texts_(std::move(texts)) {}
    QVariant data(const QModelIndex& index, int role) const override
    {
        auto* model = qobject_cast<QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !model || (index.column() != 2 && index.column() != 3))
            return QIdentityProxyModel::data(index, role);
        const QFileInfo info = model->fileInfo(mapToSource(index));
        if (index.column() == 2 && texts_.type)
            return texts_.type(info);
        if (index.column() == 3 && texts_.dates)
            return texts_.dates->toString(info.lastModified(), QLocale::ShortFormat);
        return QIdentityProxyModel::data(index, role);
    }

private:
    FileListTexts texts_;
};

void UseTexts(QFileDialog& dialog, const FileListTexts& texts)
{
    if (texts.type || texts.dates)
        dialog.setProxyModel(new ListTexts(texts, &dialog));
}

QString ShowDialog(const OpenFileRequest& request)
{
    const QStringList filters = NameFilters(request.filters);
    QFileDialog dialog(request.owner ? request.owner->Widget()->window() : nullptr, request.title,
                       request.initialFolder);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    MatchAnyCase(dialog);
    UseTexts(dialog, request.texts);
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
    MatchAnyCase(dialog);
    UseTexts(dialog, request.texts);
    // Choosing a type puts its extension on the name offered (the dialog's
    // own doing, for filters of plain patterns).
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

bool HasExtensionOfAny(const QString& path, const QList<FileFilter>& filters)
{
    return std::any_of(filters.begin(), filters.end(), [&](const FileFilter& f) { return HasExtensionOf(path, f); });
}

}  // namespace

QString GetOpenFileName(const OpenFileRequest& request)
{
    return Chooser() ? Chooser()(request) : ShowDialog(request);
}

void SetOpenFileChooser(std::function<QString(const OpenFileRequest&)> chooser) { Chooser() = std::move(chooser); }

SaveFileChoice GetSaveFileName(const SaveFileRequest& request)
{
    SaveFileChoice choice = SaveChooser() ? SaveChooser()(request) : ShowSaveDialog(request);
    if (choice.path.isEmpty() || request.filters.isEmpty())
        return choice;
    choice.filter = std::clamp(choice.filter, 0, int(request.filters.size()) - 1);
    // A name typed with any type's extension is written as that type under
    // exactly that name; one without gets the selected type's.
    const FileFilter& filter = request.filters[choice.filter];
    if (!HasExtensionOfAny(choice.path, request.filters) && !filter.patterns.isEmpty())
        choice.path += filter.patterns.first().mid(1);
    return choice;
}

void SetSaveFileChooser(std::function<SaveFileChoice(const SaveFileRequest&)> chooser)
{
    SaveChooser() = std::move(chooser);
}

}  // namespace platform
