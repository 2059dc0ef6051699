// The scramble key of the filter configuration image. The filter driver holds the same nine
// words: changing one makes every file written before unreadable to it.
#include "kvx_image.h"

const int32_t kvx_scramble_key[KVX_SCRAMBLE_KEY_WORDS] = {
    0x2d4f1a63, int32_t(0xc7e0915b), 0x0b39d6f4, int32_t(0x9a52e80d), 0x61c4b7a2,
    int32_t(0xe81f3c59), 0x14a6e09d, int32_t(0xb3d27746), 0x5f0c8e31,
};
