// Collects the texts of the daemon's log lines that a test provokes, without the line's frame;
// lines may come from any thread.
#pragma once

#include <glib.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "xeld_log.h"

class LogCapture {
public:
    explicit LogCapture(int mask = 0xff) : saved_mask_(xeld_log_mask) {
        xeld_log_mask = mask;
        saved_handler_ = g_log_set_default_handler(&LogCapture::Collect, this);
    }
    ~LogCapture() {
        g_log_set_default_handler(saved_handler_, nullptr);
        xeld_log_mask = saved_mask_;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool Contains(const std::string &text) const { return Count(text) > 0; }
    size_t Count(const std::string &text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string &line) { return line.find(text) != std::string::npos; });
    }

private:
    // "[kv_am/N] | text | unit:line:function" -> "text"
    static void Collect(const gchar *, GLogLevelFlags, const gchar *message, gpointer self) {
        std::string line(message);
        size_t start = line.find("] | ");
        size_t end = line.rfind(" | ");
        if (start != std::string::npos && end != std::string::npos && end > start)
            line = line.substr(start + 4, end - start - 4);
        LogCapture *capture = static_cast<LogCapture *>(self);
        std::lock_guard<std::mutex> lock(capture->mutex_);
        capture->lines_.push_back(line);
    }

    int saved_mask_;
    GLogFunc saved_handler_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};
