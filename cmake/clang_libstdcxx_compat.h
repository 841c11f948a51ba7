// Included first by every clang compile (cmake/Quorva.cmake). libstdc++ 12's stable sort and
// partition call std::get_temporary_buffer, which that library marks deprecated from C++17 on;
// clang 19 reports the library's own call, inside its header, at every instantiation. A warning
// in a template is judged by the pragmas in force where the template's code is written, so the
// header is read here, once, with that one warning off.
#pragma once
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
