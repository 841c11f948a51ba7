#pragma once
// Names the calling thread; Linux keeps the first 15 bytes of the name.
#include <pthread.h>

#include <string>

namespace quorva::lumivar {

inline void name_current_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace quorva::lumivar
