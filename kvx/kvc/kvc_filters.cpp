// Filter compiler: a payload filter's definition record from its start to its close. The record
// waits uncounted at the end of the filter array while the filter is read; only a filter that
// received a rule is counted at its close, so one without rules gives back its slot, its ordinal
// and its name.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kvc.h"

namespace {

// Fills a payload filter's record from its attributes and settles at the close whether it stays.
// start_filter sets defaults, lets read_attribute override them in document order, then numbers
// the filter within its application type and registers its name under that pair. Some values, such
// as the state byte for rules, go to the compile state instead of the record. end_filter finds the
// record again at data[count], so the count must not change between the two calls; filter_open
// tells whether that slot is in use.
constexpr uint16_t kFlagBypassScanner = 0x0010;
constexpr uint16_t kFlagInbound = 0x0020;
constexpr uint16_t kFlagDebug = 0x0040;
constexpr uint16_t kFlagLogFirstPdu = 0x0080;
constexpr uint16_t kFlagSchedule = 0x0100;
constexpr uint16_t kFlagLogDisabled = 0x2000;
constexpr uint16_t kNegated = 0x8000;

struct LogOption {
    const char *name;
    uint16_t flag;
};
const LogOption log_options[] = {
    {"disable", kFlagLogDisabled}, {"modify", 0x1000}, {"drop", 0x0800},
    {"data", 0x0200},              {"passive", 0x0400}, {"debug", kFlagDebug},
};

// Steps from comma to comma: in "drop,debug" n is 4 and item then moves on 5 characters. An empty
// list or a trailing comma leaves an item of length 0, which matches no option and is reported;
// the other items still count.
void read_log_list(pinfo *p, kvx_filter_def *f, const char *list) {
    uint16_t given = 0;
    for (const char *item = list;;) {
        size_t n = strcspn(item, ",");
        bool known = false;
        // Length and characters must both agree, so neither "dro" nor "dropped" passes for "drop".
        for (const LogOption &o : log_options)
            if (strlen(o.name) == n && strncmp(item, o.name, n) == 0) {
                given |= o.flag;
                known = true;
            }
        if (!known)
            errf(p, "unrecognised log option");
        if (!item[n])
            break;
        item += n + 1;
    }
    f->flags |= given;
    if (given & kFlagDebug)
        p->scope |= kScopeDebug;
    // Other options win over "disable": "disable,drop" collects 0x2800, which differs from 0x2000
    // alone, so the disable bit is taken back and 0x0800 stays.
    if ((given & kFlagLogDisabled) && given != kFlagLogDisabled) {
        notef(p, "can't specify log_disabled with other log options. Remove \"Disable Event Logging\" and using "
                 "other log options instead.");
        f->flags &= uint16_t(~kFlagLogDisabled);
    }
}

// A time condition: a leading "!" negates it; the fields keep what the scan read.
const char *negation(kvx_filter_def *f, const char *value) {
    if (*value != '!')
        return value;
    f->negated |= kNegated;
    return value + 1;
}

struct TimeField {
    const char *name;
    const char *format;
    const char *error;
    int16_t kvx_filter_def::*fields[4];
    int count;
};
const TimeField time_fields[] = {
    {"time", "%d:%d,%d:%d", "expected time attribute time hh:mm,hh:mm",
     {&kvx_filter_def::time_start_hour, &kvx_filter_def::time_start_minute, &kvx_filter_def::time_end_hour,
      &kvx_filter_def::time_end_minute},
     4},
    {"day", "%d,%d", "expected day attribute day dd,dd", {&kvx_filter_def::day_first, &kvx_filter_def::day_second}, 2},
    {"date", "%d-%d,%d-%d", "expected date attribute day mm-dd,mm-dd",
     {&kvx_filter_def::date_first_month, &kvx_filter_def::date_first_day, &kvx_filter_def::date_second_month,
      &kvx_filter_def::date_second_day},
     4},
    {"yr", "%d,%d", "expected yr attribute yy,yy", {&kvx_filter_def::year_first, &kvx_filter_def::year_second}, 2},
};

// Starts from the values already in the record, so a scan that stops early changes just the fields
// it reached. A day of "3" is reported, yet day_first becomes 3 and day_second keeps its value.
void read_time_field(pinfo *p, kvx_filter_def *f, const TimeField &t, const char *value) {
    value = negation(f, value);
    int v[4];
    for (int k = 0; k < t.count; ++k)
        v[k] = f->*t.fields[k];
    // The two-field formats ignore the last two pointers, so v[2] and v[3] may stay unset; the
    // loops around the scan use t.count values only.
    if (sscanf(value, t.format, &v[0], &v[1], &v[2], &v[3]) != t.count)
        errf(p, "%s", t.error);
    for (int k = 0; k < t.count; ++k)
        f->*t.fields[k] = int16_t(v[k]);
}

// Looks the context up by number or by name; either way the record stores the index found, not the
// number given. An unknown context is reported and leaves the record's context as it was.
void read_context(pinfo *p, kvx_filter_def *f, const char *value, bool by_id) {
    int index = by_id ? imap_find(&p->context_ids, int32_t(numattr(p, "ruleContextId", value)))
                      : smap_find(&p->context_names, value);
    if (index < 0) {
        errf(p, "undefined context %s\n", value);
        return;
    }
    f->context = uint32_t(index);
}

// Handles one attribute, the time conditions first. Names are compared with case, and a name that
// no branch knows is reported.
void read_attribute(pinfo *p, kvx_filter_def *f, const char *name, const char *value) {
    for (const TimeField &t : time_fields)
        if (strcmp(name, t.name) == 0) {
            read_time_field(p, f, t, value);
            return;
        }
    if (strcmp(name, "init") == 0) {
        f->init_state = uint16_t(numattr(p, name, value, 0, kU16Max));
    } else if (strcmp(name, "state") == 0) {
        p->filter_state = uint32_t(numattr(p, name, value, 0, kU8Max)); // a rule's state byte
    } else if (strcmp(name, "cmask") == 0) {
        p->filter_cmask = uint32_t(numattr(p, name, value));
    } else if (strcmp(name, "ctest") == 0) {
        p->filter_ctest = uint32_t(numattr(p, name, value));
    } else if (strcmp(name, "ctype") == 0) {
        // The record holds the index of the application type, not its id. An undefined id falls
        // back to index 0, whereas a filter without this attribute keeps the default of 1.
        int type = imap_find(&p->apptype_ids, int32_t(numattr(p, name, value)));
        if (type < 0) {
            errf(p, "filter using contype which has not been defined");
            type = 0;
        }
        f->apptype = uint16_t(type);
    } else if (strcmp(name, "interfaces") == 0) {
        f->interfaces = int32_t(numattr(p, name, value));
        if (f->interfaces == 0)
            errf(p, "filter defined for 0 interfaces");
    } else if (strcmp(name, "schedbits") == 0) {
        // The flag marks a schedule that was read successfully; when schedattr fails, the flag is
        // not set here.
        if (schedattr(p, value, f->schedule))
            f->flags |= kFlagSchedule;
    } else if (strcmp(name, "log") == 0) {
        read_log_list(p, f, value);
    } else if (strcmp(name, "id") == 0) {
        f->id = uint32_t(numattr(p, name, value));
        p->erfu.rule = 0;
    } else if (strcmp(name, "name") == 0) {
        // The compile state owns this copy, so the one from an earlier filter is released before
        // it is replaced.
        free(p->erfu.filter);
        p->erfu.filter = xstrdup(value);
        uint32_t at = addstr_nt(p, value);
        // The name's string goes into the last instruction emitted so far; before the first
        // instruction there is nothing to patch.
        if (p->instructions.count > 0)
            p->instructions[p->instructions.count - 1].operand1 = at;
        if (strcmp(value, "Bypass Network Scanner Traffic") == 0)
            f->flags |= kFlagBypassScanner;
    } else if (strcmp(name, "log_first_pdu") == 0) {
        // Only the lowest bit counts: 1 and 3 set the flag, 2 does not.
        if (numattr(p, name, value) & 1)
            f->flags |= kFlagLogFirstPdu;
    } else if (strcmp(name, "log_first_pdu_time_interval") == 0) {
        f->log_first_pdu_interval = uint32_t(numattr(p, name, value));
    } else if (strcmp(name, "context") == 0) {
        read_context(p, f, value, false);
    } else if (strcmp(name, "ruleContextId") == 0) {
        read_context(p, f, value, true);
    } else {
        errf(p, "unrecognised attribute");
    }
}

} // namespace

