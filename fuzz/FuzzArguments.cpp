// The unsharp command's argument parser: NUL-separated arguments.
#include "command/UnsharpCommand.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QStringList arguments{QStringLiteral("unsharp")};
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const QByteArray& part : bytes.split('\0'))
        arguments << QString::fromUtf8(part);
    const UnsharpArguments parsed = ParseUnsharpArguments(arguments);
    // A parse either runs with named files (and, for a single OUTPUT, a
    // writable format), or says why not.
    if (parsed.run && parsed.options.jobs.empty())
        __builtin_trap();
    for (const UnsharpJob& job : parsed.options.jobs)
        if (job.input.isEmpty() || job.output.isEmpty() || (!parsed.options.batch && job.format.isEmpty()))
            __builtin_trap();
    if (!parsed.run && parsed.status != 0 && parsed.text.isEmpty())
        __builtin_trap();
    return 0;
}
