// The demonstration window, headless: start state, layout, focus, sliders,
// sharpen and restore, its texts and keys, closing.
#include "WindowSupport.h"

// Drives a live form through Qt widgets and synthetic mouse and key events, then checks the result
// in the form's own objects: label texts, the buffer in Img, the picture box Pic and the window
// caption. Two pictures matter throughout: PicS keeps the one that was loaded, while Img and Pic
// carry the current one, so sharpening must change the latter and leave the former alone. The
// image tests compare the buffer with Expected, computed from PicS, and then compare the screen
// with the buffer. The tests on the Window fixture share its form, frm; those on other suites use
// a message box, a child process or the manual page instead.
TEST_F(Window, StartsWithTheSampleCentredAndTheStartValues)
{
    EXPECT_EQ(frm->Form.Caption(), QStringLiteral("带色彩恢复的多尺度Retinex"));
    EXPECT_EQ(Label(0), QStringLiteral("半径"));
    EXPECT_EQ(Label(1), "50");
    EXPECT_EQ(Label(2), "50");
    EXPECT_EQ(Label(3), QStringLiteral("数量"));
    EXPECT_EQ(Label(4), "0");
    EXPECT_EQ(Label(5), QStringLiteral("阈值"));
    EXPECT_EQ(frm->Container.ScaleWidth(), 1083.0f);
    EXPECT_EQ(frm->Container.ScaleHeight(), 541.0f);
    // Centred in the container: (1083 - 512) / 2 = 285.5 across and (541 - 384) / 2 = 78.5 down.
    // The halves are kept in the form's float coordinates.
    EXPECT_EQ(frm->Pic.Left(), 285.5f);
    EXPECT_EQ(frm->Pic.Top(), 78.5f);
    EXPECT_EQ(frm->Pic.ScaleWidth(), 512.0f);
    EXPECT_EQ(frm->Pic.ScaleHeight(), 384.0f);
    ASSERT_TRUE(frm->Img);
    EXPECT_EQ(frm->Img->Width(), 512);
    EXPECT_EQ(frm->Img->Height(), 384);
    // Before the first sharpening the visible box and the hidden PicS hold the same picture; a
    // restore returns to this state.
    EXPECT_EQ(frm->Pic.Picture(), frm->PicS.Picture());
    // The buffer holds exactly what the box shows.
    EXPECT_EQ(PixelsOnly(Bytes(*frm->Img), *frm->Img), Shown(frm->Pic, *frm->Img));
    EXPECT_FALSE(Find("PicS")->isVisible());
    EXPECT_EQ(frm->Form.Widget()->windowFlags() & Qt::WindowMaximizeButtonHint, 0);
    EXPECT_TRUE(frm->Form.Widget()->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(frm->Form.Widget()->windowIcon().isNull());
}

TEST_F(Window, ControlsStandWhereTheyBelongAndStayOnResize)
{
    // Geometries are relative to each control's parent, so the sliders' small offsets do not count
    // from the window's corner. Pic stands at 285, 78 because its position of 285.5, 78.5 loses
    // its fraction on the widget.
    const struct {
        const char* name;
        QRect geometry;
    } controls[] = {
        {"Container", {8, 8, 1087, 545}},   {"PicS", {272, 600, 40, 48}},      {"CmdOpen", {8, 560, 129, 25}},
        {"CmdReset", {136, 560, 121, 25}},  {"CmdMSRCR", {8, 592, 249, 25}},   {"Picture1", {280, 560, 777, 73}},
        {"MaxScale", {56, 0, 281, 25}},     {"ScaleAmount", {448, 0, 265, 25}}, {"Dynamic", {56, 40, 281, 25}},
        {"Pic", {285, 78, 512, 384}},
    };
    const QPoint labels[6] = {{0, 8}, {344, 8}, {720, 8}, {384, 8}, {344, 48}, {0, 48}};
    // The first size is the window's minimum, the second lies below it and is raised to it, and
    // the third is larger. Nothing may move or stretch in any of them.
    for (QSize size : {QSize(1104, 634), QSize(600, 400), QSize(1500, 900)}) {
        frm->Form.Widget()->resize(size);
        // Lets pending resize and layout events run, so that a late move would be seen by the
        // checks.
        QApplication::processEvents();
        for (const auto& c : controls)
            EXPECT_EQ(Find(c.name)->geometry(), c.geometry) << c.name << " at " << size.width();
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(frm->LblInfo[i]->Widget()->pos(), labels[i]) << i;
    }
    EXPECT_EQ(static_cast<QPushButton*>(Find("CmdMSRCR"))->text(), QStringLiteral("ZOQ锐化"));
    EXPECT_EQ(static_cast<QPushButton*>(Find("CmdOpen"))->text(), QStringLiteral("选择图像"));
    EXPECT_EQ(static_cast<QPushButton*>(Find("CmdReset"))->text(), QStringLiteral("恢复图像"));
}

TEST_F(Window, FocusMovesInTheWindowsOrder)
{
    // CmdReset comes last although it stands right beside CmdOpen: the order is not the one seen
    // on the screen.
    const std::vector<QString> order{"Container", "Pic",         "CmdOpen", "CmdMSRCR", "Picture1",
                                     "MaxScale",  "ScaleAmount", "Dynamic", "CmdReset"};
    Find("Container")->setFocus();
    std::vector<QString> seen{QApplication::focusWidget()->objectName()};
    // Runs one step past the list: nine Tab presses after the starting control give ten names, the
    // last of which proves the wrap-around.
    for (std::size_t i = 1; i < order.size() + 1; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        seen.push_back(QApplication::focusWidget()->objectName());
    }
    std::vector<QString> expected = order;
    expected.push_back("Container");  // and round again
    EXPECT_EQ(seen, expected);
    for (const char* button : {"CmdOpen", "CmdReset", "CmdMSRCR"})
        EXPECT_FALSE(static_cast<QPushButton*>(Find(button))->isDefault());
}

TEST_F(Window, SliderLabelsFollowTheThumbKeysAndTrough)
{
    auto* bar = static_cast<QScrollBar*>(Find("MaxScale"));
    int changes = 0, scrolls = 0;
    // The counting handlers replace the form's own, so they must pass the call on; without that
    // the labels would stop following the slider.
    frm->MaxScale.Change = [&] { ++changes; frm->MaxScale_Change(); };
    frm->MaxScale.Scroll = [&] { ++scrolls; frm->MaxScale_Scroll(); };

    // Asks the style where the thumb is, since its place and size depend on the style in use. The
    // option is filled by hand because the scroll bar's own method for it is protected.
    QStyleOptionSlider opt;
    opt.initFrom(bar);
    opt.orientation = Qt::Horizontal;
    opt.minimum = bar->minimum();
    opt.maximum = bar->maximum();
    opt.sliderPosition = opt.sliderValue = bar->value();
    opt.singleStep = bar->singleStep();
    opt.pageStep = bar->pageStep();
    opt.subControls = QStyle::SC_All;
    const QRect thumb = bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, bar);
    QPointF at = thumb.center();
    SendMouse(bar, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    std::vector<int> values;
    // Moves 5 pixels at a time until the maximum is reached. The limit of 60 steps, 300 pixels in
    // all, is more than the bar's width of 281 and keeps a thumb that is stuck from looping
    // forever; the check after the loop then fails.
    for (int step = 0; step < 60 && bar->value() < 512; ++step) {
        at.rx() += 5;
        SendMouse(bar, QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton);
        EXPECT_EQ(Label(1), QString::number(bar->value()));
        values.push_back(bar->value());
    }
    EXPECT_EQ(bar->value(), 512);
    EXPECT_GT(scrolls, 10);
    // While the thumb is held only Scroll fires. Change comes once, on release, so the label has
    // to be updated from both handlers.
    EXPECT_EQ(changes, 0);
    SendMouse(bar, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(Label(1), "512");

    // Arrow keys and page keys step by one.
    auto* amount = static_cast<QScrollBar*>(Find("ScaleAmount"));
    amount->setFocus();
    QTest::keyClick(amount, Qt::Key_Right);
    EXPECT_EQ(Label(2), "51");
    QTest::keyClick(amount, Qt::Key_PageDown);
    EXPECT_EQ(Label(2), "52");
    QTest::keyClick(amount, Qt::Key_Left);
    QTest::keyClick(amount, Qt::Key_PageUp);
    EXPECT_EQ(Label(2), "50");
    QTest::keyClick(amount, Qt::Key_End);
    EXPECT_EQ(Label(2), "500");
    auto* threshold = static_cast<QScrollBar*>(Find("Dynamic"));
    threshold->setFocus();
    // Home goes to the minimum first, so one step to the right must give exactly 1.
    QTest::keyClick(threshold, Qt::Key_Home);
    QTest::keyClick(threshold, Qt::Key_Right);
    EXPECT_EQ(Label(4), "1");
    EXPECT_EQ(frm->Dynamic.Value(), 1);
}

TEST_F(Window, SharpeningTwiceCompoundsWithTheSliderValues)
{
    frm->MaxScale.SetValue(1);
    frm->ScaleAmount.SetValue(500);
    frm->Dynamic.SetValue(0);
    Click("CmdMSRCR");
    // The second argument is the number of presses, followed by radius, amount and threshold as
    // set on the sliders above.
    EXPECT_EQ(Bytes(*frm->Img), Expected(frm->PicS.Picture(), 1, 1.0f, 500, 0));
    Click("CmdMSRCR");
    // Two presses are two passes, the second working on the result of the first. Starting again
    // from the pristine picture would give the one-press bytes once more.
    const std::vector<std::uint8_t> twice = Expected(frm->PicS.Picture(), 2, 1.0f, 500, 0);
    EXPECT_EQ(Bytes(*frm->Img), twice);
    EXPECT_EQ(Shown(frm->Pic, *frm->Img), PixelsOnly(twice, *frm->Img));
    // The time taken varies from run to run, so only the form of the title is checked.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^计算用时[0-9]+ms$")).match(frm->Form.Caption()).hasMatch())
        << frm->Form.Caption().toStdString();
    // The pristine picture is untouched.
    EXPECT_EQ(frm->PicS.Picture()->Image(), LoadSample()->Image());
}

TEST_F(Window, TitleShowsTheReportedMilliseconds)
{
    // The last case crosses the wrap of a 32-bit tick counter: 0x10 - 0xFFFFFF00 modulo 2^32 is
    // 0x110, or 272. The difference must therefore be taken in unsigned arithmetic.
    for (auto [start, end, title] : {std::tuple{1000u, 2234u, "计算用时1234ms"}, std::tuple{77u, 77u, "计算用时0ms"},
                                     std::tuple{0xFFFFFF00u, 0x10u, "计算用时272ms"}}) {
        bool first = true;
        // The first reading after each reset of the flag gives the start and every later one the
        // end, so the press sees exactly the chosen interval.
        platform::SetTickSource([&] { return std::exchange(first, false) ? start : end; });
        Click("CmdMSRCR");
        EXPECT_EQ(frm->Form.Caption(), QString::fromUtf8(title));
    }
}

TEST_F(Window, RestoreBringsBackThePristinePictureWhereItWasDragged)
{
    // Larger than the 1083 x 541 container both ways, because a picture that fits inside cannot be
    // dragged.
    Open(Picture("wide.png", 2000, 1000));
    QWidget* pic = frm->Pic.Interior();
    SendMouse(pic, QEvent::MouseButtonPress, {600, 300}, Qt::LeftButton, Qt::LeftButton);
    SendMouse(pic, QEvent::MouseMove, {500, 280}, Qt::NoButton, Qt::LeftButton);
    SendMouse(pic, QEvent::MouseButtonRelease, {500, 280}, Qt::LeftButton, Qt::NoButton);
    const float left = frm->Pic.Left(), top = frm->Pic.Top();
    // The picture opens centred at -458.5, -229.5; the drag from 600, 300 to 500, 280 adds -100
    // and -20.
    EXPECT_EQ(left, -558.5f);
    EXPECT_EQ(top, -249.5f);
    const std::vector<std::uint8_t> pristine = Bytes(*frm->Img);
    Click("CmdMSRCR");
    const QString title = frm->Form.Caption();
    // Stops here if sharpening changed nothing, since the restore check below would then pass
    // without proving anything.
    ASSERT_NE(Bytes(*frm->Img), pristine);
    Click("CmdReset");
    EXPECT_EQ(Bytes(*frm->Img), pristine);
    EXPECT_EQ(Shown(frm->Pic, *frm->Img), PixelsOnly(pristine, *frm->Img));
    EXPECT_EQ(frm->Pic.Picture(), frm->PicS.Picture());
    EXPECT_EQ(frm->Pic.Left(), left);
    EXPECT_EQ(frm->Pic.Top(), top);
    // Restoring leaves the title alone, so it still shows the time of the last sharpening.
    EXPECT_EQ(frm->Form.Caption(), title);
}

// Every Tab stop shows that it has the focus; Enter presses a focused
// button as Space does.
TEST_F(Window, EveryTabStopShowsItsFocusAndEnterPressesButtons)
{
    QWidget* ring = frm->Form.Widget()->findChild<QWidget*>("FocusRing");
    ASSERT_NE(ring, nullptr);
    frm->Form.Widget()->activateWindow();
    // Keyboard focus, and with it the ring, depends on the window being active, so nothing below
    // means much until it is.
    ASSERT_TRUE(QTest::qWaitForWindowActive(frm->Form.Widget()));
    const char* order[] = {"Container", "Pic", "CmdOpen", "CmdMSRCR", "Picture1", "MaxScale", "ScaleAmount",
                           "Dynamic", "CmdReset"};
    // Taken before the walk begins; only the buttons' images are compared later, as the other
    // controls are judged by the ring.
    std::map<std::string, QImage> unfocused;
    for (const char* name : order)
        unfocused[name] = Find(name)->grab().toImage();
    // The last stop in the order, so the first Tab wraps round to Container and the walk covers
    // the list from its start.
    Find("CmdReset")->setFocus();
    // Walked with the Tab key, as a user does.
    for (const char* name : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* w = Find(name);
        ASSERT_EQ(QApplication::focusWidget(), w) << name;
        if (qobject_cast<QPushButton*>(w)) {
            // A button's own look shows its focus.
            EXPECT_FALSE(ring->isVisible()) << name;
            EXPECT_NE(w->grab().toImage(), unfocused[name]) << name;
            continue;
        }
        // Elsewhere the ring, over the part of the control that is in view.
        ASSERT_TRUE(ring->isVisible()) << name;
        // Brought into the form's coordinates, in which the ring is placed. A child of the
        // container can reach beyond it, so only the part inside the container counts.
        QRect shown(w->mapTo(frm->Form.Widget(), QPoint(0, 0)), w->size());
        if (w->parentWidget() == frm->Container.Interior())
            shown &= QRect(frm->Container.Interior()->mapTo(frm->Form.Widget(), QPoint(0, 0)),
                           frm->Container.Interior()->size());
        // Around it, not on it.
        EXPECT_EQ(ring->geometry(), shown.adjusted(-2, -2, 2, 2) & frm->Form.Widget()->rect()) << name;
        // The ring is 2 pixels wide on each side, so its top left pixel belongs to the ring itself
        // and must have the highlight colour.
        const QImage look = frm->Form.Widget()->grab(ring->geometry()).toImage();
        EXPECT_EQ(look.pixelColor(0, 0), ring->palette().color(QPalette::Highlight)) << name;
    }
    const QString title = frm->Form.Caption();
    Find("CmdMSRCR")->setFocus();
    QTest::keyClick(Find("CmdMSRCR"), Qt::Key_Return);
    // A sharpening writes its time into the title, which makes a changed title the sign that
    // Return pressed the button.
    EXPECT_NE(frm->Form.Caption(), title);
    const std::vector<std::uint8_t> sharpened = Bytes(*frm->Img);
    Find("CmdReset")->setFocus();
    QTest::keyClick(Find("CmdReset"), Qt::Key_Enter);
    EXPECT_NE(Bytes(*frm->Img), sharpened);
}

// Qt's own texts are Chinese too: a message box's button reads 确定.
TEST(WindowTexts, MessageBoxButtonsReadChinese)
{
    ASSERT_TRUE(platform::InstallChineseTranslations()) << "Qt's Chinese translations are not installed";
    // The box is never shown: its buttons exist and have their texts as soon as it is constructed.
    QMessageBox box(QMessageBox::Warning, QStringLiteral("标题"), QStringLiteral("文字"),
                    QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QStringLiteral("取消"));
}

// The program answers --help and --version without a display, and says in
// one line that it needs one instead of aborting.
TEST(WindowProgram, RunsWithoutADisplayAsFarAsItCan)
{
    // Runs the program with the display variables taken out of the environment, so the outcome
    // does not depend on where the tests run. QT_QPA_PLATFORM goes too, because a platform such as
    // offscreen would let the window start without any display.
    auto run = [](const QStringList& args, const QString& display = {}, const QString& wayland = {}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        if (!display.isEmpty())
            env.insert("DISPLAY", display);
        if (!wayland.isEmpty())
            env.insert("WAYLAND_DISPLAY", wayland);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(UNSHARP_DEMO_EXE), args);
        p.waitForFinished(20000);
        // A crash or abort is reported as -1, which keeps it apart from the orderly exit status 1
        // expected below.
        return std::make_tuple(p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                               QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError()));
    };
    const auto [helpStatus, help, helpErr] = run({"--help"});
    EXPECT_EQ(helpStatus, 0);
    EXPECT_TRUE(help.contains("unsharp-demo [FILE]")) << help.toStdString();
    for (const char* key : {"Ctrl+S", "Ctrl+Z", "Ctrl+Y", "Ctrl+0", "Ctrl+1", "Ctrl++", "Ctrl+wheel", "\\ (held)"})
        EXPECT_TRUE(help.contains(QLatin1String(key))) << key;
    const auto [versionStatus, version, versionErr] = run({"--version"});
    EXPECT_EQ(versionStatus, 0);
    EXPECT_TRUE(version.startsWith("unsharp-demo ")) << version.toStdString();
    const auto [status, out, err] = run({});
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(err.contains("no display")) << err.toStdString();
    // One newline means one line: extra messages from Qt would fail here.
    EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
    // A display named but not there (an SSH session without forwarding, a
    // server gone): the same one line, no abort.
    ASSERT_FALSE(QFileInfo::exists("/tmp/.X11-unix/X87")) << "a display :87 is there";
    // Each pair names one kind of display and leaves the other empty; the helper does not set an
    // empty one, so X11 and Wayland are tried separately.
    for (const auto& [display, wayland] : {std::pair{QStringLiteral(":87"), QString()},
                                           std::pair{QString(), QStringLiteral("no-such-compositor")}}) {
        const auto [gone, goneOut, goneErr] = run({}, display, wayland);
        EXPECT_EQ(gone, 1) << goneErr.toStdString();
        EXPECT_TRUE(goneErr.contains("does not answer")) << goneErr.toStdString();
        EXPECT_TRUE(goneErr.contains("xvfb")) << goneErr.toStdString();
        EXPECT_EQ(goneErr.count('\n'), 1) << goneErr.toStdString();
    }
}

