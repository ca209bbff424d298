// The demonstration window: a framed viewport with the working picture,
// three sliders (radius, amount, threshold) with their value labels, and the
// open, restore and sharpen buttons.
#pragma once

#include "files/Writer.h"
#include "image/Cimage.h"
#include "platform/Controls.h"

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class FrmTest {
public:
    FrmTest();
    ~FrmTest();
    FrmTest(const FrmTest&) = delete;
    FrmTest& operator=(const FrmTest&) = delete;

    void Show() { Form.Show(); }

    // How a failure is reported (title, text, English details): a file that
    // cannot be opened or saved, a picture or a sharpening that memory does
    // not suffice for. A message box unless a test replaces it.
    std::function<void(const QString&, const QString&, const QString&)> ReportError;
    // The file shown, as it was opened; empty for the built-in sample.
    QString OpenedFile;
    // The folder of the file last opened or saved: the open dialog starts there.
    QString LastFolder;
    // Where the last save of this run went: the save dialog starts there.
    QString LastSaveFolder;
    // The opened picture's alpha bytes, where it has transparency: kept
    // aside (the buffer holds the colours as stored, sharpened like any
    // other), shown as a checkerboard and written back by a save.
    QImage Alpha;

    platform::Form Form;
    platform::PictureBox Container;
    platform::PictureBox Pic;
    platform::PictureBox PicS;
    platform::CommandButton CmdOpen;
    platform::CommandButton CmdReset;
    platform::CommandButton CmdMSRCR;
    platform::PictureBox Picture1;
    platform::HScrollBar MaxScale;
    platform::HScrollBar ScaleAmount;
    platform::HScrollBar Dynamic;
    std::array<std::unique_ptr<platform::Label>, 6> LblInfo;

    std::unique_ptr<Cimage> Img;
    float StartX = 0;
    float StartY = 0;
    float NewLeft = 0;
    float NewTop = 0;

    void CenterPicture();
    // Copies the buffer onto Pic and shows it.
    void ShowBuffer();
    // Fills the buffer from Pic's picture; false, with the buffer as it was,
    // when it cannot be had.
    bool ImportShownPicture();
    // After a failed import: Pic shows the buffer again where it was.
    void KeepCurrentPicture(const platform::StdPicture& shown, float left, float top, const QString& title);
    void Report(const QString& title, const QString& text, const QString& details = {});
    // Opens a picture file as the open command does after its dialog: from
    // the dialog, a drop, or the command line.
    void OpenPicture(const QString& path);
    // The file named on the command line: opened once the window is painted.
    void OpenWhenShown(const QString& path);
    void Form_Save();
    void Form_Compare(bool down);
    void Form_Undo();
    void Form_Redo();
    void Form_ZoomIn();
    void Form_ZoomOut();
    void Form_ZoomToFit();
    void Form_ZoomToActual();
    // The scale at which the whole picture fits the frame.
    double FitZoom() const;
    void Pic_Wheel(int Delta, int Shift, float X, float Y);
    // Ctrl+wheel on the frame's margin around the picture: about that point.
    void Container_Wheel(int Delta, int Shift, float X, float Y);

    // The view's scale, from 1/16 (or what fits a larger picture whole) to
    // 16, above 1 by whole numbers (a view only: the buffer, the
    // sharpening and a save are always at full size). The point of the
    // picture at (X, Y) in Container's pixels stays there; a picture smaller
    // than the frame in a direction is centred in it, a larger one leaves
    // no gap at either edge.
    void SetZoom(double Zoom, float X, float Y);
    // The next of the zoom steps up (1) or down (-1) from the scale now.
    void ZoomBy(int Steps, float X, float Y);

    // The pictures before each sharpening or restore (Undo) and those undone
    // (Redo): at most kHistorySteps of them, or kHistoryBytes, the oldest
    // dropped first. Opening a file starts a new history.
    static constexpr std::size_t kHistorySteps = 8;
    static constexpr std::size_t kHistoryBytes = std::size_t(1) << 30;
    std::deque<std::vector<std::uint8_t>> UndoSteps;
    std::deque<std::vector<std::uint8_t>> RedoSteps;
    // Keeps the buffer as it is now for Ctrl+Z, before a step changes it.
    void RememberForUndo();
    void ForgetHistory();

    void Form_Load();
    void Form_Unload();
    void CmdMSRCR_Click();
    void CmdReset_Click();
    void CmdOpen_Click();
    void MaxScale_Change();
    void MaxScale_Scroll() { MaxScale_Change(); }
    void ScaleAmount_Change();
    void ScaleAmount_Scroll() { ScaleAmount_Change(); }
    void Dynamic_Change();
    void Dynamic_Scroll() { Dynamic_Change(); }
    void Pic_MouseDown(int Button, int Shift, float X, float Y);
    void Pic_MouseMove(int Button, int Shift, float X, float Y);
};

// The sample photograph built into the program.
platform::StdPicture LoadSample();

// What tells the user why a picture file could not be opened or saved: the
// text in Chinese, and the command line's English message as details.
struct FailureText {
    QString text;
    QString details;
};
FailureText FailureTextFor(const QString& path, const files::Failure& failure);
