// The four catalogue documents, linked into the library as read-only data. Each is
// bracketed by a begin and an end symbol; the assembler finds the files through the
// include folder that market-data/CMakeLists.txt passes to it (the data/ folder).
        .section .rodata.qv_catalog, "a"

        .balign 16
        .globl qv_catalog_venues_begin, qv_catalog_venues_end
qv_catalog_venues_begin:
        .incbin "v3/venues.json"
qv_catalog_venues_end:

        .balign 16
        .globl qv_catalog_assets_begin, qv_catalog_assets_end
qv_catalog_assets_begin:
        .incbin "v3/assets.json"
qv_catalog_assets_end:

        .balign 16
        .globl qv_catalog_coverage_begin, qv_catalog_coverage_end
qv_catalog_coverage_begin:
        .incbin "v3/coverage.json"
qv_catalog_coverage_end:

        .balign 16
        .globl qv_catalog_tickers_begin, qv_catalog_tickers_end
qv_catalog_tickers_begin:
        .incbin "v3/tickers.json"
qv_catalog_tickers_end:

        .section .note.GNU-stack, "", @progbits
