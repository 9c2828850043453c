/*
 * Adds only the comment and the arguments; the shared builder writes the XML.
 */
#include "orvane/install/windows_steps/texts.hpp"

namespace orvane::install::windows_steps {

std::string winsw_xml(const Options& o) { return routine::windows_os::winsw_xml(o, WINSW_COMMENT, WINSW_ARGUMENTS); }

}  // namespace orvane::install::windows_steps
