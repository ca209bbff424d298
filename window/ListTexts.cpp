/*
 * Supplies the type names through a callback run on a file's info, and the dates through a fixed
 * locale.
 */
#include "window/ListTexts.h"

#include "files/Formats.h"

namespace window {

platform::FileListTexts ChineseListTexts()
{
    platform::FileListTexts texts;
    texts.type = [](const QFileInfo& info) {
        if (info.isDir())
            return QStringLiteral("文件夹");
        // Lower case lets "PHOTO.PNG" match as "png"; an unmatched "notes.txt" becomes "TXT 文件",
        // and a name without a suffix plain "文件".
        const QString suffix = info.suffix().toLower();
        // The pictures the window opens and saves are named as pictures.
        if (const files::Format* f = files::FormatOfExtension(suffix); f && f->window)
            return QString::fromLatin1(f->label) + QStringLiteral(" 图像");
        return suffix.isEmpty() ? QStringLiteral("文件") : suffix.toUpper() + QStringLiteral(" 文件");
    };
    texts.dates = QLocale(QLocale::Chinese, QLocale::China);
    return texts;
}

}  // namespace window
