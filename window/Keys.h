// The window's keys, one row each: what triggers it, as shown and as Qt
// takes it, what it does in English (--help, the manual page) and in Chinese
// (the picture's tooltip), and the window's handler. A new key is one row.
#pragma once

#include <QKeySequence>
#include <QList>
#include <QString>

class FrmTest;

struct WindowKey {
    const char* shown;    // "Ctrl+Shift+Z, Ctrl+Y"
    const char* chineseShown;  // as the tooltip writes it; null: as shown
    const char* english;  // what it does
    const char* chinese;  // the same for the tooltip; null: not in it
    // The desktop's own binding (Save: Ctrl+S where it says so), and keys of
    // ours; neither for what the platform layer reports itself.
    QKeySequence::StandardKey standard;
    QList<QKeyCombination> combinations;
    void (FrmTest::*handler)();  // null with no keys

    // Every sequence that triggers it; the desktop's needs the application.
    QList<QKeySequence> Sequences() const;
};

const QList<WindowKey>& WindowKeys();

// The rows as --help lists them, one a line, in English.
QString KeysHelp();
// The rows as the picture's tooltip lists them, in Chinese.
QString KeysTip();
