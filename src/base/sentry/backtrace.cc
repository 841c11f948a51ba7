#include "base/sentry/backtrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>

namespace quorva::sentry {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string result(out);
  std::free(out);
  return result;
}

}  // namespace

Backtrace Backtrace::capture(int skip) {
  constexpr int kMaxFrames = 128;
  void* addresses[kMaxFrames];
  int n = ::backtrace(addresses, kMaxFrames);
  Backtrace trace;
  for (int i = 1 + (skip > 0 ? skip : 0); i < n; ++i) {
    Frame frame;
    frame.address = reinterpret_cast<uintptr_t>(addresses[i]);
    Dl_info info{};
    if (::dladdr(addresses[i], &info) != 0) {
      if (info.dli_sname != nullptr) frame.function = demangle(info.dli_sname);
      if (info.dli_fname != nullptr) frame.module = info.dli_fname;
    }
    trace.frames_.push_back(std::move(frame));
  }
  return trace;
}

std::string Backtrace::to_string() const {
  std::string out;
  for (size_t i = 0; i < frames_.size(); ++i) {
    const Frame& f = frames_[i];
    // A line feed inside a demangled name would split the frame; names never hold one, but
    // guard the text form anyway.
    std::string function = f.function.empty() ? fmt::format("{:#x}", f.address) : f.function;
    for (char& c : function) {
      if (c == '\n') c = ' ';
    }
    out += fmt::format("{:>4}: {}\n", i, function);
    if (!f.module.empty()) out += fmt::format("             at {}\n", f.module);
  }
  return out;
}

}  // namespace quorva::sentry
