// Test hook for cJSON's allocations: while an object lives, the allocation that follows
// `successes` successful ones fails, once (cJSON's allocator is process-wide).
#pragma once

#include <stdlib.h>

#include <cJSON.h>

class CjsonAllocFailure {
public:
    explicit CjsonAllocFailure(int successes) {
        countdown_ = successes;
        happened_ = false;
        cJSON_Hooks hooks = {&CjsonAllocFailure::Malloc, &free};
        cJSON_InitHooks(&hooks);
    }
    ~CjsonAllocFailure() {
        cJSON_InitHooks(nullptr);
        countdown_ = -1;
    }
    CjsonAllocFailure(const CjsonAllocFailure &) = delete;
    CjsonAllocFailure &operator=(const CjsonAllocFailure &) = delete;

    bool happened() const { return happened_; }

private:
    static void *Malloc(size_t size) {
        if (countdown_ >= 0 && countdown_-- == 0) {
            happened_ = true;
            return nullptr;
        }
        return malloc(size);
    }

    static inline int countdown_ = -1;
    static inline bool happened_ = false;
};
