// The XSLT hooks without an engine behind them: no transformation runs, no result is fed back.
#include "scan_xslt.h"

int xslt_init(void) { return 0; }

int xslt_transform(const char *stylesheet_name, const char *stylesheet_text, xslt_record *record,
                   xslt_result_fn result, xslt_result_final_fn final) {
    (void)stylesheet_name;
    (void)stylesheet_text;
    (void)record;
    (void)result;
    (void)final;
    return 0;
}

void xslt_fini(void) {}
