// Registration entry points, one per group of the module's classes and
// functions. module.cpp calls them in the module's registration order.
#pragma once

#include <pybind11/pybind11.h>

namespace zelvorin::python {

void bind_capture(pybind11::module_& m);

}  // namespace zelvorin::python
