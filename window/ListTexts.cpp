/*
 * Pairs a function that names a file's type from its suffix with a fixed locale for dates.
 */
#include "window/ListTexts.h"

namespace window {

platform::FileListTexts ChineseListTexts()
{
    platform::FileListTexts texts;
    texts.type = [](const QFileInfo& info) {
        // Tested first, so a folder named "a.png" is not called a picture.
        if (info.isDir())
            return QStringLiteral("文件夹");
        const QString suffix = info.suffix().toLower();
        if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
            return QStringLiteral("JPEG 图像");
        if (suffix == QLatin1String("png") || suffix == QLatin1String("bmp"))
            return suffix.toUpper() + QStringLiteral(" 图像");
        // "a.tar.gz" gives "GZ 文件", since suffix() takes only what follows the last dot.
        return suffix.isEmpty() ? QStringLiteral("文件") : suffix.toUpper() + QStringLiteral(" 文件");
    };
    texts.dates = QLocale(QLocale::Chinese, QLocale::China);
    return texts;
}

}  // namespace window
