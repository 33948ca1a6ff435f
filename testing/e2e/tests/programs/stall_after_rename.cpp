// Preloaded into the engine by a crash test (LD_PRELOAD) to hold it at one exact moment: the
// thread that renames a file onto a name matching QV_STALL_RENAME_GLOB (fnmatch, whole path),
// and not matching QV_STALL_RENAME_EXCLUDE, does the rename and then never returns, so a kill
// lands between that rename and whatever the thread would have done next, however loaded the
// machine. Every other rename passes through untouched.
#include <dlfcn.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

using RenameFn = int (*)(const char*, const char*);

RenameFn real_rename() {
  static const RenameFn fn = reinterpret_cast<RenameFn>(dlsym(RTLD_NEXT, "rename"));
  return fn;
}

bool held(const char* to) {
  const char* glob = std::getenv("QV_STALL_RENAME_GLOB");
  if (glob == nullptr || *glob == '\0') return false;
  if (fnmatch(glob, to, 0) != 0) return false;
  const char* exclude = std::getenv("QV_STALL_RENAME_EXCLUDE");
  return exclude == nullptr || *exclude == '\0' || fnmatch(exclude, to, 0) != 0;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  const RenameFn fn = real_rename();
  if (fn == nullptr) return -1;
  const int result = fn(from, to);
  if (result == 0 && held(to)) {
    for (;;) pause();
  }
  return result;
}
