/*
 * One static table drives the shortcuts, the command-line help and the tooltip, so the three stay
 * in step. KeysHelp and KeysTip read just the text columns, while Sequences turns a row's key
 * columns into what Qt can bind. Rows with neither a standard key nor combinations, such as
 * dragging, yield no sequences and carry a null handler.
 */
#include "window/Keys.h"

#include "window/FrmTest.h"

const QList<WindowKey>& WindowKeys()
{
    constexpr auto none = QKeySequence::UnknownKey;
    using Keys = QList<QKeyCombination>;
    // Built on the first call and then shared, so the returned reference stays valid; row order is
    // the order in both listings.
    static const QList<WindowKey> keys{
        {"Drag", "拖动", "move the picture when it is larger than the frame", "移动图像", none, {}, nullptr},
        {"Ctrl+S", nullptr, "save the picture as it is now", "保存当前图像", QKeySequence::Save, {},
         &FrmTest::Form_Save},
        {"Ctrl+Z", nullptr, "take back the last sharpening or restore", "撤销", none, Keys{Qt::CTRL | Qt::Key_Z},
         &FrmTest::Form_Undo},
        {"Ctrl+Shift+Z, Ctrl+Y", "Ctrl+Shift+Z 或 Ctrl+Y", "bring it back", "重做", none,
         Keys{Qt::CTRL | Qt::SHIFT | Qt::Key_Z, Qt::CTRL | Qt::Key_Y}, &FrmTest::Form_Redo},
        {"Ctrl+0", nullptr, "fit the whole picture into the frame", "适合窗口", none, Keys{Qt::CTRL | Qt::Key_0},
         &FrmTest::Form_ZoomToFit},
        {"Ctrl+1", nullptr, "show it at 100 %", "实际大小", none, Keys{Qt::CTRL | Qt::Key_1},
         &FrmTest::Form_ZoomToActual},
        {"Ctrl++, Ctrl+=", "Ctrl++", "zoom in", "放大", none, Keys{Qt::CTRL | Qt::Key_Plus, Qt::CTRL | Qt::Key_Equal},
         &FrmTest::Form_ZoomIn},
        {"Ctrl+-", nullptr, "zoom out", "缩小", none, Keys{Qt::CTRL | Qt::Key_Minus}, &FrmTest::Form_ZoomOut},
        {"Ctrl+wheel", "Ctrl+滚轮", "zoom about the pointer", "以指针为中心缩放", none, {}, nullptr},
        {"\\ (held)", "按住 \\", "show the picture as it was loaded", "显示载入时的图像", none, {}, nullptr},
        {"Tab, Enter", nullptr, "move the focus, press the focused button", nullptr, none, {}, nullptr},
        {"A dropped file", "把文件拖到窗口上", "opens, as through the open button", "打开", none, {}, nullptr},
    };
    return keys;
}

QList<QKeySequence> WindowKey::Sequences() const
{
    QList<QKeySequence> all;
    // UnknownKey marks a row without a desktop binding; skipping it keeps an empty sequence out of
    // the list.
    if (standard != QKeySequence::UnknownKey)
        all << QKeySequence(standard);
    for (const QKeyCombination& c : combinations)
        all << QKeySequence(c);
    return all;
}

QString KeysHelp()
{
    QString help;
    // Width -22 pads on the right: "Ctrl+S" gets 16 spaces, so the descriptions line up. A longer
    // key text would not be cut, but would push its description out of column.
    for (const WindowKey& k : WindowKeys())
        help += QStringLiteral("  %1 %2\n").arg(QString::fromUtf8(k.shown), -22).arg(QString::fromUtf8(k.english));
    return help;
}

QString KeysTip()
{
    QStringList lines;
    // Tab, Enter has null Chinese text and is left out here.
    for (const WindowKey& k : WindowKeys())
        if (k.chinese)
            lines << QString::fromUtf8(k.chineseShown ? k.chineseShown : k.shown) + QStringLiteral("：") +
                         QString::fromUtf8(k.chinese);
    return lines.join(QLatin1Char('\n'));
}
