// The open-file and save-file dialogs: a title, a starting folder, a list of
// filters (the first one selected), and back the chosen path or the empty text.
#pragma once

#include <QFileInfo>
#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace platform {

class Control;

struct FileFilter {
    QString description;
    QStringList patterns;  // "*.bmp", matched without regard to case
};

// How the dialog's file list names types and writes dates, in the
// window's own language; unset, the dialog's own.
struct FileListTexts {
    std::function<QString(const QFileInfo&)> type;  // the type column
    std::optional<QLocale> dates;                   // the date column, in this locale's short format
};

struct OpenFileRequest {
    const Control* owner = nullptr;
    QString title;
    QString initialFolder;  // empty: the dialog's default
    QList<FileFilter> filters;
    FileListTexts texts;
};

// Modal to the owner's window. Empty when the user cancels or the dialog fails.
QString GetOpenFileName(const OpenFileRequest& request);

// Replaces the dialog (tests); an empty function restores it.
void SetOpenFileChooser(std::function<QString(const OpenFileRequest&)> chooser);

struct SaveFileRequest {
    const Control* owner = nullptr;
    QString title;
    QString initialPath;  // the folder to start in and the name offered
    QList<FileFilter> filters;
    FileListTexts texts;
};

struct SaveFileChoice {
    QString path;    // empty when the user cancels or the dialog fails
    int filter = 0;  // the filter selected when the user chose
};

// The save dialog, modal to the owner's window. It asks before a file is
// replaced. A name with any filter's extension is kept as it is; one
// without gets the selected filter's first.
SaveFileChoice GetSaveFileName(const SaveFileRequest& request);

// Replaces the save dialog (tests); an empty function restores it.
void SetSaveFileChooser(std::function<SaveFileChoice(const SaveFileRequest&)> chooser);

}  // namespace platform
