#pragma once
// The installer's plan module: constants, log, command runner, backend interface, executor and tray log
// removal.
#include "orvane/install/rollback.hpp"
#include "orvane/install/routine/backend.hpp"
#include "orvane/install/routine/commands.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/executor.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/install/routine/user_logs.hpp"
