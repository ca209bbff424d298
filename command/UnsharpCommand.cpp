#include "command/UnsharpCommand.h"

#include "command/Batch.h"
#include "command/Terminal.h"
#include "files/FileNames.h"
#include "files/MessageCapture.h"
#include "files/Writer.h"
#include "filters/FastBlur.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <new>

namespace {

using command::Fail;
using command::kFileError;
using command::Print;

int Run(const QStringList& arguments)
{
    const UnsharpArguments parsed = ParseUnsharpArguments(arguments);
    if (!parsed.run) {
        if (parsed.status != 0)
            return Fail(parsed.status, parsed.text);
        Print(STDOUT_FILENO, parsed.text);
        return 0;
    }
    if (const filters::IsaRequest& isa = filters::RequestedInstructionSet(); isa.given && !isa.usable)
        return Fail(2, QString::fromLatin1(isa.why));
    const UnsharpOptions& o = parsed.options;
    // Pictures are not for a terminal's eyes, as gzip's output is not.
    for (const UnsharpJob& job : o.jobs)
        if (job.output == QLatin1String("-") && isatty(STDOUT_FILENO))
            return Fail(command::kUsageError,
                        QStringLiteral("standard output is a terminal; give OUTPUT a file name, or send it on "
                                       "(unsharp IN - > out.png, unsharp IN - | ...)"));
    // -o DIR: the folder made before any work when it is not there yet.
    if (!o.outputDir.isEmpty()) {
        const QByteArray dir = files::EncodeFileName(o.outputDir);
        struct stat st {};
        if (stat(dir.constData(), &st) != 0 && (errno != ENOENT || mkdir(dir.constData(), 0777) != 0)) {
            const int error = errno;
            return Fail(kFileError, QStringLiteral("%1: cannot make the folder (%2)")
                                        .arg(o.outputDir, files::SystemReason(error)));
        }
        if (stat(dir.constData(), &st) == 0 && !S_ISDIR(st.st_mode))
            return Fail(command::kUsageError, QStringLiteral("-o %1: not a folder").arg(o.outputDir));
    }
    filters::SetThreadCount(o.threads);
    // What the libraries say goes into the reasons below, not beside them.
    // Each library's messages come through its own hook: Qt's (which its
    // image plugins report through) into the reason of the step that met
    // them, or nowhere; libjpeg's and exiv2's as they are set up here.
    // Standard error itself stays the terminal's.
    files::MessageCapture::QuietOutside();
    // A reader that goes away is a failed write, not a silent end; a file
    // size limit (ulimit -f) is a write that fails with EFBIG, not a kill
    // that leaves the hidden file.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // An interrupted run leaves no hidden file behind.
    files::RemoveFilesInFlightOnSignals();

    return command::RunJobs(o);
}

}  // namespace

void AllocateForPictures()
{
    // Each large block is mapped on its own and unmapped when freed, and
    // every thread allocates from the one arena, so that what one picture
    // gives back is there for the next (under a memory limit too: another
    // thread's arena would keep its address space).
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_ARENA_MAX, 1);
}

int RunUnsharpCommand(const QStringList& arguments)
{
    try {
        return Run(arguments);
    } catch (const std::bad_alloc&) {
        return Fail(kFileError, QStringLiteral("not enough memory"));
    }
}
