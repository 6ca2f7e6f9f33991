// tarq-srv loaded as a host loads it: dlopen, then its exported names only.
#ifndef TARQ_SRV_LIBRARY_H
#define TARQ_SRV_LIBRARY_H

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "tarq-srv.h"

namespace tarq {

class SrvLibrary {
 public:
  // Throws std::runtime_error, saying what is missing, if the library or a name cannot be found.
  explicit SrvLibrary(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error("cannot load the problem library: " + std::string(dlerror()));
    resolve(initialize, "initialize");
    resolve(getFirstPortionNumber, "getFirstPortionNumber");
    resolve(getLastPortionNumber, "getLastPortionNumber");
    resolve(isFinished, "isFinished");
    resolve(getPortion, "getPortion");
    resolve(getPortionSizeGigaflop, "getPortionSizeGigaflop");
    resolve(addPortion, "addPortion");
  }
  SrvLibrary(const SrvLibrary&) = delete;
  SrvLibrary& operator=(const SrvLibrary&) = delete;

  // One of the library's exported variables.
  template <class T>
  T& variable(const char* name) {
    return *static_cast<T*>(symbol(name));
  }

  // The types of the declarations in tarq-srv.h, which this process never links.
  decltype(&::initialize) initialize;
  decltype(&::getFirstPortionNumber) getFirstPortionNumber;
  decltype(&::getLastPortionNumber) getLastPortionNumber;
  decltype(&::isFinished) isFinished;
  decltype(&::getPortion) getPortion;
  decltype(&::getPortionSizeGigaflop) getPortionSizeGigaflop;
  decltype(&::addPortion) addPortion;

 private:
  void* symbol(const char* name) {
    void* s = dlsym(handle_, name);
    if (s == nullptr) throw std::runtime_error(std::string("the problem library has no symbol ") + name);
    return s;
  }
  template <class F>
  void resolve(F& f, const char* name) {
    f = reinterpret_cast<F>(symbol(name));
  }
  void* handle_;
};

}  // namespace tarq

#endif
