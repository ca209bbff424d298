// Screen metrics: twips (1/1440 inch) per pixel, from the screen's logical
// resolution, or 15 (96 dots per inch) where there is no screen.
#pragma once

namespace platform {

float TwipsPerPixelX();
float TwipsPerPixelY();

// Fixes both values (tests); a value of 0 returns to the screen's.
void SetTwipsPerPixel(float x, float y);

}  // namespace platform
