#pragma once
// The step keys all three backends' plans use. A step key is the suffix of the step's catalogue keys (see
// step_catalogue_key) and names its undo in the undo plan. Each backend's plan.hpp brings these into its
// own key namespace, adds its own keys and declares the steps of its plans in its step tables.
#include <string_view>

namespace orvane::install::routine::shared_steps {

// Install, upgrade and repair.
inline constexpr std::string_view STOP_SERVICE = "stop_service";
inline constexpr std::string_view COPY_FILES = "copy_files";
inline constexpr std::string_view START = "start";  // only with the answers' start

// Uninstall.
inline constexpr std::string_view REMOVE_SERVICE = "remove_service";
inline constexpr std::string_view REMOVE_APP = "remove_app";
inline constexpr std::string_view REMOVE_DATA = "remove_data";  // with the answers' remove_data
inline constexpr std::string_view KEEP_DATA = "keep_data";      // without it

}  // namespace orvane::install::routine::shared_steps
