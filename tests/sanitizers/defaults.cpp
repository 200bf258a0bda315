// The sanitizers' options, built into each instrumented executable of a
// sanitizer build, so that every process reads them: ks_unit, and the ks-core
// workers it or the pytest runs spawn. Options in the environment come after.
#define KS_EXPORT extern "C" __attribute__((visibility("default"), used))

KS_EXPORT const char* __asan_default_options() { return "detect_stack_use_after_return=0:verify_asan_link_order=0"; }
KS_EXPORT const char* __lsan_default_options() {
  return "suppressions=" KS_SANITIZER_DIR "/lsan.supp:print_suppressions=0";
}
KS_EXPORT const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
KS_EXPORT const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=" KS_SANITIZER_DIR "/tsan.supp";
}