TEST_F(Window, ClosingReleasesTheBufferOnce)
{
    // Compared as differences, so other bitmaps and contexts still alive, whatever their number,
    // do not matter.
    const int bitmaps = platform::LiveBitmapCount();
    const int contexts = platform::LiveMemoryContextCount();
    frm->Form.Close();
    EXPECT_EQ(frm->Img, nullptr);
    EXPECT_EQ(platform::LiveBitmapCount(), bitmaps - 1);
    EXPECT_EQ(platform::LiveMemoryContextCount(), contexts - 1);
    frm->Form_Unload();  // a second release does nothing
    EXPECT_EQ(platform::LiveBitmapCount(), bitmaps - 1);
    Click("CmdMSRCR");   // and nothing crashes after it
}


// The keypad's Enter presses a focused button as Return and Space do.
TEST_F(Window, KeypadEnterPressesTheFocusedButton)
{
    QWidget* button = Find("CmdMSRCR");
    button->setFocus();
    const QString before = frm->Form.Caption();
    // The keypad key arrives with its own modifier, so a handler that accepts Enter only without
    // modifiers would miss it.
    QTest::keyClick(button, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_NE(frm->Form.Caption(), before);
    EXPECT_TRUE(frm->Form.Caption().startsWith(QStringLiteral("计算用时")));
}

// The window is never smaller than its layout.
TEST_F(Window, TheLeastSizeIsTheLayouts)
{
    QWidget* form = frm->Form.Widget();
    // Room for each visible control: Container ends at 8 + 1087 = 1095 across and Picture1 at 560
    // + 73 = 633 down. PicS reaches lower, to 648, but is hidden.
    EXPECT_EQ(form->minimumSize(), QSize(1104, 634));
    // Qt raises a request below the minimum size to that minimum, in both directions here.
    form->resize(600, 300);
    EXPECT_EQ(form->size(), QSize(1104, 634));
}

// The picture's tooltip names the keys a user would not find otherwise.
TEST_F(Window, ThePictureNamesItsKeys)
{
    // The tooltip belongs to the widget inside Pic, which also receives the mouse, and not to the
    // outer frame.
    const QString tip = Find("Pic")->findChild<QWidget*>()->toolTip();
    for (const char* key : {"Ctrl+S", "Ctrl+Z", "Ctrl+Y", "Ctrl+0", "Ctrl+1", "Ctrl++", "\\"})
        EXPECT_TRUE(tip.contains(QLatin1String(key))) << key << " in " << tip.toStdString();
    EXPECT_TRUE(tip.contains(QStringLiteral("拖到窗口"))) << tip.toStdString();
}

// The manual page has an entry for every key of the window's table.
TEST(WindowKeys, TheManualPageNamesEveryKey)
{
    QFile page(QStringLiteral(MANUAL_PAGE));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(page.readAll());
    // Keeps only the KEYS section, so a key mentioned elsewhere on the page does not count.
    text = text.mid(text.indexOf(".SH KEYS"));
    // The search for the next heading starts at 4 to pass over the section's own .SH. If KEYS is
    // the last section nothing is found, and left with -1 keeps the whole text. The roff escapes
    // for the hyphen and the backslash are then undone, so that the keys compare as plain text.
    text = text.left(text.indexOf(".SH", 4)).replace("\\-", "-").replace("\\e", "\\");
    for (const WindowKey& k : WindowKeys())
        for (const QString& key : QString::fromUtf8(k.shown).split(QStringLiteral(", ")))
            EXPECT_TRUE(text.contains(key.section(QStringLiteral(" ("), 0, 0))) << key.toStdString();
}
