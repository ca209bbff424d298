// Numbers as the user types them on a command line or in the environment:
// decimal, in the C locale whatever the user's locale, with no base prefix.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace platform {

// A finite decimal number rounded once, straight to a 32-bit float.
std::optional<float> ParseFloat32(const QString& text);
// A decimal whole number from min to max.
std::optional<std::int64_t> ParseInteger(const QString& text, std::int64_t min, std::int64_t max);

}  // namespace platform
