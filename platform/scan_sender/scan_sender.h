// How the scan module stand-ins ask scan control for one file: a synchronous request carrying the
// file plug-in and a pre-attached type-1 dispatch result, as the outside scan modules send it.
#pragma once

#include <stdint.h>

#include "xeld_event.h"
#include "xeld_scan.h"

// The answer read off the dispatch result.
struct StandinScanAnswer {
    bool answered = false;   // the dispatch result came back filled
    int32_t action = 0;      // the dispatch result's status
    int32_t scan_status = 0; // 2: a detection
    bool engine_scanned = false; // the engine looked at the file
    bool opened = false;     // the plug-in opened the file (through its folder, without a user's link)
};

// Sends request (its path set; the plug-in is opened here) from src as event id to scan control;
// the request is released with the event.
StandinScanAnswer standin_send_scan(XELD_MODULE_ID src, XELD_EVENT_ID id, xeld_scan_request *request);
