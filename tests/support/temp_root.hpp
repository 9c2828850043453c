#pragma once
// The older name of the private temporary folder object.
#include "support/temp_dir.hpp"

namespace orvane::testing {

using TempRoot = TempDir;

}  // namespace orvane::testing
