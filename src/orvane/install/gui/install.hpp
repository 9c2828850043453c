#pragma once
// Hands the installer's windows to the parts that show them. The program's entry calls this itself: a
// static library leaves out an object nobody refers to, so registration from a static initialiser would
// silently never happen.
namespace orvane::install::gui {

void install();

}  // namespace orvane::install::gui
