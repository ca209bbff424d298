// Free functions of the window's module.
#pragma once

#include <QString>

namespace platform {
class Control;
}

namespace API {

// Shows the modal open-file dialog. Filter holds description and pattern
// fields in pairs, joined by "|"; a pattern may list several masks separated
// by ";". Returns the chosen path with blanks trimmed, or the empty text.
QString ShowOpenDialog(const platform::Control* OwnerHwnd, const QString& Filter, const QString& Title,
                       const QString& InitDir);

}  // namespace API
