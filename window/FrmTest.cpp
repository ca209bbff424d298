#include "window/FrmTest.h"

#include "window/API.h"
#include "window/Keys.h"
#include "window/ListTexts.h"
#include "window/Panning.h"

#include "codecs/Convert.h"
#include "files/FileNames.h"
#include "files/Formats.h"
#include "files/Writer.h"
#include "platform/FileDialog.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <iterator>

#include <cerrno>

namespace {

const QString kStartTitle = QStringLiteral("带色彩恢复的多尺度Retinex");
const QString kOpenTitle = QStringLiteral("选择图像");
const QString kResetTitle = QStringLiteral("恢复图像");
const QString kSharpenTitle = QStringLiteral("ZOQ锐化");
// Three description and pattern pairs in the form API::ShowOpenDialog splits. The ";" at the end
// of the first pattern leaves an empty mask, which the split there skips.
const QString kFilter = QStringLiteral("All Suppported Images |*.bmp;*.jpg;|BMP Images|*.bmp|JPG Images|*.jpg");
const QString kSaveTitle = QStringLiteral("保存图像");

}  // namespace

platform::StdPicture LoadSample()
{
    // Built into the program; a failure here is a broken build.
    QFile sample(QStringLiteral(":/resources/sample.jpg"));
    sample.open(QIODevice::ReadOnly);
    return platform::DecodePicture(sample.readAll()).picture;
}

namespace {

// The system's reason for a failed read or write, as a Chinese sentence. A
// write is refused by the folder: the file is made there and renamed.
QString SystemReasonText(int error, files::Failure::Step step)
{
    // Only the permission errors depend on the step. An error without a case of its own gets the
    // general sentence, so the text is never empty.
    switch (error) {
    case EACCES:
    case EPERM:
        return step == files::Failure::Step::Write ? QStringLiteral("没有在该文件夹中写入的权限。")
                                                   : QStringLiteral("没有读取该文件的权限。");
    case ENOSPC: return QStringLiteral("磁盘空间不足。");
    case EDQUOT: return QStringLiteral("磁盘配额已用完。");
    case EROFS: return QStringLiteral("该位置是只读的。");
    case ENOENT:
    case ENOTDIR: return QStringLiteral("文件夹不存在。");
    case ELOOP: return QStringLiteral("符号链接形成了循环。");
    case ENAMETOOLONG: return QStringLiteral("文件名太长。");
    case EIO: return QStringLiteral("读写设备时出错。");
    case EFBIG: return QStringLiteral("文件超过了允许的大小。");
    default: return QStringLiteral("系统报告了一个错误。");
    }
}

// How large, against which limit, in Chinese.
QString TooLargeText(const files::Failure& failure)
{
    // Plain decimal, no group separators.
    const double whole = std::floor(failure.limit);
    // QString::number on a double keeps six significant digits, so 1000000.0 would come out as
    // "1e+06". A whole limit therefore goes through qint64 and prints as 1000000, while 0.5 stays
    // "0.5".
    const QString limit = whole == failure.limit ? QString::number(qint64(whole)) : QString::number(failure.limit);
    // Without pixel dimensions to quote, the sentence speaks of the file's size instead; the limit
    // is still given in megapixels.
    if (failure.size.isEmpty())
        return QStringLiteral("文件太大，超过了任何不超过 %1 百万像素的图像所需的大小。").arg(limit);
    if (failure.limitIsSide)
        return QStringLiteral("图像太大：%1 × %2 像素，PNG 图像每边最多 %3 像素。")
            .arg(failure.size.width()).arg(failure.size.height()).arg(limit);
    return QStringLiteral("图像太大：%1 × %2 像素，超过了本程序 %3 百万像素的上限。")
        .arg(failure.size.width()).arg(failure.size.height()).arg(limit);
}

FailureText ReadFailureText(const QString& path, const files::Failure& failure)
{
    using Kind = files::Failure::Kind;
    QString reason;
    // A kind without a case here leaves the reason blank in the message, so a new reading failure
    // needs its own sentence.
    switch (failure.kind) {
    case Kind::NotFound: reason = QStringLiteral("文件不存在。"); break;
    case Kind::Folder: reason = QStringLiteral("这是一个文件夹，不是图像文件。"); break;
    case Kind::NotRegular: reason = QStringLiteral("这不是普通文件（例如管道或设备），不能作为图像打开。"); break;
    case Kind::System:
        reason = QStringLiteral("无法读取该文件：") + SystemReasonText(failure.systemError, failure.step);
        break;
    case Kind::Empty: reason = QStringLiteral("文件是空的。"); break;
    case Kind::TooLarge: reason = TooLargeText(failure); break;
    case Kind::NoMemory: reason = QStringLiteral("内存不足，无法打开该图像。"); break;
    case Kind::Undecodable: reason = QStringLiteral("这不是本程序能读取的图像格式。"); break;
    case Kind::Damaged: reason = QStringLiteral("图像数据已损坏或不完整。"); break;
    default: break;
    }
    // Both texts go into one arg call, which fills the places in a single pass: a "%2" inside the
    // file name is not taken for a placeholder, as it would be with chained calls.
    return {QStringLiteral("无法打开图像文件：\n%1\n\n%2\n\n当前图像保持不变。").arg(files::Escaped(path), reason),
            failure.Message(files::Escaped(path))};
}

FailureText WriteFailureText(const QString& path, const files::Failure& failure)
{
    using Kind = files::Failure::Kind;
    QString reason;
    // The kinds differ from those of reading, and so does the wording: Folder and NotRegular speak
    // here of the target, not of a picture to open.
    switch (failure.kind) {
    case Kind::NoPicture: reason = QStringLiteral("没有可以保存的图像。"); break;
    case Kind::NoName: reason = QStringLiteral("文件名是空的。"); break;
    case Kind::NotRegular: reason = QStringLiteral("目标不是普通文件（例如管道或设备）。"); break;
    case Kind::Folder: reason = QStringLiteral("目标是一个文件夹。"); break;
    case Kind::NoMemory: reason = QStringLiteral("内存不足，无法编码该图像。"); break;
    case Kind::Encoder: reason = QStringLiteral("图像编码失败。"); break;
    case Kind::Metadata: reason = QStringLiteral("无法写入图像的元数据（EXIF、颜色配置等）。"); break;
    case Kind::System: reason = SystemReasonText(failure.systemError, failure.step); break;
    default: break;
    }
    return {QStringLiteral("无法保存图像文件：\n%1\n\n%2\n\n原有的文件（如果有）保持不变。").arg(files::Escaped(path), reason),
            failure.Message(files::Escaped(path))};
}

}  // namespace

