// Filter compiler: the text between elements, code and pragmas for the payload-filter assembler.
// Nothing here assembles yet: the text is dropped at every tag and line end so that it never piles
// up.
#include "kvc.h"

void processTextData(pinfo *p) {
    text_clear(&p->pending_text);
}
