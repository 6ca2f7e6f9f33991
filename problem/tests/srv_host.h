// A test host: loads the built tarq-srv with dlopen and knows it only by its exported names.
#ifndef TARQ_SRV_HOST_H
#define TARQ_SRV_HOST_H

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace tarq::test {

// Opens the library and binds its seven entry points to public function pointers in the
// constructor, so a finished host has them all; a failed load or lookup aborts the process
// instead. resolve and variable both go through symbol, which dies on a missing name. Exported
// data is looked up at each call of variable, whose caller must name the right type, as dlsym
// knows none.
class SrvHost {
 public:
  explicit SrvHost(const char* path = TARQ_SRV_PATH) {
    // RTLD_NOW makes an undefined function in the library fail here, not at its first call.
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) die(dlerror());
    resolve(initialize, "initialize");
    resolve(getFirstPortionNumber, "getFirstPortionNumber");
    resolve(getLastPortionNumber, "getLastPortionNumber");
    resolve(isFinished, "isFinished");
    resolve(getPortion, "getPortion");
    resolve(getPortionSizeGigaflop, "getPortionSizeGigaflop");
    resolve(addPortion, "addPortion");
  }
  template <class T>
  T& variable(const char* name) {
    return *static_cast<T*>(symbol(name));
  }

  void (*initialize)(const char*);
  int (*getFirstPortionNumber)();
  int (*getLastPortionNumber)();
  int (*isFinished)();
  const char* (*getPortion)(int);
  double (*getPortionSizeGigaflop)();
  void (*addPortion)(int, const char*);

 private:
  [[noreturn]] static void die(const char* what) {
    std::fprintf(stderr, "test host: %s\n", what);
    std::abort();
  }
  void* symbol(const char* name) {
    void* s = dlsym(handle_, name);
    if (s == nullptr) die(name);
    return s;
  }
  template <class F>
  void resolve(F& f, const char* name) {
    f = reinterpret_cast<F>(symbol(name));
  }
  void* handle_;
};

}  // namespace tarq::test

#endif