// Any step other than Write is worded as a failed read. The result pairs the Chinese text with the
// failure's own message as details.
FailureText FailureTextFor(const QString& path, const files::Failure& failure)
{
    return failure.step == files::Failure::Step::Write ? WriteFailureText(path, failure)
                                                        : ReadFailureText(path, failure);
}

FrmTest::FrmTest()
    : Form(QStringLiteral("FrmTest"), 1104, 634),
      Container(Form, QStringLiteral("Container"), 8, 8, 1087, 545, platform::Border::Sunken),
      Pic(Container, QStringLiteral("Pic"), 200, 72, 512, 384, platform::Border::None),
      PicS(Form, QStringLiteral("PicS"), 272, 600, 40, 48, platform::Border::None),
      CmdOpen(Form, QStringLiteral("CmdOpen"), 8, 560, 129, 25, QStringLiteral("选择图像")),
      CmdReset(Form, QStringLiteral("CmdReset"), 136, 560, 121, 25, QStringLiteral("恢复图像")),
      CmdMSRCR(Form, QStringLiteral("CmdMSRCR"), 8, 592, 249, 25, QStringLiteral("ZOQ锐化")),
      Picture1(Form, QStringLiteral("Picture1"), 280, 560, 777, 73, platform::Border::None),
      MaxScale(Picture1, QStringLiteral("MaxScale"), 56, 0, 281, 25),
      ScaleAmount(Picture1, QStringLiteral("ScaleAmount"), 448, 0, 265, 25),
      Dynamic(Picture1, QStringLiteral("Dynamic"), 56, 40, 281, 25)
{
    Form.SetCaption(kStartTitle);
    platform::SetOutOfMemoryText(QStringLiteral("内存不足，操作未能完成。"));
    Form.SetIcon(QStringLiteral(":/resources/icon.png"));

    Pic.SetAutoSize(true);
    // The keys a user would not find otherwise.
    // The keys over the picture once, then on the frame's margin only: the
    // list no longer covers the photo while the pointer moves over it.
    Pic.SetToolTip(KeysTip());
    Container.SetToolTip(KeysTip());
    Pic.ToolTipShown = [this] { Pic.SetToolTip(QString()); };
    Pic.SetAutoRedraw(true);
    PicS.SetAutoRedraw(true);
    PicS.SetVisible(false);
    PicS.SetTabStop(false);
    Picture1.SetTabStop(true);

    const struct {
        const char* caption;
        int x, y;
    } labels[6] = {{"半径", 0, 8}, {"50", 344, 8}, {"50", 720, 8}, {"数量", 384, 8}, {"0", 344, 48}, {"阈值", 0, 48}};
    for (int i = 0; i < 6; ++i)
        LblInfo[i] = std::make_unique<platform::Label>(Picture1, QStringLiteral("LblInfo%1").arg(i), labels[i].x,
                                                       labels[i].y, QString::fromUtf8(labels[i].caption));

    // Ranges and start values are set before the handlers exist: no Change
    // arrives at load.
    const struct {
        platform::HScrollBar* bar;
        std::int16_t min, max, value;
    } bars[3] = {{&MaxScale, 1, 512, 50}, {&ScaleAmount, 1, 500, 50}, {&Dynamic, 0, 255, 0}};
    for (const auto& b : bars) {
        b.bar->SetRange(b.min, b.max);
        b.bar->SetValue(b.value);
        b.bar->SetSmallChange(1);
        b.bar->SetLargeChange(1);
    }

    const platform::StdPicture sample = LoadSample();
    Pic.SetPicture(sample);
    PicS.SetPicture(sample);

    platform::SetTabOrder({&Container, &Pic, &CmdOpen, &CmdMSRCR, &Picture1, &MaxScale, &ScaleAmount, &Dynamic, &CmdReset});

    ReportError = [this](const QString& title, const QString& text, const QString& details) {
        platform::ShowWarning(Form, title, text, details);
    };
    Form.Unload = [this] { Form_Unload(); };
    QList<platform::Shortcut> shortcuts;
    for (const WindowKey& k : WindowKeys())
        if (k.handler)
            shortcuts.push_back({k.Sequences(), [this, handler = k.handler] { (this->*handler)(); }});
    Form.SetShortcuts(shortcuts);
    Pic.Wheel = [this](int d, int s, float x, float y) { Pic_Wheel(d, s, x, y); };
    Container.Wheel = [this](int d, int s, float x, float y) { Container_Wheel(d, s, x, y); };
    Form.FileDropped = [this](const QString& path) { OpenPicture(path); };
    Form.CompareKey = [this](bool down) { Form_Compare(down); };
    CmdMSRCR.Click = [this] { CmdMSRCR_Click(); };
    CmdReset.Click = [this] { CmdReset_Click(); };
    CmdOpen.Click = [this] { CmdOpen_Click(); };
    MaxScale.Change = [this] { MaxScale_Change(); };
    MaxScale.Scroll = [this] { MaxScale_Scroll(); };
    ScaleAmount.Change = [this] { ScaleAmount_Change(); };
    ScaleAmount.Scroll = [this] { ScaleAmount_Scroll(); };
    Dynamic.Change = [this] { Dynamic_Change(); };
    Dynamic.Scroll = [this] { Dynamic_Scroll(); };
    Pic.MouseDown = [this](int b, int s, float x, float y) { Pic_MouseDown(b, s, x, y); };
    Pic.MouseMove = [this](int b, int s, float x, float y) { Pic_MouseMove(b, s, x, y); };

    Form_Load();
}

