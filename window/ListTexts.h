// The file dialogs' list in Chinese, like the rest of the window: the type
// column's names and the dates in the Chinese short format, whatever the
// user's locale.
#pragma once

#include "platform/FileDialog.h"

namespace window {

platform::FileListTexts ChineseListTexts();

}  // namespace window
