// The self-extractor's program file as constant data. The build copies the
// freshly linked self-extractor to ORRISK_SFX_STUB_FILE and the assembler
// includes its bytes as they are (an array literal of a sanitizer build's
// many megabytes would take minutes to compile).
#include "archive/sfx_stub_data.h"

#ifndef ORRISK_SFX_STUB_FILE
#error "ORRISK_SFX_STUB_FILE must name the self-extractor's program file"
#endif

__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".global orrisk_sfx_stub_begin\n"
    ".hidden orrisk_sfx_stub_begin\n"
    "orrisk_sfx_stub_begin:\n"
    ".incbin \"" ORRISK_SFX_STUB_FILE "\"\n"
    ".global orrisk_sfx_stub_end\n"
    ".hidden orrisk_sfx_stub_end\n"
    "orrisk_sfx_stub_end:\n"
    ".previous\n");

extern "C" const uint8_t orrisk_sfx_stub_begin[];
extern "C" const uint8_t orrisk_sfx_stub_end[];

namespace orrisk {

const uint8_t* sfx_stub_data() { return orrisk_sfx_stub_begin; }
int64_t sfx_stub_size() { return orrisk_sfx_stub_end - orrisk_sfx_stub_begin; }

}  // namespace orrisk
