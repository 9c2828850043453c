#pragma once
// Privilege elevation: whether the installer has administrator rights, the plan of its elevated re-run
// (pkexec, sudo in a terminal, sudo fed a password typed into a window, the macOS administrator prompt or
// the Windows elevation prompt) with a vetted copy of its arguments and environment, and the re-run
// itself; when no route exists, the command a person can run by hand.
#include "orvane/install/elevate/base.hpp"
#include "orvane/install/elevate/child.hpp"
#include "orvane/install/elevate/macos.hpp"
#include "orvane/install/elevate/plan.hpp"
#include "orvane/install/elevate/reexec.hpp"
#include "orvane/install/elevate/secret.hpp"
#include "orvane/install/elevate/windows.hpp"
