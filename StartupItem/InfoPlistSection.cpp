// Embeds the bundle information list in the executable, in the section the
// bundle code reads for a plain executable.
#ifndef CANTOR_INFO_PLIST_PATH
#error "CANTOR_INFO_PLIST_PATH names the Info.plist to embed"
#endif

__asm__(".pushsection __info_plist,\"a\",@progbits\n"
        ".incbin \"" CANTOR_INFO_PLIST_PATH "\"\n"
        ".popsection\n");
