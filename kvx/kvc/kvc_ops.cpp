// Filter compiler: the instruction table of the payload-filter language, the table functions, and
// the growth of the instruction array. The compile driver checks the table at every start, so a
// row added with a bad or repeated opcode is reported instead of assembled.
#include <stdio.h>
#include <string.h>

#include "kvc.h"

// A name that starts with "!" has the opcode of the plain name plus 0x80: EQ is 0x02 and !EQ is
// 0x82, PGTEST is 0x23 and !PGTEST is 0xa3. Rows are not in opcode order, so an opcode cannot
// serve as an index here. The row with the null name ends the table, and a new row must go before
// it.
const kvc_opinit opinit_tab[] = {
    {"NOP", 0x00},
    {"BREAK", 0x01},
    {"EQ", 0x02},
    {"!EQ", 0x82},
    {"MASK", 0x03},
    {"!MASK", 0x83},
    {"GT", 0x05},
    {"!GT", 0x85},
    {"LT", 0x06},
    {"!LT", 0x86},
    {"UGT", 0x07},
    {"!UGT", 0x87},
    {"ULT", 0x08},
    {"!ULT", 0x88},
    {"MGT", 0x09},
    {"!MGT", 0x89},
    {"MLT", 0x0a},
    {"!MLT", 0x8a},
    {"AND", 0x04},
    {"ADD", 0x0b},
    {"XOR", 0x0c},
    {"SUB", 0x0d},
    {"OR", 0x0e},
    {"MUL", 0x0f},
    {"DIV", 0x10},
    {"MOD", 0x11},
    {"SHIFTL", 0x12},
    {"SHIFTR", 0x13},
    {"LOADIMM", 0x15},
    {"LOADIMMH", 0x16},
    {"LOAD1", 0x17},
    {"LOAD2BE", 0x18},
    {"LOAD2LE", 0x19},
    {"LOAD4BE", 0x1a},
    {"LOAD4LE", 0x1b},
    {"LOADVAR", 0x1c},
    {"STOREVAR", 0x1d},
    {"GLOADVAR", 0x1e},
    {"GSTOREVAR", 0x1f},
    {"GADD", 0x20},
    {"PGSET", 0x21},
    {"PGCLR", 0x22},
    {"PGTEST", 0x23},
    {"!PGTEST", 0xa3},
    {"PGRESET", 0x24},
    {"PGCMPEQ", 0x25},
    {"!PGCMPEQ", 0xa5},
    {"PGCMPEQNODUP", 0x26},
    {"!PGCMPEQNODUP", 0xa6},
    {"EDREPLACE", 0x2a},
    {"EDREPLACEFILL", 0x2b},
    {"EDINSERT", 0x2c},
    {"EDDELETE", 0x2d},
    {"EDCOPY", 0x2e},
    {"STARTCOUNT", 0x31},
    {"CLRCOUNT", 0x32},
    {"DROP", 0x33},
    {"DROPQ", 0x34},
    {"SETDROP", 0x35},
    {"CLRDROP", 0x36},
    {"LOG", 0x37},
    {"LOGR", 0x38},
    {"IFTHEN", 0x41},
    {"JUMP", 0x40},
    {"OPEN", 0x39},
    {"CLOSE", 0x3a},
    {"CANCEL", 0x3b},
    {"FLUSH", 0x3c},
    {"IFOPEN", 0x3d},
    {"!IFOPEN", 0xbd},
    {"SKIP", 0x3e},
    {"CALL", 0x3f},
    {"LEX", 0x43},
    {"LEXREGION", 0x44},
    {"MODINSERT", 0x46},
    {"MODREMOVE", 0x47},
    {"MODSCOPE", 0x48},
    {"STRALLOC", 0x49},
    {"STRFREE", 0x4a},
    {"STRCAT", 0x4b},
    {"STRLOAD", 0x4c},
    {"STRTOD", 0x4d},
    {"STRTOX", 0x4e},
    {"STRFMTX", 0x4f},
    {"STRFMTD", 0x50},
    {"STRGET", 0x51},
    {"STRSET", 0x52},
    {"STRLEN", 0x53},
    {"STRTRUNK", 0x54},
    {"STRSUBSTR", 0x55},
    {"STRNOTE2", 0x56},
    {"STRNOTE2_IP", 0x57},
    {"DRULE_ALLOC", 0x58},
    {"DRULE_SOURCE_IP", 0x59},
    {"DRULE_SOURCE_IP_MASK", 0x5a},
    {"DRULE_DEST_IP", 0x5b},
    {"DRULE_DEST_IP_MASK", 0x5c},
    {"DRULE_SOURCE_PORTS", 0x5d},
    {"DRULE_DEST_PORTS", 0x5e},
    {"DRULE_PROTO", 0x5f},
    {"DRULE_TIMEOUT", 0x60},
    {"DRULE_INCOMING", 0x61},
    {"DRULE_ADD", 0x62},
    {"SOURCE_PORT", 0x63},
    {"DEST_PORT", 0x64},
    {"SOURCE_IP", 0x65},
    {"DEST_IP", 0x66},
    {"CONN_PROTO", 0x67},
    {"PACKET_IP_PROTO", 0x68},
    {"PACKET_INTERFACE", 0x69},
    {"PACKET_IP_HEADER_LEN", 0x6a},
    {"PACKET_TRANSPORT_HEADER_LEN", 0x6b},
    {"PACKET_TRANSPORT_DATA_LEN", 0x6c},
    {"PACKET_TRANSPORT_HEADER_LEX", 0x6d},
    {"PACKET_IP_HEADER_LEX", 0x6e},
    {"PACKET_DEBUG", 0x6f},
    {"SIGNAL", 0x70},
    {"DEBUG", 0x71},
    {"DUMP", 0x72},
    {"OFFSET", 0x73},
    {"TABLE_GET", 0x74},
    {"TABLE_SET", 0x75},
    {"TABLE_FIND", 0x76},
    {"TABLE_FIRST", 0x77},
    {"TABLE_NEXT", 0x78},
    {"TABLE_ENDFOR", 0x79},
    {nullptr, 0},
};