FrmTest::~FrmTest()
{
    // The controls go with the form's widgets; drop the callbacks first.
    Form.Unload = nullptr;
}

// Works for a picture larger than the container too: 1200 in a width of 1000 gives a left of -100,
// an equal overhang on both sides. The size is read from Pic, so picture and zoom must be set
// first.
void FrmTest::CenterPicture()
{
    const float cw = Container.ScaleWidth();
    const float pw = Pic.ScaleWidth();
    const float ch = Container.ScaleHeight();
    const float ph = Pic.ScaleHeight();
    const float left = (cw - pw) / 2;
    const float top = (ch - ph) / 2;
    Pic.Move(left, top);
}

void FrmTest::Form_Load()
{
    CenterPicture();
    Img = std::make_unique<Cimage>();
    Img->LoadPictureFromStdPicture(Pic.Picture());
}

// Leaves Img null, which is why the handlers test it before use. A second call finds nothing to
// do.
void FrmTest::Form_Unload()
{
    if (!Img)
        return;
    Img->DisposeResource();
    Img.reset();
}

void FrmTest::CmdMSRCR_Click()
{
    if (!Img)
        return;
    const std::int16_t radius = MaxScale.Value();
    const std::int16_t amount = ScaleAmount.Value();
    const std::int16_t threshold = Dynamic.Value();
    std::optional<std::int32_t> ms;
    {
        // The inner scope ends the busy cursor before Report can open a message.
        const platform::BusyCursor busy;
        // The step must be taken before UnsharpMask changes the buffer; taken afterwards, Undo
        // would bring back the sharpened picture.
        RememberForUndo();
        ms = Img->UnsharpMask(static_cast<float>(radius), amount, threshold);
    }
    // No time returned means that memory ran out. The history can be empty here, since
    // RememberForUndo clears it when it cannot store the step, and pop_back on an empty deque is
    // undefined.
    if (!ms) {
        // Nothing ran: the picture and the title stay as they were.
        if (!UndoSteps.empty())
            UndoSteps.pop_back();
        Report(kSharpenTitle, QStringLiteral("内存不足，无法锐化该图像。\n\n当前图像保持不变。"));
        return;
    }
    Form.SetCaption(QStringLiteral("计算用时") + QString::number(*ms) + QStringLiteral("ms"));
    ShowBuffer();
}

