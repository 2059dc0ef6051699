// Collects the texts of the daemon's log lines that a test provokes, without the line's frame
// (the severity is kept beside each text); lines may come from any thread. And a scope that sets
// the log mask.
#pragma once

#include <glib.h>

#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "xeld_log.h"

// The log mask set for a scope and restored after it. Stored atomically: the daemon's threads read
// it as they log. For the rounds of a race test, whose log lines would order its threads through
// the log's own lock.
class LogMaskScope {
public:
    explicit LogMaskScope(int mask) : saved_(__atomic_exchange_n(&xeld_log_mask, mask, __ATOMIC_SEQ_CST)) {}
    ~LogMaskScope() { __atomic_store_n(&xeld_log_mask, saved_, __ATOMIC_SEQ_CST); }
    LogMaskScope(const LogMaskScope &) = delete;
    LogMaskScope &operator=(const LogMaskScope &) = delete;

private:
    const int saved_;
};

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

    // Lines of that severity whose text contains text.
    size_t Count(int severity, const std::string &text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (size_t i = 0; i < lines_.size(); i++)
            if (severities_[i] == severity && lines_[i].find(text) != std::string::npos) n++;
        return n;
    }

private:
    // "[kv_am/N] | text | unit:line:function" -> N and "text" (-1 without the frame)
    static void Collect(const gchar *, GLogLevelFlags, const gchar *message, gpointer self) {
        std::string line(message);
        int severity = -1;
        size_t start = line.find("] | ");
        size_t end = line.rfind(" | ");
        if (start != std::string::npos && end != std::string::npos && end > start) {
            size_t slash = line.rfind('/', start);
            if (slash != std::string::npos) severity = atoi(line.c_str() + slash + 1);
            line = line.substr(start + 4, end - start - 4);
        }
        LogCapture *capture = static_cast<LogCapture *>(self);
        std::lock_guard<std::mutex> lock(capture->mutex_);
        capture->lines_.push_back(line);
        capture->severities_.push_back(severity);
    }

    int saved_mask_;
    GLogFunc saved_handler_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<int> severities_;
};
