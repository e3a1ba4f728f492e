// Default options of the sanitizer runtimes, linked into every program of a
// TOLVARA_SANITIZE build. A report ends the program at once with exit code 252, a
// code the program itself never uses, so a test that checks the exit code fails.
// Runs under libfaketime need verify_asan_link_order=0 in ASAN_OPTIONS itself: the
// runtime checks the preload order before it reads these defaults (tests/e2e).
extern "C" const char* __asan_default_options() {
  return "exitcode=252:halt_on_error=1:detect_leaks=1";
}

extern "C" const char* __ubsan_default_options() {
  return "exitcode=252:halt_on_error=1:print_stacktrace=1";
}

extern "C" const char* __lsan_default_options() { return "exitcode=252"; }