// A change to the buffer's bytes is seen only after this call, so sharpening, undo and redo end
// with it.
void FrmTest::ShowBuffer()
{
    Img->OutPut(Pic.hDC(), 0, 0, 0, 0, 0, 0, platform::SRCCOPY);
    Pic.Refresh();
}

// Reads what Pic holds, so the caller sets the new picture there first. On false Img still has the
// old pixels, and the caller must put Pic back to match them.
bool FrmTest::ImportShownPicture()
{
    // Into a buffer of its own, so that the current one stays whole until the
    // new picture is in.
    auto next = std::make_unique<Cimage>();
    if (!next->LoadPictureFromStdPicture(Pic.Picture()))
        return false;
    Img = std::move(next);
    return true;
}

// The way back from a failed import: Pic gets its former picture and place, then the buffer is
// drawn over it, because sharpened pixels live in Img. Zoom and mask are the caller's to restore
// beforehand.
void FrmTest::KeepCurrentPicture(const platform::StdPicture& shown, float left, float top, const QString& title)
{
    Pic.SetPicture(shown);
    Pic.Move(left, top);
    ShowBuffer();
    const QImage& image = Pic.Picture()->Image();
    Report(title, QStringLiteral("内存不足，无法载入该图像（%1 × %2 像素）。\n\n当前图像保持不变。")
                      .arg(image.width()).arg(image.height()));
}

void FrmTest::CmdReset_Click()
{
    // A reset is a step like any other: Undo brings back the pixels it replaced.
    RememberForUndo();
    // Holding the shared pointer keeps the old picture alive once Pic has let go of it, in case it
    // must be put back.
    const platform::StdPicture shown = Pic.Picture();
    Pic.SetPicture(PicS.Picture());
    if (Img && !ImportShownPicture()) {
        if (!UndoSteps.empty())
            UndoSteps.pop_back();  // nothing changed: no step to undo
        KeepCurrentPicture(shown, Pic.Left(), Pic.Top(), kResetTitle);
    }
}

void FrmTest::CmdOpen_Click()
{
    // Where the last file was opened or saved, for as long as the program runs.
    const QString path = API::ShowOpenDialog(&Form, kFilter, kOpenTitle, LastFolder);
    if (path.isEmpty())
        return;
    OpenPicture(path);
}

