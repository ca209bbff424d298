/*
 * Turns typed text into a float or a 64-bit integer through std::from_chars, which ignores the
 * locale. Both parsers first pass the text through Digits, then accept it only when the whole of
 * it was consumed; anything else gives nullopt.
 */
#include "platform/Numbers.h"

#include <charconv>
#include <cmath>

namespace platform {

namespace {

// The text without surrounding blanks and one leading '+', as plain ASCII;
// empty when it holds anything else.
std::string Digits(const QString& text)
{
    QString t = text.trimmed();
    if (t.startsWith(QLatin1Char('+'))) {
        t.remove(0, 1);
        // Without this, +-5 would lose its plus and parse as -5.
        if (t.startsWith(QLatin1Char('-')))
            return {};
    }
    for (const QChar c : t)
        if (c.unicode() > 0x7F)
            return {};
    return t.toStdString();
}

}  // namespace

std::optional<float> ParseFloat32(const QString& text)
{
    const std::string s = Digits(text);
    float value = 0;
    const char* end = s.data() + s.size();
    const auto [at, error] = std::from_chars(s.data(), end, value, std::chars_format::general);
    // from_chars also accepts inf and nan, hence the finite check; comparing with end turns down
    // 12abc.
    if (s.empty() || error != std::errc() || at != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> ParseInteger(const QString& text, std::int64_t min, std::int64_t max)
{
    const std::string s = Digits(text);
    std::int64_t value = 0;
    const char* end = s.data() + s.size();
    const auto [at, error] = std::from_chars(s.data(), end, value, 10);
    if (s.empty() || error != std::errc() || at != end || value < min || value > max)
        return std::nullopt;
    return value;
}

}  // namespace platform