// Defaults must come before the attribute loop, or they would overwrite what it read. The ordinal
// and the name's key must come after it, because ctype may follow name in the element.
void start_filter(pinfo *p, const XML_Char **attributes) {
    kvx_filter_def *f = p->filters.spare();
    f->apptype = 1;
    f->init_state = 1;
    f->interfaces = -1;
    f->time_start_hour = f->year_first = f->date_first_day = f->date_first_month = f->day_first = -1;
    // Taken before the attributes are read, since the name attribute stores a string of its own.
    f->string_base = p->tables->strings_size;
    p->filter_cmask = p->filter_ctest = 0;
    p->filter_state = 255;
    p->ext_patterns = 0;
    p->filter_open = true;
    const char *name = nullptr;
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        read_attribute(p, f, a[0], a[1]);
        if (strcmp(a[0], "name") == 0)
            name = a[1];
    }
    // The type's counter supplies the ordinal, so filters of one type are numbered from its
    // current count; a type outside the table gets no number from it.
    uint16_t type = f->apptype;
    if (type < KVX_APPTYPES) {
        f->ordinal = uint16_t(p->apptype_filter_count[type]++);
        if (p->apptype_flags[type] & APPTYPE_INBOUND)
            f->flags |= kFlagInbound;
    }
    if (name) {
        char *copy = xstrdup(name);
        // When the map refuses the entry, the copy still belongs to this function and is freed
        // here.
        if (fltmap_add(&p->filter_names, type, f->ordinal, copy) != 0)
            free(copy);
    }
    p->state = PS_PAYLOAD_FILTER;
}

