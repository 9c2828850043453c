/*
 * Hooks an in-memory sink into an existing spdlog logger for the lifetime of one object. Messages
 * that pass the logger's level reach the sink through spdlog's base class, which guards the record
 * list with its mutex, and tests read that list back as copies. The logger itself is shared, so
 * destruction has to undo both changes made to it, the added sink and the level.
 */
#pragma once
// Captures what a module logger writes while the capture is alive.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "orvane/logging.hpp"

namespace orvane::testing {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> records() {
        std::lock_guard<std::mutex> lock(this->mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(this->mutex_);
        records_.clear();
    }

protected:
    // The base class calls this with mutex_ already held, so locking it here would deadlock. The
    // payload is only a view valid during the call, hence the copy into a string.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogRecord> records_;
};

// Attaches a capturing sink to the named logger (and lowers its level to debug) until destroyed.
class LogCapture {
public:
    explicit LogCapture(const std::string& name)
        : logger_(orvane::logger(name)), sink_(std::make_shared<CaptureSink>()), level_(logger_->level()) {
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        for (auto it = sinks.begin(); it != sinks.end(); ++it) {
            // Compares pointers, so other sinks on the logger stay. The erase invalidates the
            // iterator, and the loop must stop there.
            if (*it == sink_) {
                sinks.erase(it);
                break;
            }
        }
        logger_->set_level(level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() { return sink_->records(); }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto& r : sink_->records()) out.push_back(r.text);
        return out;
    }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<CaptureSink> sink_;
    spdlog::level::level_enum level_;
};

}  // namespace orvane::testing