void FrmTest::OpenPicture(const QString& path)
{
    // The first load decides: a file that cannot be read changes nothing.
    platform::LoadResult first;
    {
        const platform::BusyCursor busy;
        // Upright as its EXIF orientation says: shown, sharpened and saved
        // so; its transparency kept aside, as unsharp keeps it.
        first = platform::LoadPicture(path, platform::Transparency::Keep, platform::Orientation::Upright);
    }
    if (!first.picture) {
        const FailureText failure = FailureTextFor(path, first.failure);
        Report(kOpenTitle, failure.text, failure.details);
        return;
    }
    const platform::StdPicture shown = Pic.Picture();
    const float left = Pic.Left(), top = Pic.Top();
    const double zoom = Pic.Zoom();
    Pic.SetZoom(1);  // a picture opens at 100 %
    // Placed where it is centred before it is first shown: the pass of the
    // message loop below paints it there, never at the old picture's place.
    const QSize size = first.picture->Image().size();
    Pic.Move((Container.ScaleWidth() - float(size.width())) / 2, (Container.ScaleHeight() - float(size.height())) / 2);
    Pic.SetPicture(first.picture);
    Pic.SetMask(first.alpha);
    platform::DoEvents();
    CenterPicture();
    const platform::BusyCursor busy;
    if (Img && !ImportShownPicture()) {
        Pic.SetZoom(zoom);
        Pic.SetMask(Alpha);
        KeepCurrentPicture(shown, left, top, kOpenTitle);
        return;
    }
    // The pristine copy is a picture of its own, of the same decoded pixels:
    // the file is decoded once.
    PicS.SetPicture(std::make_shared<const platform::Picture>(*first.picture));
    OpenedFile = path;
    LastFolder = QFileInfo(path).absolutePath();
    Alpha = first.alpha;
    ForgetHistory();
}

void FrmTest::OpenWhenShown(const QString& path)
{
    // A large file takes a while to read: the window is on the screen first.
    Form.PaintNow();
    OpenPicture(path);
}

void FrmTest::Form_Save()
{
    if (!Img || !Img->Pointer())
        return;
    // Offered beside the opened file under a name of its own, so that a
    // hasty Enter never replaces the original.
    const QFileInfo opened(OpenedFile);
    // In the folder of the last save in this run, else the opened file's.
    const QString folder = !LastSaveFolder.isEmpty() ? LastSaveFolder
                           : OpenedFile.isEmpty()    ? QString()
                                                     : opened.absolutePath();
    const QString name = (OpenedFile.isEmpty() ? QStringLiteral("sample") : opened.completeBaseName()) +
                         QStringLiteral("-sharpened.png");
    platform::SaveFileRequest request;
    request.owner = &Form;
    request.title = kSaveTitle;
    request.texts = window::ChineseListTexts();
    request.initialPath = folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
    for (const files::Format& f : files::Formats()) {
        if (!f.window)
            continue;
        QStringList patterns;
        for (const char* e : f.extensions)
            patterns << QStringLiteral("*.") + QLatin1String(e);
        request.filters.push_back({QString::fromLatin1(f.label), patterns});
    }
    const platform::SaveFileChoice choice = platform::GetSaveFileName(request);
    if (choice.path.isEmpty())
        return;
    const QString suffix = QFileInfo(choice.path).suffix();
    const files::Format* chosen = files::FormatOfExtension(suffix);
    const QByteArray format = chosen ? QByteArray(chosen->name) : suffix.toLower().toLatin1();
    const bool alpha = chosen && chosen->alpha, quality = chosen && chosen->quality;
    files::Failure saved;
    {
        const platform::BusyCursor busy;
        const QImage colours(Img->Pointer(), Img->Width(), Img->Height(), Img->Stride(), QImage::Format_BGR888);
        // The alpha written back where the format holds it; elsewhere the
        // picture flattened onto white, as unsharp writes such formats.
        const QImage view = Alpha.isNull() ? colours
                            : alpha ? files::WithAlpha(colours, Alpha)
                                              : files::OpaqueRgb32(files::WithAlpha(colours, Alpha));
        if (view.isNull())
            throw std::bad_alloc();
        // The opened file's EXIF, XMP, IPTC and colour profile go with it,
        // its orientation tag saying upright, as the picture is.
        files::Metadata metadata = OpenedFile.isEmpty() ? files::Metadata() : files::Metadata::From(OpenedFile);
        metadata.SetUpright();
        saved = files::SavePicture(view, choice.path, format, quality ? 95 : -1, &metadata);
    }
    if (saved) {
        const FailureText failure = FailureTextFor(choice.path, saved);
        Report(kSaveTitle, failure.text, failure.details);
        return;
    }
    LastFolder = QFileInfo(choice.path).absolutePath();
    LastSaveFolder = LastFolder;
}

