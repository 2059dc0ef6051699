// Collects the texts of the daemon's log lines that a test provokes, without the line's frame.
#pragma once

#include <glib.h>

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

    const std::vector<std::string> &lines() const { return lines_; }
    bool Contains(const std::string &text) const {
        for (const std::string &line : lines_)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    // "[kv_am/N] | text | unit:line:function" -> "text"
    static void Collect(const gchar *, GLogLevelFlags, const gchar *message, gpointer self) {
        std::string line(message);
        size_t start = line.find("] | ");
        size_t end = line.rfind(" | ");
        if (start != std::string::npos && end != std::string::npos && end > start)
            line = line.substr(start + 4, end - start - 4);
        static_cast<LogCapture *>(self)->lines_.push_back(line);
    }

    int saved_mask_;
    GLogFunc saved_handler_;
    std::vector<std::string> lines_;
};
