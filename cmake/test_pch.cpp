// The program the test programs' shared precompiled header is built with (see qv_test_pch).
int main() { return 0; }
