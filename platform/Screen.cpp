/*
 * Gives twips per pixel for each axis: a positive override wins, then the primary screen's logical
 * resolution, then 15.
 */
#include "platform/Screen.h"

#include <QGuiApplication>
#include <QScreen>

namespace platform {

namespace {
float overrideX = 0;
float overrideY = 0;

// With 1440 twips to the inch, 96 dpi gives 15 and 120 dpi gives 12.
float FromDpi(qreal dpi) { return dpi > 0 ? float(1440.0 / dpi) : 15.0f; }

QScreen* PrimaryScreen()
{
    // A plain QCoreApplication, or none at all, has no screens to ask.
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::primaryScreen()
                                                                        : nullptr;
}
}  // namespace

float TwipsPerPixelX()
{
    if (overrideX > 0)
        return overrideX;
    QScreen* screen = PrimaryScreen();
    return screen ? FromDpi(screen->logicalDotsPerInchX()) : 15.0f;
}

float TwipsPerPixelY()
{
    if (overrideY > 0)
        return overrideY;
    QScreen* screen = PrimaryScreen();
    return screen ? FromDpi(screen->logicalDotsPerInchY()) : 15.0f;
}

void SetTwipsPerPixel(float x, float y)
{
    overrideX = x;
    overrideY = y;
}

}  // namespace platform
