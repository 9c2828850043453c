#include "orvane/logging.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "orvane/platform/console.hpp"

namespace orvane {

namespace {

// Standard error in the form its reader takes (a Windows console: UTF-16).
class StandardErrorSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        platform::write_standard(platform::StandardStream::error, std::string_view(formatted.data(), formatted.size()));
    }
    void flush_() override {}
};

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    if (auto found = spdlog::get(name)) return found;
    auto made = std::make_shared<spdlog::logger>(name, std::make_shared<StandardErrorSink>());
    made->set_pattern("%n: %l: %v");
    // Like an unconfigured logging setup: warnings and errors reach standard error, routine lines do not.
    made->set_level(spdlog::level::warn);
    spdlog::register_logger(made);
    return made;
}

}  // namespace orvane