void FrmTest::RememberForUndo()
{
    if (!Img || !Img->Pointer())
        return;
    // The redo steps followed on from a state that is now being left for a new change, so they no
    // longer apply.
    RedoSteps.clear();
    try {
        UndoSteps.emplace_back(Img->ImageData().begin(), Img->ImageData().end());
    } catch (const std::bad_alloc&) {
        // Without memory for the step the history ends here; the picture's
        // own work goes on.
        UndoSteps.clear();
        return;
    }
    const std::size_t step = UndoSteps.back().size();
    // The newest step's size stands for all of them, which holds because the history is forgotten
    // when another picture opens. With steps of 30 MB and a limit of 100 MB, three stay (90 MB)
    // and a fourth (120 MB) pushes out the oldest. The byte limit never removes the last step,
    // however large it is.
    while (UndoSteps.size() > kHistorySteps || (UndoSteps.size() > 1 && UndoSteps.size() * step > kHistoryBytes))
        UndoSteps.pop_front();
}

void FrmTest::ForgetHistory()
{
    UndoSteps.clear();
    RedoSteps.clear();
}

namespace {

// Puts a step's picture into the buffer, keeping the buffer's own as the
// step to go back to; false when there is none, or it does not fit.
bool Swap(Cimage& img, std::deque<std::vector<std::uint8_t>>& from, std::deque<std::vector<std::uint8_t>>& to)
{
    // The size check keeps the copy below from running past the end of the buffer. On false
    // nothing has been changed.
    if (from.empty() || from.back().size() != img.ImageData().size())
        return false;
    // The buffer is saved before it is overwritten. Should memory run out here, the exception
    // leaves the buffer and both histories as they were.
    to.emplace_back(img.ImageData().begin(), img.ImageData().end());
    std::copy(from.back().begin(), from.back().end(), img.ImageData().begin());
    from.pop_back();
    return true;
}

}  // namespace

// Undo and Redo are the same swap with the histories exchanged. After A was sharpened to B, Undo
// puts A into the buffer and B on RedoSteps, and Redo reverses that. RememberForUndo has no place
// here, as it would clear the redo steps.
void FrmTest::Form_Undo()
{
    if (Img && Swap(*Img, UndoSteps, RedoSteps))
        ShowBuffer();
}

void FrmTest::Form_Redo()
{
    if (Img && Swap(*Img, RedoSteps, UndoSteps))
        ShowBuffer();
}

namespace {

// Above 1 only whole numbers: every pixel of the picture the same size on
// the screen.
const double kZoomSteps[] = {1.0 / 16, 1.0 / 12, 1.0 / 8, 1.0 / 6, 1.0 / 4, 1.0 / 3, 1.0 / 2, 2.0 / 3,
                             1,        2,        3,       4,       6,       8,       12,      16};

}  // namespace

void FrmTest::SetZoom(double Zoom, float X, float Y)
{
    // Down to what fits the whole picture, however large.
    Zoom = std::clamp(Zoom, std::min(kZoomSteps[0], FitZoom()), kZoomSteps[std::size(kZoomSteps) - 1]);
    const double before = Pic.Zoom();
    if (Zoom == before)
        return;
    const double px = (X - Pic.Left()) / before, py = (Y - Pic.Top()) / before;
    Pic.SetZoom(Zoom);
    const float cw = Container.ScaleWidth(), ch = Container.ScaleHeight();
    const float pw = Pic.ScaleWidth(), ph = Pic.ScaleHeight();
    const float left = pw <= cw ? (cw - pw) / 2 : std::clamp(float(X - px * Zoom), cw - pw, 0.0f);
    const float top = ph <= ch ? (ch - ph) / 2 : std::clamp(float(Y - py * Zoom), ch - ph, 0.0f);
    Pic.Move(left, top);
}