// A row holds the function's name, its opcode, its number of arguments and the kinds each argument
// may have, with alternatives or-ed together. The opcodes repeat those of the upper-case rows
// above, so a change to one table must be made in the other. packet_debug takes one argument and
// leaves the other two places 0.
const kvc_parsetab parsetab[] = {
    {"table_set", 0x75, 3, {ARG_TREG, ARG_STR | ARG_REG, ARG_NUM | ARG_REG}},
    {"table_get", 0x74, 3, {ARG_TREG, ARG_STR | ARG_REG, ARG_REG}},
    {"table_find", 0x76, 3, {ARG_TREG, ARG_STR | ARG_REG, ARG_TREG}},
    {"packet_debug", 0x6f, 1, {ARG_NUM | ARG_REG, 0, 0}},
    {"table_first", 0x77, 3, {ARG_TREG, ARG_TREG, ARG_REG}},
    {"table_next", 0x78, 3, {ARG_TREG, ARG_TREG, ARG_REG}},
};
// This table has no closing row, so a loop over it needs this count.
const int parsetab_count = int(sizeof parsetab / sizeof parsetab[0]);

// Grows by half (to 8 when empty) until at least 9 elements are free; a preloaded array arrives
// with no free room at all, which one step of growth by half may not cure.
kvx_instruction *growops(pinfo *p) {
    Array<kvx_instruction> &ops = p->instructions;
    // An empty array goes from 0 to 8 and then to 12, because 8 free elements are still fewer than
    // 9.
    if (ops.capacity - ops.count < 9) {
        int32_t old = ops.capacity;
        int32_t now = old;
        while (now - ops.count < 9) {
            // Tested before the step, so that adding half of the size cannot overflow 32 bits.
            if (now > INT32_MAX / 2) {
                fprintf(stderr, "memory allocation failur\n");
                kvc_exit(1);
            }
            // Half is rounded up, since a size of 1 would otherwise stay 1 and the loop would not
            // end. A full array of 10 grows to 15, which leaves 5 free, and then to 23.
            now = now ? now + (now + 1) / 2 : 8;
        }
        // The array may move here, so a pointer to an instruction taken before this call may
        // dangle; an index stays good.
        ops.data = static_cast<kvx_instruction *>(xrealloc(ops.data, size_t(now) * sizeof(kvx_instruction)));
        memset(ops.data + old, 0, size_t(now - old) * sizeof(kvx_instruction));
        ops.capacity = now;
    }
    // The count is not advanced here: until the caller does so, another call returns the same
    // element.
    kvx_instruction *op = &ops.data[ops.count];
    // The memset above reaches only newly added elements, so this one clears what earlier use may
    // have left in the element.
    memset(op, 0, sizeof *op);
    return op;
}

// Returns the index of the new instruction, which is the count before the increment. Fields other
// than the opcode and the first operand stay zero, as growops left them.
int32_t emit(pinfo *p, uint16_t opcode, uint32_t operand1) {
    kvx_instruction *op = growops(p);
    op->opcode = opcode;
    op->operand1 = operand1;
    return p->instructions.count++;
}

void end_code(pinfo *p) {
    emit(p, OP_BREAK);
    emit(p, OP_BREAK);
}
