// The module of another version of the program: its entry is named for that version.
extern "C" void ovik_bar_run_0_0_1(void*) {}
