/*
 * Turns a "|"-joined filter string into the platform's open-file request and hands back the
 * trimmed answer.
 */
#include "window/API.h"

#include "platform/FileDialog.h"
#include "window/ListTexts.h"

namespace API {

QString ShowOpenDialog(const platform::Control* OwnerHwnd, const QString& Filter, const QString& Title,
                       const QString& InitDir)
{
    platform::OpenFileRequest request;
    request.owner = OwnerHwnd;
    request.title = Title;
    request.initialFolder = InitDir;
    request.texts = window::ChineseListTexts();
    const QStringList fields = Filter.split(QLatin1Char('|'));
    // A description counts only with its pattern field: "A|*.a|B" gives one filter, and the lone
    // "B" is dropped.
    for (qsizetype i = 0; i + 1 < fields.size(); i += 2) {
        platform::FileFilter filter;
        filter.description = fields[i];
        filter.patterns = fields[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        request.filters << filter;
    }
    return platform::GetOpenFileName(request).trimmed();
}

}  // namespace API