kvc_close_result end_filter(pinfo *p) {
    p->tag = 0;
    // A close whose start was refused has no record of its own.
    if (p->filter_open) {
        const kvx_filter_def &f = p->filters.data[p->filters.count];
        // A dropped filter must undo what its start did. If it took ordinal 3 and raised the
        // counter to 4, the counter returns to 3 and the next filter of that type gets 3 again.
        if (p->filter_rules > 0) {
            p->filters.count++;
        } else {
            if (f.apptype < KVX_APPTYPES && p->apptype_filter_count[f.apptype] > 0)
                p->apptype_filter_count[f.apptype]--;
            // Needs the same type and ordinal as the start used for its key; the name removed from
            // the map is freed here.
            free(fltmap_del(&p->filter_names, f.apptype, f.ordinal));
            free(p->erfu.filter);
            p->erfu.filter = nullptr;
        }
        p->filter_open = false;
    }
    // Reset even when no record was open, so that rules counted so far cannot keep a later, empty
    // filter.
    p->filter_rules = 0;
    if (p->counter_pending) {
        errf(p, "missing counter");
        p->counter_pending = false;
    }
    p->state = PS_TOP;
    return KVC_CLOSE_BLOCK;
}

// Prefixes the name with the open filter's id, which keeps equal names in different filters apart:
// "seen" becomes "12:seen" in filter 12 and "0:seen" outside a filter. The id is printed as a
// signed number.
std::string filter_variable_name(const pinfo *p, const char *name) {
    int32_t id = p->filter_open ? int32_t(p->filters.data[p->filters.count].id) : 0;
    return std::to_string(id) + ":" + name;
}
