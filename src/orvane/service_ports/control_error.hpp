#pragma once
// The error of the supervisor's control interface: the supervisor cannot be asked (not running, not
// listening, refused). Its message is the text the status report shows as "control_error".
#include <stdexcept>

namespace orvane::service_ports {

class ControlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace orvane::service_ports
