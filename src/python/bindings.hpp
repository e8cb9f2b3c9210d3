// Registration entry points, one per group of the module's classes and
// functions. module.cpp calls them in the module's registration order.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>

namespace zelvorin::python {

// None where a bound object is needed is refused with an empty RuntimeError
// before any native work. pybind11 would report None for a reference
// argument as a failed overload (TypeError); taking a pointer lets None
// through as null.
template <class T>
T& required(T* p) {
    if (p == nullptr) throw std::runtime_error("");
    return *p;
}

// NativeEthernetInfo ... NativeQUICInfo, then NativeParsedPacket.
void bind_records(pybind11::module_& m);
void bind_capture(pybind11::module_& m);
void bind_parser(pybind11::module_& m);
void bind_filter(pybind11::module_& m);
// FlowBuffer, NativePipeline
void bind_pipeline(pybind11::module_& m);
// compute_array_stats, compute_batch_stats
void bind_stats(pybind11::module_& m);
void bind_profiling(pybind11::module_& m);
void bind_quic(pybind11::module_& m);
// ProcessConfig to NativeFlowManager
void bind_flow(pybind11::module_& m);
// convert_to_parsed_packet
void bind_converter(pybind11::module_& m);

}  // namespace zelvorin::python
