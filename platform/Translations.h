// Qt's own texts (dialog and message box buttons, the sliders' context
// menu) in Simplified Chinese, like the rest of the window.
#pragma once

namespace platform {

// Loads Qt's Chinese translations into the running application; false when
// they are not installed (the texts then stay English).
bool InstallChineseTranslations();

}  // namespace platform
