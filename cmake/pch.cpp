// The library the libraries' shared precompiled header is built with (see qv_library_pch).
