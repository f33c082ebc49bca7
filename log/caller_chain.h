#pragma once

// The chain of calling positions for Error and worse: the running thread's
// frames, inlined calls expanded, read from the program's debug information.
// Thread use: any thread; lookups in the debug information are serialised.

#include <span>
#include <string>
#include <vector>

namespace logging {

// A source position; an empty file means the position is unknown.
struct FramePosition {
  std::string file;
  int line = 0;
  bool operator==(const FramePosition&) const = default;
};

// The calling frames of the running thread, innermost first, starting at the
// code that called the logger (the logger's own frames are left out).
std::vector<FramePosition> CallerFrames();

// Appends "\n  ->  base:line" for each frame after the first whose position
// is known. Frames of unknown position are passed over; the walk stops at a
// frame whose position equals that of the frame just before it.
void AppendCallerChain(std::string& message, std::span<const FramePosition> frames);

}  // namespace logging
