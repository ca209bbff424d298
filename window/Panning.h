// Dragging a picture larger than its viewport. One direction at a time: the
// picture's position `at` (in the viewport's pixels), the position the move
// proposes, and the viewport's and the picture's sizes in that direction.
#pragma once

#include <optional>

namespace window {

// The new position, or nothing when the move is refused or not taken. Only a
// picture at 0 or above the viewport's edge moves; a move that would open a
// gap at the near edge is clamped to it, one that would open a gap at the far
// edge is refused.
inline std::optional<float> PanStep(float at, float proposed, float viewport, float picture)
{
    if (!(at <= 0))
        return std::nullopt;
    if (proposed > 0)
        return 0.0f;
    if (viewport - picture <= proposed)
        return proposed;
    return std::nullopt;
}

}  // namespace window