// Only the sign of Steps counts: each call goes to the neighbouring step. From a fitted zoom of
// 0.8, up gives 1 and down gives 2/3. The factor 1.0001 keeps a rounding difference from making
// the current step its own neighbour. Past either end nothing is found, and SetZoom returns at
// once.
void FrmTest::ZoomBy(int Steps, float X, float Y)
{
    const double now = Pic.Zoom();
    double next = now;
    if (Steps > 0) {
        for (double s : kZoomSteps)
            if (s > now * 1.0001) {
                next = s;
                break;
            }
    } else {
        // Runs on without a break, so that the last smaller step, the nearest one, is kept.
        for (double s : kZoomSteps)
            if (s < now / 1.0001)
                next = s;
    }
    SetZoom(next, X, Y);
}

void FrmTest::Form_ZoomIn() { ZoomBy(1, Container.ScaleWidth() / 2, Container.ScaleHeight() / 2); }
void FrmTest::Form_ZoomOut() { ZoomBy(-1, Container.ScaleWidth() / 2, Container.ScaleHeight() / 2); }

double FrmTest::FitZoom() const
{
    if (!Img || Img->Width() <= 0 || Img->Height() <= 0)
        return 1;
    const double fit = std::min(double(Container.ScaleWidth()) / Img->Width(),
                                double(Container.ScaleHeight()) / Img->Height());
    // Enlarged, by a whole number: every pixel the same size.
    return fit > 1 ? std::floor(fit) : fit;
}

void FrmTest::Form_ZoomToFit()
{
    if (!Img || Img->Width() <= 0 || Img->Height() <= 0)
        return;
    SetZoom(FitZoom(), Container.ScaleWidth() / 2, Container.ScaleHeight() / 2);
}

void FrmTest::Form_ZoomToActual() { SetZoom(1, Container.ScaleWidth() / 2, Container.ScaleHeight() / 2); }

void FrmTest::Pic_Wheel(int Delta, int Shift, float X, float Y) { Container_Wheel(Delta, Shift, Pic.Left() + X, Pic.Top() + Y); }

void FrmTest::Container_Wheel(int Delta, int Shift, float X, float Y)
{
    if (!(Shift & platform::kCtrlMask) || Delta == 0)
        return;
    // About the pointer: its place in the frame stays on the same picture point.
    ZoomBy(Delta > 0 ? 1 : -1, X, Y);
}

void FrmTest::Form_Compare(bool down)
{
    // Only what is shown changes: the buffer, the title, the place and the
    // focus stay as they are.
    Pic.ShowInstead(down ? PicS.Picture() : nullptr);
}

void FrmTest::Report(const QString& title, const QString& text, const QString& details)
{
    if (ReportError)
        ReportError(title, text, details);
}

// The indices here and below are places in the constructor's label table and must change along
// with it.
void FrmTest::MaxScale_Change() { LblInfo[1]->SetCaption(QString::number(MaxScale.Value())); }
void FrmTest::ScaleAmount_Change() { LblInfo[2]->SetCaption(QString::number(ScaleAmount.Value())); }
void FrmTest::Dynamic_Change() { LblInfo[4]->SetCaption(QString::number(Dynamic.Value())); }

// Notes where inside Pic the picture was grabbed; Pic_MouseMove keeps that point under the
// pointer.
void FrmTest::Pic_MouseDown(int Button, int, float X, float Y)
{
    if (Button != platform::kLeftButton)
        return;
    StartX = X;
    StartY = Y;
}

void FrmTest::Pic_MouseMove(int Button, int, float X, float Y)
{
    if (Button != platform::kLeftButton)
        return;
    // X is measured from Pic, which itself moves during the drag, so its place is added first.
    // With Left 100, grabbed at 50 and the pointer now at 70, the new left is 120, and the pointer
    // is at 50 again after the move.
    NewLeft = (Pic.Left() + X) - StartX;
    NewTop = (Pic.Top() + Y) - StartY;
    // Each axis is decided on its own: when PanStep gives no value, Pic stays where it is on that
    // axis and can still move along the other.
    if (const auto left = window::PanStep(Pic.Left(), NewLeft, Container.ScaleWidth(), Pic.ScaleWidth()))
        Pic.SetLeft(*left);
    if (const auto top = window::PanStep(Pic.Top(), NewTop, Container.ScaleHeight(), Pic.ScaleHeight()))
        Pic.SetTop(*top);
}
