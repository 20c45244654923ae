// The pieces of an upload, written in the order of their offsets. The control side sends several
// pieces of one file before the first is answered, and the agent's handler threads can take them
// up out of that order: a piece whose offset lies beyond what the part file holds waits, for a
// bounded time, for the pieces before it. One that is still beyond the end then is refused as
// before, and the control side sends again from what the part file holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tova {

inline constexpr std::chrono::milliseconds kPieceOrderWait{2000};

// platform::writeFilePiece, after waiting at most wait for the part file of path to reach offset
// (a piece with create or at offset 0 never waits). Writes of all uploads are serialised.
base::Result<std::int64_t> writePieceInOrder(const std::string& path, std::int64_t offset,
                                             std::string_view bytes, bool create,
                                             std::chrono::milliseconds wait = kPieceOrderWait);

}  // namespace tova
